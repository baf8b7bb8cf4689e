#pragma once

#include <cstdint>
#include <string>

#include "config/configuration_object_base.h"

namespace ConfigurationObjects {

// The daemon's status report file ("statusReport" of the service
// configuration).
class BridgingServerStatusReportConfiguration : public ConfigurationObjectBase {
public:
    std::string fileName;
    int32_t intervalSecs = 60;
    bool enabled = false;
    // Run after each report; "${fn}" stands for the report's file name.
    std::string runCmd;
    bool includeGroupDetail = false;
    bool includeBridgeDetail = false;
    // For every bridge, the detail of its groups.
    bool includeBridgeGroupDetail = false;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(BridgingServerStatusReportConfiguration)

} // namespace ConfigurationObjects
