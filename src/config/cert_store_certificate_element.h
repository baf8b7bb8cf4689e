#pragma once

#include <string>

#include "config/configuration_object_base.h"

namespace ConfigurationObjects {

// One certificate of the certificate store as reported to the host (never
// its private key).
class CertStoreCertificateElement : public ConfigurationObjectBase {
public:
    std::string id;
    bool hasPrivateKey = false;
    // Written only when not empty.
    std::string certificatePem;
    // The tag text as stored.
    std::string tags;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(CertStoreCertificateElement)

} // namespace ConfigurationObjects
