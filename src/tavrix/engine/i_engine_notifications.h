#pragma once

#include <cstdint>

#include "tavrix/group/notification_events.h"

// Receiver of engine-wide events (started, stopped, device refreshes, power
// levels). Called on the reporter's thread; implementations copy what they
// keep and return without blocking. Texts are lent for the call; the JSON
// text may be null.
class IEngineNotifications {
public:
    virtual ~IEngineNotifications() = default;
    TAVRIX_ENGINE_NOTIFICATIONS(TAVRIX_DECLARE_PURE_NOTIFICATION)
};
