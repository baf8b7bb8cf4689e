/*
 * Counts the bytes the reader has put into the buffer and moves from header to payload once the
 * header is whole and has passed its check.
 */
#include "relay/relay_frame_assembler.h"

RelayFrameAssembler::Step RelayFrameAssembler::advance(size_t n) {
    if (n > needed_) n = needed_;
    filled_ += n;
    needed_ -= n;
    if (needed_ > 0) return Step::needMore;
    if (!inHeader_) return Step::frameReady;
    ProtocolUtils::MessageHeader header = ProtocolUtils::readHeader(buffer_.data());
    if (!header.isValid(error_)) return Step::badHeader;
    ProtocolUtils::frameToHostOrder(buffer_.data());
    headerSeen_ = true;
    inHeader_ = false;
    // Read again because the conversion has just put the field in host order. A length of 0
    // completes the frame at once, with no payload to wait for.
    const uint16_t length = ProtocolUtils::readHeader(buffer_.data()).length;
    needed_ = length;
    frameSize_ = ProtocolUtils::kMessageHeaderBytes + length;
    return needed_ == 0 ? Step::frameReady : Step::needMore;
}

void RelayFrameAssembler::reset() {
    filled_ = 0;
    needed_ = ProtocolUtils::kMessageHeaderBytes;
    frameSize_ = ProtocolUtils::kMessageHeaderBytes;
    inHeader_ = true;
}

void RelayFrameAssembler::restart() {
    reset();
    headerSeen_ = false;
    error_.clear();
}
