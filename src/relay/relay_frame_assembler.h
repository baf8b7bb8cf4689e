#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "relay/message_header.h"

// Puts relay-link frames together from a byte stream (the direct TLS path):
// the reader reads at most wanted() bytes into space(), then advance()
// tells what they completed. A header is checked before its payload is
// read; a complete frame is held (header in host order) until reset().
class RelayFrameAssembler {
public:
    enum class Step { needMore, frameReady, badHeader };

    RelayFrameAssembler() : buffer_(ProtocolUtils::kMaxFrameBytes) {}

    uint8_t *space() { return buffer_.data() + filled_; }
    size_t wanted() const { return needed_; }
    // n bytes were written into space() (n <= wanted()). badHeader leaves the
    // check's text in error().
    Step advance(size_t n);
    // The complete frame after frameReady.
    const uint8_t *frame() const { return buffer_.data(); }
    size_t frameSize() const { return frameSize_; }
    ProtocolUtils::MessageHeader header() const { return ProtocolUtils::readHeader(buffer_.data()); }
    // True once a valid header has been read since the last restart().
    bool headerSeen() const { return headerSeen_; }
    const std::string &error() const { return error_; }
    // Ready for the next frame.
    void reset();
    // A new connection: reset() and forget the seen header.
    void restart();

private:
    std::vector<uint8_t> buffer_;
    size_t filled_ = 0;
    size_t needed_ = ProtocolUtils::kMessageHeaderBytes;
    size_t frameSize_ = ProtocolUtils::kMessageHeaderBytes;
    bool inHeader_ = true;
    bool headerSeen_ = false;
    std::string error_;
};
