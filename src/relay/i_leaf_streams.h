#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class IStreamNotifications;
class ReferencedBuffer;

// The stream face of a relay link: what a group needs to register its stream
// on the link, send media through it and watch it drain. Called on
// "engineMainQ" (the groups' queue).
class ILeafStreams {
public:
    virtual ~ILeafStreams() = default;

    // Registers one stream; the link reports on it through target. Returns
    // the client token (never 0 for a registered stream), or 0 when a stream
    // with the same mission id and stream id is already registered. Blocks
    // until the link's own queue has run it. Ports are 16-bit values.
    virtual uint16_t registerStream(IStreamNotifications *target, const std::string &missionId,
                                    const std::string &streamId, const std::string &rxAddress, int32_t rxPort,
                                    const std::string &txAddress, int32_t txPort, bool forwardToUnicastMesh,
                                    uint32_t securityLevel) = 0;
    // Blocks until the link's own queue has run it; whether it ran.
    virtual bool unregisterStream(uint16_t clientToken) = 0;
    // Queues one packet for the relay and does not block. The link takes a
    // reference of its own for as long as it keeps the buffer; the caller
    // keeps and drops its own. mayUseUdp lets the link carry the packet over
    // its shared-key UDP path.
    virtual void sendStreamBlob(uint16_t clientToken, ReferencedBuffer *buffer, bool mayUseUdp) = 0;
    // True when nothing waits to be written to the relay (or the writer is
    // not running).
    virtual bool isOutboundQueueEmpty() = 0;
    // "host:port" of the relay server the link uses now, as configured.
    virtual std::string currentZuvanpointAddress() const = 0;
};
