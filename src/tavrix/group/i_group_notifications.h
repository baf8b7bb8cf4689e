#pragma once

#include <cstdint>

#include "tavrix/group/notification_events.h"

// Receiver of group events: every Group reports to the Engine through it,
// and the Engine to its group subscriber. Called on the reporter's thread;
// implementations copy what they keep and return without blocking. Texts are lent for the
// call; extra may be null, ids and operation JSON never are.
class IGroupNotifications {
public:
    virtual ~IGroupNotifications() = default;
    TAVRIX_GROUP_NOTIFICATIONS(TAVRIX_DECLARE_PURE_NOTIFICATION)
};
