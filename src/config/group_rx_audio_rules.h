#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/configuration_object_base.h"

namespace ConfigurationObjects {

// How a group plays one talker, picked by the talker's alias, else its node
// id, else its SSRC (the first of the three that is given names it). An
// element of "rxAudio" in the rules a host passes to tavrixSetGroupRules.
//
// Its numbers are taken only as JSON whole numbers within their range: a
// fraction, a boolean or a number out of range keeps the default.
class GroupRxAudioRule : public ConfigurationObjectBase {
public:
    std::string alias;
    std::string nodeId;
    uint32_t ssrc = 0;
    int32_t leftPerc = 100;
    int32_t rightPerc = 100;
    int32_t gainPerc = 0;
    // Only JSON true mutes.
    bool muted = false;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(GroupRxAudioRule)

// The rules document of tavrixSetGroupRules. Elements of "rxAudio" that are
// not objects are passed over; a document without the list sets no rules.
class GroupRxAudioRules : public ConfigurationObjectBase {
public:
    std::vector<GroupRxAudioRule> rxAudio;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(GroupRxAudioRules)

} // namespace ConfigurationObjects
