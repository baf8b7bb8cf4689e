#pragma once

#include <cstdint>

#include "tavrix/group/notification_events.h"

// Receiver of bridge events. Called on the reporter's thread; implementations
// copy what they keep and return without blocking. Texts are lent for the
// call; extra may be null, ids and operation JSON never are.
class IBridgeNotifications {
public:
    virtual ~IBridgeNotifications() = default;
    TAVRIX_BRIDGE_NOTIFICATIONS(TAVRIX_DECLARE_PURE_NOTIFICATION)
};
