#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "foundation/reference_counted_object.h"

class IQuotaManager;

// The 16-bit PCM of one timeline audio event or one file recording, held in
// memory until it is written to a WAVE file. Either fixed-size (reserveMs)
// or growable in steps of five seconds of audio, within an optional byte
// limit and an optional memory quota; when it cannot grow, the newest audio
// is kept and the oldest discarded.
//
// Shared (by reference) between an event, its timeline and an offloaded save.
// Every operation may be called from any thread; the buffer's recursive
// mutex (lock()) guards every field, and a writer of the samples to disk
// holds it while it reads them. The quota manager is called with the mutex
// released, except by reserveMs.
class AudioRecordingBuffer : public ReferenceCountedObject {
public:
    AudioRecordingBuffer() = default;
    ~AudioRecordingBuffer() override;

    // Set by the owner right after creation, before reserveMs or any write.
    void setFormat(int32_t sampleRate, int32_t channels);
    void setMaxBytes(uint64_t maxBytes);
    void setQuotaManager(IQuotaManager *quotaManager);

    // Makes the buffer fixed-size for that many milliseconds (within quota).
    void reserveMs(uint64_t ms);
    void write(const int16_t *samples, size_t count);
    // No more writes accepted.
    void finalize();
    // Frees the samples and returns their quota; refused while inUse is set.
    void releaseMemory();

    // Under lock(): the held samples and their count.
    const int16_t *samples() const { return samples_.get(); }
    uint64_t usedCount() const { return usedCount_; }
    uint64_t allocatedCount() const { return allocatedCount_; }
    // usedCount while enabled, the count at release afterwards.
    uint64_t sampleCount() const;
    int32_t sampleRate() const { return sampleRate_; }
    int32_t channels() const { return channels_; }
    bool isFinalized() const;
    bool isEnabled() const;
    bool hasOverflowed() const;
    // Set while an offloaded save reads the samples.
    void setInUse(bool inUse);

    std::recursive_mutex &lock() const { return mutex_; }

private:
    // Frees the samples and hands back their quota (mutex held on entry;
    // released around the quota call).
    void releaseLocked(std::unique_lock<std::recursive_mutex> &guard);
    // Grows a growable buffer for a write that needs more room.
    void growLocked(std::unique_lock<std::recursive_mutex> &guard);

    std::unique_ptr<int16_t[]> samples_;
    uint64_t allocatedCount_ = 0;
    uint64_t usedCount_ = 0;
    uint64_t maxBytes_ = 0;
    int32_t sampleRate_ = 0;
    int32_t channels_ = 0;
    mutable std::recursive_mutex mutex_;
    bool fixedSize_ = false;
    IQuotaManager *quotaManager_ = nullptr;
    bool warnedNoSize_ = false;
    bool finalized_ = false;
    bool enabled_ = true;
    uint64_t savedCount_ = 0;
    bool inUse_ = false;
    bool overflowed_ = false;
};
