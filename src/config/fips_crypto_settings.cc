/*
 * Ties the FIPS provider settings to JSON, lists of curves and ciphers included.
 */
#include "config/fips_crypto_settings.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(FipsCryptoSettings) {
    return {
        field("enabled", &FipsCryptoSettings::enabled),
        field("path", &FipsCryptoSettings::path),
        field("debug", &FipsCryptoSettings::debug).inert(),
        field("curves", &FipsCryptoSettings::curves),
        field("ciphers", &FipsCryptoSettings::ciphers),
    };
}

// The example is simply a reset record, so calling this discards the settings held before.
void FipsCryptoSettings::fillExample() {
    clear();
}

} // namespace ConfigurationObjects
