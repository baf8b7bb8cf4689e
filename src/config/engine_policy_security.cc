/*
 * Ties the engine's security settings to JSON; an absent "useOsTrustStore" reads as true, so
 * leaving it out keeps the system's authorities.
 */
#include "config/engine_policy_security.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(EnginePolicySecurity) {
    using C = EnginePolicySecurity;
    return {
        field("certificate", &C::certificate),
        field("caCertificates", &C::caCertificates),
        field("useOsTrustStore", &C::useOsTrustStore).orDefault(true),
    };
}

} // namespace ConfigurationObjects
