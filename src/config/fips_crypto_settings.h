#pragma once

#include <string>

#include "config/configuration_object_base.h"

namespace ConfigurationObjects {

// Whether and how the cryptographic library switches to its FIPS provider.
class FipsCryptoSettings : public ConfigurationObjectBase {
public:
    bool enabled = false;
    // Directory of the FIPS provider module.
    std::string path;
    // Carried only; loading the provider does not act on it.
    bool debug = false;
    // Colon-separated lists; empty keeps the security services' defaults.
    std::string curves;
    std::string ciphers;

    void clear();
    // Resets the members; leaves the example flag clear.
    void fillExample() override;
};
TAVRIX_DECLARE_RECORD_JSON(FipsCryptoSettings)

} // namespace ConfigurationObjects
