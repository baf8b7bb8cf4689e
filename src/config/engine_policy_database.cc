#include "config/engine_policy_database.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(EnginePolicyDatabase) {
    using C = EnginePolicyDatabase;
    return {
        field("type", &C::type).orDefault(C::dbtStandardMemory),
        field("fixedFileName", &C::fixedFileName).orDefault(""),
        field("forceMaintenance", &C::forceMaintenance).orDefault(false),
        field("reclaimSpace", &C::reclaimSpace).orDefault(false).inert(),
    };
}

} // namespace ConfigurationObjects
