#pragma once

#include "tavrix/engine/i_bridge_notifications.h"
#include "tavrix/engine/i_engine_notifications.h"
#include "tavrix/engine/i_zuvanpoint_notifications.h"
#include "tavrix/group/i_group_notifications.h"

// The C interface's subscribers of the engine's notifications. Whatever
// thread calls them, each operation writes its debug line, copies its
// arguments (a null text becomes "", a payload becomes a private copy) into a
// delivery task named after the operation and posts it to "apiNotificationQ",
// where the task calls the host's member of the callback record if the
// notification gate is open when it runs. They never block and hold no state.
// One static instance each (below), alive for the whole process.

#define TAVRIX_DECLARE_ADAPTER(Adapter, Interface, LIST)                                                               \
    class Adapter : public Interface {                                                                                 \
    public:                                                                                                            \
        constexpr Adapter() = default;                                                                                 \
        LIST(TAVRIX_DECLARE_NOTIFICATION_OVERRIDE)                                                                     \
                                                                                                                       \
    private:                                                                                                           \
        const char *tag_ = #Adapter;                                                                                   \
    };

TAVRIX_DECLARE_ADAPTER(MyEngineNotifications, IEngineNotifications, TAVRIX_ENGINE_NOTIFICATIONS)
TAVRIX_DECLARE_ADAPTER(MyBridgeNotifications, IBridgeNotifications, TAVRIX_BRIDGE_NOTIFICATIONS)
TAVRIX_DECLARE_ADAPTER(MyZuvanpointNotifications, IZuvanpointNotifications, TAVRIX_ZUVANPOINT_NOTIFICATIONS)
TAVRIX_DECLARE_ADAPTER(MyGroupNotifications, IGroupNotifications, TAVRIX_GROUP_NOTIFICATIONS)

#undef TAVRIX_DECLARE_ADAPTER

extern MyEngineNotifications myEngineNotifications;
extern MyBridgeNotifications myBridgeNotifications;
extern MyZuvanpointNotifications myZuvanpointNotifications;
extern MyGroupNotifications myGroupNotifications;
