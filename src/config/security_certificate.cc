#include "config/security_certificate.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(SecurityCertificate) {
    return {
        field("certificate", &SecurityCertificate::certificate).orDefault(""),
        field("key", &SecurityCertificate::key).orDefault(""),
    };
}

} // namespace ConfigurationObjects
