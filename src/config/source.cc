#include "config/source.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(Source) {
    FieldEntry<Source> parsed;
    parsed.reset = [](Source &record, const Source &) {
        record.parsedNodeId.fill(0);
        record.parsedAlias.fill(0);
    };
    return {
        field("nodeId", &Source::nodeId),
        field("alias", &Source::alias),
        parsed,
    };
}

void Source::fillExample() {}

} // namespace ConfigurationObjects
