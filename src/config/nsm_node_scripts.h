#pragma once

#include <string>

#include "config/configuration_object_base.h"

namespace ConfigurationObjects {

// External commands a node runs on election events; empty: none. The
// records only carry them; the election decides how they are run.
class NsmNodeScripts : public ConfigurationObjectBase {
public:
    std::string onIdle;
    // Its output may give the token range as "<start>-<end>".
    std::string beforeGoingActive;
    std::string onGoingActive;
    // Unless its output is the integer 1 the resource goes idle instead.
    std::string beforeActive;
    std::string onActive;
    std::string inDashboard;
    // When set, takes the place of the status report's runCmd.
    std::string onStatusReport;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(NsmNodeScripts)

} // namespace ConfigurationObjects
