#pragma once

#include <cstdint>
#include <string>

#include "config/configuration_object_base.h"

namespace ConfigurationObjects {

// An audio file transmitted instead of the microphone (the "audioUri" of an
// advanced transmission).
class TxAudioUri : public ConfigurationObjectBase {
public:
    std::string uri;
    int32_t repeatCount = 0;

    void clear();
    // Does nothing (not even the example flag).
    void fillExample() override;
};
TAVRIX_DECLARE_RECORD_JSON(TxAudioUri)

} // namespace ConfigurationObjects
