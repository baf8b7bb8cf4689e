/*
 * Reads and writes a stored certificate, which needs both its id and its PEM text to be read.
 */
#include "config/cert_store_certificate.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(CertStoreCertificate) {
    // This entry has no key, only a reset, so a record that is read again cannot keep a
    // certificate parsed earlier.
    FieldEntry<CertStoreCertificate> parsed;
    parsed.reset = [](CertStoreCertificate &record, const CertStoreCertificate &) {
        record.parsedCertificate.reset();
    };
    return {
        field("id", &CertStoreCertificate::id).required(),
        field("certificatePem", &CertStoreCertificate::certificatePem).required(),
        field("privateKeyPem", &CertStoreCertificate::privateKeyPem),
        parsed,
        field("tags", &CertStoreCertificate::tags),
    };
}

} // namespace ConfigurationObjects
