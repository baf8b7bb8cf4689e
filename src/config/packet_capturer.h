#pragma once

#include <cstdint>
#include <string>

#include "config/configuration_object_base.h"

namespace ConfigurationObjects {

// Capture of a group's (or an election node's) packets to a file. The record
// carries path and size as read; the capture itself checks them.
class PacketCapturer : public ConfigurationObjectBase {
public:
    bool enabled = false;
    // Size limit of the capture, in megabytes.
    uint32_t maxMb = 10;
    // Prefix of the capture file's path.
    std::string filePrefix;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(PacketCapturer)

} // namespace ConfigurationObjects
