#pragma once

class Leaf;

// Receiver of a relay link's connection events. A link calls these on its
// own threads with itself, the context pointer it was built with and a JSON
// object describing the connection; implementations copy what they keep and
// return without blocking.
class ILeafNotifications {
public:
    virtual ~ILeafNotifications() = default;
    virtual void onLeafConnecting(Leaf *leaf, void *context, const char *json) = 0;
    virtual void onLeafPausingConnectionAttempt(Leaf *leaf, void *context, const char *json) = 0;
    virtual void onLeafConnected(Leaf *leaf, void *context, const char *json) = 0;
    virtual void onLeafDisconnected(Leaf *leaf, void *context, const char *json) = 0;
    // The object holds "zuvanpointConnectionDetail" with the integers "rtMs"
    // and "rating".
    virtual void onLeafRoundtripReport(Leaf *leaf, void *context, const char *json) = 0;
};
