#pragma once

#include <cstdint>

#include "config/configuration_object_base.h"

namespace ConfigurationObjects {

// Test settings that make a transport delay, drop or damage packets; all 0
// is no impairment.
class TransportImpairment : public ConfigurationObjectBase {
public:
    int32_t jitterMs = 0;
    int32_t lossPercentage = 0;
    int32_t errorPercentage = 0;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(TransportImpairment)

} // namespace ConfigurationObjects
