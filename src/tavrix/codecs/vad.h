#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "foundation/reference_counted_object.h"
#include "tavrix/codecs/apm_channel.h"

class IMonotonicClock;

namespace AudioUtils {

// Voice activity detector over the library's voice detection. Audio is judged
// in blocks of 160 samples: at 8000 Hz a block is two 10 ms frames and is
// voiced when either is; at 16000 Hz it is one frame; at other rates no block
// counts. After speech, isSpeaking() stays true until 15,000 ms of unvoiced
// calls have passed.
// Shared by the capture chain and an inbound processor, so reference counted
// and locked.
class Vad : public ReferenceCountedObject {
public:
    static constexpr int32_t kVoice = 2;
    static constexpr int32_t kSilence = 3;
    static constexpr uint64_t kHangMs = 15000;

    // clock: the hang's clock; null uses the system's monotonic clock.
    explicit Vad(IMonotonicClock *clock = nullptr);
    ~Vad() override;

    // mode 0..3: least to most aggressive (high, moderate, low, very low
    // likelihood); other modes act as 0. Library failures are ignored.
    void configure(int32_t rate, int32_t mode);

    // kVoice when more blocks of this call are voiced than unvoiced, else
    // kSilence.
    int32_t process(const int16_t *samples, size_t n);
    bool isSpeaking();

private:
    // Voiced (1), unvoiced (0) or not judged (-1).
    int judgeBlock(const int16_t *block);
    bool hangExpired();

    std::recursive_mutex mutex_;
    IMonotonicClock *clock_;
    ApmChannel apm_;
    int32_t rate_ = 0;
    int16_t frame_[160];
    uint64_t hangMs_ = kHangMs;
    bool speaking_ = false;
    bool silenceTiming_ = false;
    int64_t silenceSinceNs_ = 0;
};

} // namespace AudioUtils
