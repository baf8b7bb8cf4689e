/*
 * Turns a certificate's description into JSON and back through one table. No key is required or
 * has a stated fallback, so an absent one leaves the default-constructed value, such as version 0.
 * Keys are written in byte order, so certificatePem comes out first although it stands near the
 * end of the table.
 */
#include "config/certificate_descriptor.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(CertificateDescriptor) {
    return {
        field("subject", &CertificateDescriptor::subject),
        field("issuer", &CertificateDescriptor::issuer),
        field("selfSigned", &CertificateDescriptor::selfSigned),
        field("version", &CertificateDescriptor::version),
        field("notBefore", &CertificateDescriptor::notBefore),
        field("notAfter", &CertificateDescriptor::notAfter),
        field("serial", &CertificateDescriptor::serial),
        field("fingerprint", &CertificateDescriptor::fingerprint),
        field("subjectElements", &CertificateDescriptor::subjectElements),
        field("issuerElements", &CertificateDescriptor::issuerElements),
        field("certificatePem", &CertificateDescriptor::certificatePem),
        field("publicKeyPem", &CertificateDescriptor::publicKeyPem),
    };
}

std::string CertificateDescriptor::serialize(int indent) const { return serializeRecord(*this, indent); }

} // namespace ConfigurationObjects
