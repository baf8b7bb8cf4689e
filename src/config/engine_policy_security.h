#pragma once

#include <string>
#include <vector>

#include "config/configuration_object_base.h"
#include "config/security_certificate.h"

namespace ConfigurationObjects {

// The engine's identity and the authorities it trusts ("security" of the
// engine policy). Empty values are filled from the certificate store by the
// engine.
class EnginePolicySecurity : public ConfigurationObjectBase {
public:
    // Identity certificate and private key (a secret, redacted in dumps).
    SecurityCertificate certificate;
    std::vector<std::string> caCertificates;
    bool useOsTrustStore = true;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(EnginePolicySecurity)

} // namespace ConfigurationObjects
