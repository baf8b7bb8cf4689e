#pragma once

#include <cstddef>
#include <cstdint>

class Leaf;

// How a relay link reports to the owner of a stream it registered. Every
// call comes on the link's own queue ("leafQ"): receivers copy what they keep
// and post longer work to their own queue. streamToken is the token the link
// gave at registration.
class IStreamNotifications {
public:
    // Why a stream went down.
    enum DisconnectReason : int32_t {
        drNone = 0,
        drConnectionLost = 1,
        drUnregistered = 2,
        drNotAllowed = 3,
        drGeneralDenial = 4,
    };

    virtual ~IStreamNotifications() = default;

    virtual void onStreamConnected(Leaf *link, uint16_t streamToken) = 0;
    // reason: a DisconnectReason, or another code the link passes through.
    virtual void onStreamDisconnected(Leaf *link, uint16_t streamToken, int32_t reason) = 0;
    // Media for the stream; the bytes are valid only during the call.
    virtual void onStreamData(Leaf *link, uint16_t streamToken, const uint8_t *bytes, size_t length) = 0;
};
