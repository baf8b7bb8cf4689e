#pragma once

#include <memory>
#include <string>

#include "config/configuration_object_base.h"

typedef struct x509_st X509;

namespace ConfigurationObjects {

// One certificate held in the certificate store file.
class CertStoreCertificate : public ConfigurationObjectBase {
public:
    // Unique in the store; required in the file.
    std::string id;
    // PEM text, or a reference that is resolved again at every load; required.
    std::string certificatePem;
    // Unencrypted PEM text, or empty.
    std::string privateKeyPem;
    // The parsed certificate, made by the store when the certificate is added
    // or loaded; not part of the file.
    std::shared_ptr<X509> parsedCertificate;
    // Tags separated by any of space, comma, semicolon and tab.
    std::string tags;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(CertStoreCertificate)

} // namespace ConfigurationObjects
