#pragma once

#include <string>

#include "config/configuration_object_base.h"

namespace ConfigurationObjects {

// One entry of the engine policy's "externalCodecs": a loadable module.
class ExternalModule : public ConfigurationObjectBase {
public:
    std::string name;
    std::string file;
    // Free-form; written only when it is not null, {} or [].
    JsonDocument configuration;

    // Empties the strings and empties the configuration in place, keeping its
    // JSON type (an object stays an object, a number becomes 0).
    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(ExternalModule)

} // namespace ConfigurationObjects
