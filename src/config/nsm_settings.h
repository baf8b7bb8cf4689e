#pragma once

#include <vector>

#include "config/configuration_object_base.h"
#include "config/nsm_node.h"
#include "config/nsm_node_status_report_configuration.h"

namespace ConfigurationObjects {

// The NSM section of the service configuration.
//
// Its reader takes the ROOT of the service configuration document, where the
// nodes may stand in three shapes, tried in this order:
//   "nsm": {"statusReport": ..., "nodes": [...]}   (an object; wins even
//                                                   without "nodes")
//   "nsmNodes": [...]                               (an array)
//   "nsmNode": {...}                                (one node, or an election
//                                                   configuration alone)
// The writer always gives the first shape's object, which the service
// configuration places under "nsm".
class NsmSettings : public ConfigurationObjectBase {
public:
    // Copied over every node's own when enabled or naming a file.
    NsmNodeStatusReportConfiguration statusReport;
    std::vector<NsmNode> nodes;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(NsmSettings)

} // namespace ConfigurationObjects
