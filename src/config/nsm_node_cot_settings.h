#pragma once

#include <cstdint>
#include <string>

#include "config/configuration_object_base.h"

namespace ConfigurationObjects {

// A command polled every intervalSecs whose output, a JSON object with "lat"
// and "lon" (and optionally "ce", "hae", "le"), gives the CoT event's point.
class NsmNodeCotLocationPollSettings : public ConfigurationObjectBase {
public:
    bool enabled = false;
    std::string runCmd;
    int32_t intervalSecs = 10;
    // When a poll fails: true keeps the last fix, false clears the location.
    bool failClosed = true;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(NsmNodeCotLocationPollSettings)

// Cursor-on-Target wrapping of a node's election messages. The point's
// coordinates are kept as text.
class NsmNodeCotSettings : public ConfigurationObjectBase {
public:
    bool useCot = false;
    std::string uid;
    std::string type;
    std::string how;
    std::string lat;
    std::string lon;
    std::string ce;
    std::string hae;
    std::string le;
    std::string callsign;
    // Further detail, as JSON text.
    std::string detailJson;
    bool announceWhenIdle = false;
    int32_t idleIntervalSecs = 30;
    NsmNodeCotLocationPollSettings locationPoll;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(NsmNodeCotSettings)

} // namespace ConfigurationObjects
