#include "config/secure_signature.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(SecureSignature) {
    return {
        field("certificate", &SecureSignature::certificate),
        field("signature", &SecureSignature::signature),
    };
}

std::string SecureSignature::serialize(int indent) const { return serializeRecord(*this, indent); }

bool SecureSignature::deserialize(const char *text) { return deserializeRecord(text, *this); }

} // namespace ConfigurationObjects
