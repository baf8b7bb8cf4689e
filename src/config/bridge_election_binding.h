#pragma once

#include <cstdint>
#include <string>

#include "config/configuration_object_base.h"

namespace ConfigurationObjects {

// The election resource a bridge of the bridging document is bound to: the
// object under its "nsmResource" (or the older "resource").
class NsmResourceBinding : public ConfigurationObjectBase {
public:
    std::string id;
    // Stands whenever "domainId" is given as text, even empty; otherwise
    // the older "nsmDomainId" does.
    std::string domainId;
    bool domainIdGiven = false;
    std::string nsmDomainId;
    std::string nsmNodeId;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(NsmResourceBinding)

// What the daemon reads from each element of the bridging document's
// "bridges" beside the Bridge record itself: the bridge's election binding.
// Neither the engine nor a Bridge's own reader looks at these keys.
class BridgeElectionBinding : public ConfigurationObjectBase {
public:
    // The longest "lossGraceMs" the daemon takes: one day. Far beyond any
    // real grace, and small enough that a deadline of now plus the grace
    // cannot wrap. The reader keeps a larger value; the daemon refuses it.
    static constexpr uint64_t kMaxLossGraceMs = 24ull * 60 * 60 * 1000;

    NsmResourceBinding nsmResource;
    // "nsmResource" was an object.
    bool nsmResourceGiven = false;
    // The older name, standing only without an "nsmResource" object.
    NsmResourceBinding resource;
    bool resourceGiven = false;
    // A negative whole number reads as 0; anything but a whole number keeps 0.
    uint64_t lossGraceMs = 0;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(BridgeElectionBinding)

} // namespace ConfigurationObjects
