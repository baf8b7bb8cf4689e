#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "foundation/smart_buffer.h"
#include "tavrix/group/safe_ring_buffer.h"

class IEncoder;
class ReferencedBuffer;
namespace AudioUtils {
class Resampler;
}

// One source talker (SSRC) as a bridge target group carries it: the RTP
// stream it is sent under, its 8000 Hz mono ring, the header extensions
// waiting to ride on its frames and where it is in its talk spurt. Owned by
// the target group; engineMainQ only, the ring included (its members that
// take no lock are the ones used).
class BridgeTransmitter {
public:
    using Ring = SafeRingBuffer<short int, 8000>;

    BridgeTransmitter();
    ~BridgeTransmitter();
    BridgeTransmitter(const BridgeTransmitter &) = delete;
    BridgeTransmitter &operator=(const BridgeTransmitter &) = delete;

    // Releases every queued header.
    void dropHeaders();

    // RTP stream of this source on the target group.
    uint32_t ssrc = 0;
    uint32_t timestamp = 0;
    uint16_t sequence = 0;
    bool markerPending = true;
    // Multistream only: the source's own encoder.
    std::unique_ptr<IEncoder> encoder;

    // Made on the first audio.
    std::unique_ptr<Ring> ring;
    // Group clock milliseconds of the last input of any kind, and of audio.
    uint64_t lastQueuedMs = 0;
    uint64_t lastAudioMs = 0;
    // Group header extensions (as received, or synthetic 4-byte ones), one
    // reference each, sent front first.
    std::deque<ReferencedBuffer *> headers;

    // The ring has buffered enough to be drained.
    bool released = false;
    // The least the released ring held when audio came, since
    // lowWindowStartMs (group clock); lowWindowOpen false: no window yet.
    bool lowWindowOpen = false;
    uint64_t lowWindowStartMs = 0;
    uint64_t lowWindowHeld = 0;
    // The stream was ended; new audio restarts it.
    bool finished = false;
    // An end is due (end flag received, or the source went silent).
    bool ending = false;
    bool started = false;
    bool startHeadersQueued = false;
    // The source itself sent an end flag.
    bool endReceived = false;

    // Notes that n samples whose packet reached the engine at originMs
    // (group clock; 0, not known) are about to be written to the ring.
    void markOrigin(uint64_t originMs, uint64_t n);
    // Of the held samples at the ring's head, how many came from packets
    // that reached the engine before cutoffMs: the stale run up to the first
    // block that is not (or whose origin is not known). Forgets the marks of
    // blocks wholly gone from the ring.
    uint64_t samplesOlderThan(uint64_t cutoffMs, uint64_t held);

    // Conversion output and the samples of one frame.
    SmartBuffer<short int> encoderInput;
    // Engine format to 8000 Hz mono; only when they differ.
    std::unique_ptr<AudioUtils::Resampler> resampler;

private:
    // Where each block of audio starts in the count of samples ever written,
    // and its origin: what the ring holds now is the last heldLocked() of
    // that count, however samples left it (read, dropped or overwritten).
    struct OriginMark {
        uint64_t start = 0;
        uint64_t originMs = 0;
    };
    // A ring within its bound holds a poll's block and four frames, nine
    // packets of 20 ms; one that keeps what owed transmit ticks will take
    // holds more, and then the two neighbouring marks of the closest
    // origins become one, as old as the older (mergeClosestMarks).
    static constexpr size_t kMaxOriginMarks = 16;
    std::array<OriginMark, kMaxOriginMarks> marks_{};
    size_t firstMark_ = 0;
    size_t markCount_ = 0;
    uint64_t writtenSamples_ = 0;

    const OriginMark &mark(size_t i) const { return marks_[(firstMark_ + i) % kMaxOriginMarks]; }
    void mergeClosestMarks();
};
