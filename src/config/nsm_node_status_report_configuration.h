#pragma once

#include <cstdint>
#include <string>

#include "config/configuration_object_base.h"

namespace ConfigurationObjects {

// Extra status reports written as soon as an election event happens.
class NsmNodeStatusReportImmediateConfiguration : public ConfigurationObjectBase {
public:
    bool enabled = false;
    // Least time between two such reports.
    int32_t minIntervalSecs = 3;
    bool onStateChange = true;
    bool onOwnerChange = true;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(NsmNodeStatusReportImmediateConfiguration)

// A node's status report file; also the service-wide setting that is copied
// over every node's own.
class NsmNodeStatusReportConfiguration : public ConfigurationObjectBase {
public:
    // "${id}" in it is replaced by the node's id when the service loads.
    std::string fileName;
    int32_t intervalSecs = 60;
    bool enabled = false;
    // Run after a report when the node's onStatusReport hook is empty.
    std::string runCmd;
    bool includeResourceDetail = false;
    NsmNodeStatusReportImmediateConfiguration immediate;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(NsmNodeStatusReportConfiguration)

} // namespace ConfigurationObjects
