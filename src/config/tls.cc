#include "config/tls.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(StringRestrictionList) {
    return {
        field("type", &StringRestrictionList::type).noReset().orDefault({}),
        field("elementsType", &StringRestrictionList::elementsType).noReset().orDefault({}),
        field("elements", &StringRestrictionList::elements),
    };
}

TAVRIX_RECORD_TABLE(Tls) {
    return {
        field("verifyPeers", &Tls::verifyPeers).orDefault(true),
        field("allowSelfSignedCertificates", &Tls::allowSelfSignedCertificates).orDefault(false),
        field("caCertificates", &Tls::caCertificates),
        field("subjectRestrictions", &Tls::subjectRestrictions)
            .warnedWhenSet("no server certificate's subject is checked against it"),
        field("issuerRestrictions", &Tls::issuerRestrictions)
            .warnedWhenSet("no server certificate's issuer is checked against it"),
        field("crlSerials", &Tls::crlSerials)
            .warnedWhenSet("no server certificate is checked against these serial numbers"),
        field("useOsTrustStore", &Tls::useOsTrustStore)
            .orDefault(true)
            .warnedWhenSet("the system's roots are trusted as the engine policy's \"security\".\"useOsTrustStore\" says"),
    };
}

} // namespace ConfigurationObjects
