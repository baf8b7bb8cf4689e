/*
 * Binds the reported form of a certificate, which tells whether a private key exists without
 * carrying it.
 */
#include "config/cert_store_certificate_element.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(CertStoreCertificateElement) {
    FieldEntry<CertStoreCertificateElement> pem =
        field("certificatePem", &CertStoreCertificateElement::certificatePem);
    // Only the writer is replaced; reading stays as field() made it, and a key left out reads back
    // as empty.
    pem.write = [](const CertStoreCertificateElement &record, Json &object) {
        if (!record.certificatePem.empty()) {
            object["certificatePem"] = record.certificatePem;
        }
    };
    return {
        field("id", &CertStoreCertificateElement::id),
        field("hasPrivateKey", &CertStoreCertificateElement::hasPrivateKey),
        pem,
        field("tags", &CertStoreCertificateElement::tags),
    };
}

} // namespace ConfigurationObjects
