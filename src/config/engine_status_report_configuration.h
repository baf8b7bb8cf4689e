#pragma once

#include <cstdint>
#include <string>

#include "config/configuration_object_base.h"

namespace ConfigurationObjects {

// The engine's own status report file ("statusReport" of the engine policy).
class EngineStatusReportConfiguration : public ConfigurationObjectBase {
public:
    std::string fileName;
    int32_t intervalSecs = 60;
    bool enabled = false;
    // Run after a report has been written; "${fn}" stands for its file name.
    std::string runCmd;
    bool includeMemoryDetail = false;
    bool includeTaskQueueDetail = false;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(EngineStatusReportConfiguration)

} // namespace ConfigurationObjects
