#pragma once

#include <string>

#include "config/configuration_object_base.h"

namespace ConfigurationObjects {

// A free key/value pair kept in the certificate store.
class KvPair : public ConfigurationObjectBase {
public:
    std::string key;
    std::string value;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(KvPair)

} // namespace ConfigurationObjects
