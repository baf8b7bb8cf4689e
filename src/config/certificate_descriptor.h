#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/certificate_subject_element.h"
#include "config/configuration_object_base.h"

namespace ConfigurationObjects {

// The parsed description of one X.509 certificate, filled by the security
// services.
class CertificateDescriptor : public ConfigurationObjectBase {
public:
    // One-line names ("/C=../O=../CN=..").
    std::string subject;
    std::string issuer;
    bool selfSigned = false;
    // 3 for an X.509 v3 certificate.
    int32_t version = 0;
    // In the crypto library's printed form ("Jan  1 00:00:00 2030 GMT").
    std::string notBefore;
    std::string notAfter;
    // Upper-case hexadecimal pairs joined by ":".
    std::string serial;
    // SHA-1 of the DER encoding, upper-case hexadecimal pairs joined by ":".
    std::string fingerprint;
    std::vector<CertificateSubjectElement> subjectElements;
    std::vector<CertificateSubjectElement> issuerElements;
    std::string certificatePem;
    std::string publicKeyPem;

    void clear();
    std::string serialize(int indent = -1) const;
};
TAVRIX_DECLARE_RECORD_JSON(CertificateDescriptor)

} // namespace ConfigurationObjects
