#pragma once

// A relay link's event target for fuzz targets: every event is dropped.

#include "relay/i_leaf_notifications.h"

class IgnoringLeafTarget : public ILeafNotifications {
public:
    void onLeafConnecting(Leaf *, void *, const char *) override {}
    void onLeafPausingConnectionAttempt(Leaf *, void *, const char *) override {}
    void onLeafConnected(Leaf *, void *, const char *) override {}
    void onLeafDisconnected(Leaf *, void *, const char *) override {}
    void onLeafRoundtripReport(Leaf *, void *, const char *) override {}
};
