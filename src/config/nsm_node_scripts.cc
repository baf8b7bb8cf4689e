/*
 * Binds the hook commands to JSON keys equal to their member names. No entry names a default, and
 * inDashboard is the one marked inert.
 */
#include "config/nsm_node_scripts.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(NsmNodeScripts) {
    using C = NsmNodeScripts;
    return {
        field("onIdle", &C::onIdle),
        field("beforeGoingActive", &C::beforeGoingActive),
        field("onGoingActive", &C::onGoingActive),
        field("beforeActive", &C::beforeActive),
        field("onActive", &C::onActive),
        field("inDashboard", &C::inDashboard).inert(),
        field("onStatusReport", &C::onStatusReport),
    };
}

} // namespace ConfigurationObjects
