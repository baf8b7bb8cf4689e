/*
 * Ties a loadable module's entry to JSON, with a hand-built table entry for its free-form
 * configuration, whose JSON type survives a reset.
 */
#include "config/external_module.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

namespace {
void emptyKeepingType(JsonDocument &document) {
    if (!document.isNull()) {
        document.mutableValue().clear();
    }
}
} // namespace

TAVRIX_RECORD_TABLE(ExternalModule) {
    FieldEntry<ExternalModule> configuration;
    configuration.key = "configuration";
    configuration.shape = fieldShape<JsonDocument>();
    configuration.reset = [](ExternalModule &record, const ExternalModule &) {
        emptyKeepingType(record.configuration);
    };
    configuration.read = [](ExternalModule &record, const Json &json) {
        // When no value is taken from the text, the old content must not linger: {"a":1} becomes
        // {} and 5 becomes 0.
        if (!getOptional("configuration", record.configuration, json)) {
            emptyKeepingType(record.configuration);
        }
        return true;
    };
    configuration.write = [](const ExternalModule &record, Json &object) {
        // A number never counts as empty, so a configuration emptied from 5 to 0 is still written,
        // as 0.
        if (!record.configuration.value().empty()) {
            object["configuration"] = record.configuration.value();
        }
    };
    return {
        field("name", &ExternalModule::name).orDefault(""),
        field("file", &ExternalModule::file).orDefault(""),
        configuration,
    };
}

} // namespace ConfigurationObjects
