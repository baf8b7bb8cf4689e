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
        field("subjectRestrictions", &Tls::subjectRestrictions),
        field("issuerRestrictions", &Tls::issuerRestrictions),
        field("crlSerials", &Tls::crlSerials),
        field("useOsTrustStore", &Tls::useOsTrustStore).orDefault(true),
    };
}

} // namespace ConfigurationObjects
