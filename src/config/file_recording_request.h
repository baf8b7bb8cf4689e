#pragma once

#include <cstdint>
#include <string>

#include "config/configuration_object_base.h"

namespace ConfigurationObjects {

// A host's request to record a group into a file.
class FileRecordingRequest : public ConfigurationObjectBase {
public:
    // Required when read.
    std::string id;
    // Required when read.
    std::string fileName;
    // Longest recording, milliseconds.
    uint32_t maxMs = 60000;

    void clear();
    // Sample values; leaves the example flag alone.
    void fillExample() override;
    // Never throws: false for null, empty or non-JSON text (record
    // untouched) and for a missing or non-text "id" or "fileName" (the
    // record keeps what was read before).
    bool deserialize(const char *text);
};
TAVRIX_DECLARE_RECORD_JSON(FileRecordingRequest)

} // namespace ConfigurationObjects
