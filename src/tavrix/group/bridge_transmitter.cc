#include "tavrix/group/bridge_transmitter.h"

#include "media/referenced_buffer.h"
#include "tavrix/codecs/i_encoder.h"
#include "tavrix/codecs/resampler.h"

BridgeTransmitter::BridgeTransmitter() = default;

BridgeTransmitter::~BridgeTransmitter() { dropHeaders(); }

void BridgeTransmitter::dropHeaders() {
    for (ReferencedBuffer *header : headers) header->release();
    headers.clear();
}

void BridgeTransmitter::markOrigin(uint64_t originMs, uint64_t n) {
    // Blocks of one origin (a packet longer than a poll) share a mark.
    if (markCount_ == 0 || mark(markCount_ - 1).originMs != originMs) {
        if (markCount_ == kMaxOriginMarks) {
            firstMark_ = (firstMark_ + 1) % kMaxOriginMarks;
            --markCount_;
        }
        marks_[(firstMark_ + markCount_) % kMaxOriginMarks] = OriginMark{writtenSamples_, originMs};
        ++markCount_;
    }
    writtenSamples_ += n;
}

uint64_t BridgeTransmitter::samplesOlderThan(uint64_t cutoffMs, uint64_t held) {
    const uint64_t head = held < writtenSamples_ ? writtenSamples_ - held : 0;
    // Marks of blocks wholly gone from the ring go first.
    while (markCount_ > 1 && mark(1).start <= head) {
        firstMark_ = (firstMark_ + 1) % kMaxOriginMarks;
        --markCount_;
    }
    uint64_t end = head;
    for (size_t i = 0; i < markCount_; ++i) {
        const OriginMark &m = mark(i);
        if (m.originMs == 0 || m.originMs >= cutoffMs) break;
        end = i + 1 < markCount_ ? mark(i + 1).start : writtenSamples_;
    }
    return end > head ? end - head : 0;
}
