#pragma once

#include <cstdint>
#include <string>

#include "config/configuration_object_base.h"

namespace ConfigurationObjects {

// The RTP header fields of a received packet or blob. pt -1 marks a header
// that is not set: inside a BlobInfo it is written as JSON null.
class RtpHeader : public ConfigurationObjectBase {
public:
    int32_t pt = -1;
    bool marker = false;
    uint16_t seq = 0;
    uint32_t ssrc = 0;
    uint32_t ts = 0;

    void clear();
    bool isSet() const { return pt != -1; }
    // Sample values; leaves the example flag alone.
    void fillExample() override;
    std::string serialize(int indent = -1) const;
};
TAVRIX_DECLARE_RECORD_JSON(RtpHeader)

} // namespace ConfigurationObjects
