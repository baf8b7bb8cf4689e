#include "config/identity.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

// Every key is a text; one that is absent or of another type stays empty.
TAVRIX_RECORD_TABLE(Identity) {
    return {
        field("nodeId", &Identity::nodeId),
        field("userId", &Identity::userId),
        field("displayName", &Identity::displayName),
        field("avatar", &Identity::avatar),
    };
}

void Identity::fillExample() {
    clear();
    ConfigurationObjectBase::fillExample();
    nodeId = "{4a1d0e52-9c3b-4f6e-8d27-0b5e6f9a3c14}";
    userId = "alpha.one@example.com";
    displayName = "Alpha One";
    avatar = "";
}

std::string Identity::serialize(int indent) const { return serializeRecord(*this, indent); }

bool Identity::deserialize(const char *text) { return deserializeRecord(text, *this); }

} // namespace ConfigurationObjects
