/*
 * Binds KvPair's members to the record field names "key" and "value".
 */
#include "config/kv_pair.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(KvPair) {
    return {
        field("key", &KvPair::key),
        field("value", &KvPair::value),
    };
}

} // namespace ConfigurationObjects
