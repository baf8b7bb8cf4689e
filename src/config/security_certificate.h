#pragma once

#include <string>

#include "config/configuration_object_base.h"

namespace ConfigurationObjects {

// A certificate and its private key: PEM text, or a reference to the
// certificate store or to a file, resolved by the security services. The key
// is a secret, redacted in dumps.
class SecurityCertificate : public ConfigurationObjectBase {
public:
    std::string certificate;
    std::string key;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(SecurityCertificate)

} // namespace ConfigurationObjects
