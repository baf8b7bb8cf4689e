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
        if (markCount_ == kMaxOriginMarks) mergeClosestMarks();
        marks_[(firstMark_ + markCount_) % kMaxOriginMarks] = OriginMark{writtenSamples_, originMs};
        ++markCount_;
    }
    writtenSamples_ += n;
}

void BridgeTransmitter::mergeClosestMarks() {
    // Full: the two neighbours whose origins lie closest become one, as old
    // as the older of them, so that no sample is ever taken for younger than
    // it is (one taken for younger could leave past the age bound) and a
    // sample taken for older is so by the least there is.
    auto gap = [](const OriginMark &a, const OriginMark &b) {
        if (a.originMs == 0 || b.originMs == 0) return uint64_t{0};
        return a.originMs > b.originMs ? a.originMs - b.originMs : b.originMs - a.originMs;
    };
    size_t closest = 0;
    for (size_t i = 1; i + 1 < markCount_; ++i) {
        if (gap(mark(i), mark(i + 1)) < gap(mark(closest), mark(closest + 1))) closest = i;
    }
    OriginMark &kept = marks_[(firstMark_ + closest) % kMaxOriginMarks];
    const OriginMark &merged = mark(closest + 1);
    if (kept.originMs == 0 || (merged.originMs != 0 && merged.originMs < kept.originMs)) kept.originMs = merged.originMs;
    for (size_t i = closest + 1; i + 1 < markCount_; ++i) {
        marks_[(firstMark_ + i) % kMaxOriginMarks] = mark(i + 1);
    }
    --markCount_;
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
