#include "config/bridging_server_configuration.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

namespace {

// The NSM section is read from the root itself (its nodes may stand in three
// shapes there) and always written under "nsm".
FieldEntry<BridgingServerConfiguration> nsmEntry() {
    FieldEntry<BridgingServerConfiguration> entry = field("nsm", &BridgingServerConfiguration::nsm);
    entry.read = [](BridgingServerConfiguration &record, const Json &root) {
        readRecord(root, record.nsm);
        return true;
    };
    return entry;
}

// Anything but an object where the engine policy belongs refuses the whole
// configuration: read on with the policy's defaults, the daemon would fail
// later in the engine instead of at load with the key named.
FieldEntry<BridgingServerConfiguration> enginePolicyEntry() {
    FieldEntry<BridgingServerConfiguration> entry =
        field("enginePolicy", &BridgingServerConfiguration::enginePolicy).required();
    entry.read = [plain = entry.read](BridgingServerConfiguration &record, const Json &root) {
        const Json *value = binding::findKey("enginePolicy", root);
        if (value != nullptr && !value->is_object()) {
            binding::noteRequiredRefused<EnginePolicy>(*value);
            return false;
        }
        return plain(record, root);
    };
    return entry;
}

} // namespace

// Table order is the reading order.
TAVRIX_RECORD_TABLE(BridgingServerConfiguration) {
    using C = BridgingServerConfiguration;
    return {
        field("id", &C::id),
        field("mode", &C::mode).orDefault(C::modeRaw),
        field("serviceConfigurationFileCheckSecs", &C::serviceConfigurationFileCheckSecs).orDefault(60).inert(),
        field("bridgingConfigurationFileName", &C::bridgingConfigurationFileName),
        field("bridgingConfigurationFileCommand", &C::bridgingConfigurationFileCommand),
        field("bridgingConfigurationFileCheckSecs", &C::bridgingConfigurationFileCheckSecs).orDefault(60),
        field("statusReport", &C::statusReport),
        field("externalHealthCheckResponder", &C::externalHealthCheckResponder),
        field("internals", &C::internals),
        field("certStoreFileName", &C::certStoreFileName),
        field("certStorePasswordHex", &C::certStorePasswordHex),
        enginePolicyEntry(),
        field("configurationCheckSignalName", &C::configurationCheckSignalName).orDefault("zvt.6cc0651.${id}"),
        field("fipsCrypto", &C::fipsCrypto),
        field("statusUpload", &C::statusUpload),
        nsmEntry(),
        // The other two shapes of the NSM section, read with "nsm".
        listedKey<C, std::vector<NsmNode>>("nsmNodes"),
        listedKey<C, NsmNode>("nsmNode"),
    };
}

std::string BridgingServerConfiguration::serialize(int indent) const {
    return serializeRecord(*this, indent);
}

bool BridgingServerConfiguration::deserialize(const char *text) {
    return deserializeRecord(text, *this);
}

} // namespace ConfigurationObjects
