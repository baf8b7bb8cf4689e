#pragma once

#include <cstdint>

class ReferencedBuffer;

// The stream operations a relay link offers the groups registered on it.
// Called on "engineMainQ"; the link only posts.
class ILeafStreams {
public:
    virtual ~ILeafStreams() = default;

    // Sends the buffer's bytes on the stream of that token. The link takes
    // its own reference when it keeps the buffer; the caller keeps its own.
    // mayUseUdp lets the link carry the bytes on its shared-key UDP path.
    virtual void sendStreamBlob(uint16_t streamToken, ReferencedBuffer *buffer, bool mayUseUdp) = 0;
};
