#pragma once

#include <cstdint>

#include "config/configuration_object_base.h"

namespace ConfigurationObjects {

// Presence announcements of a group (the group's "presence").
class Presence : public ConfigurationObjectBase {
public:
    // Descriptor formats; the group's presence handling interprets them, the
    // record carries any number.
    enum Format : int32_t {
        pfUnknown = 0,
        pfTavrix = 1,
    };

    // 0 when constructed or cleared, but 1 when a "presence" value is read
    // without a usable "format".
    Format format = pfUnknown;
    int32_t intervalSecs = 30;
    // The group does not announce this node's presence.
    bool listenOnly = false;
    // Least seconds between two announcements.
    int32_t minIntervalSecs = 5;
    bool reduceImmediacy = false;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(Presence)

} // namespace ConfigurationObjects
