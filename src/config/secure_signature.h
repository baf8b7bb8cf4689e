#pragma once

#include <string>

#include "config/configuration_object_base.h"

namespace ConfigurationObjects {

// A detached signature with the certificate (PEM) that verifies it.
class SecureSignature : public ConfigurationObjectBase {
public:
    std::string certificate;
    std::string signature;

    void clear();
    std::string serialize(int indent = -1) const;
    bool deserialize(const char *text);
};
TAVRIX_DECLARE_RECORD_JSON(SecureSignature)

} // namespace ConfigurationObjects
