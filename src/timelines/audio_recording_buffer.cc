/*
 * Holds one recording's 16-bit samples in memory, accounting for the storage with an optional
 * quota manager. The buffer either grows in steps as write() needs room or, after reserveMs(),
 * keeps a fixed size; when room runs out the oldest samples give way to the newest. finalize()
 * stops further writes, and releasing frees the storage for good while the sample count stays
 * readable. A recursive mutex guards the state, but growth and release drop it around quota calls,
 * so state must be checked again afterwards.
 */
#include "timelines/audio_recording_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "foundation/tagged_log.h"
#include "timelines/i_quota_manager.h"

namespace {
inline constexpr char kBufferLogTag[] = "AudioRecordingBuffer";
using BufferLog = TaggedLog<kBufferLogTag>;
}  // namespace

// Clearing inUse_ lets destruction override a user's hold. Storage already released is skipped, so
// its quota is not returned twice; otherwise the quota manager must still be alive here.
AudioRecordingBuffer::~AudioRecordingBuffer() {
    std::unique_lock<std::recursive_mutex> guard(mutex_);
    inUse_ = false;
    if (enabled_) releaseLocked(guard);
}

void AudioRecordingBuffer::setFormat(int32_t sampleRate, int32_t channels) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    sampleRate_ = sampleRate;
    channels_ = channels;
}

// The limit is in bytes, 0 meaning none. It is consulted when the buffer grows, not by
// reserveMs(), and does not shrink existing storage.
void AudioRecordingBuffer::setMaxBytes(uint64_t maxBytes) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    maxBytes_ = maxBytes;
}

void AudioRecordingBuffer::setQuotaManager(IQuotaManager *quotaManager) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    quotaManager_ = quotaManager;
}

// Switches to a fixed size and discards what was recorded. At 8000 Hz mono, 20 ms gives 20 * 1 * 8
// = 160 samples, or 320 bytes of quota. A zero result leaves a buffer that write() refuses,
// warning once.
void AudioRecordingBuffer::reserveMs(uint64_t ms) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if (!enabled_) return;
    fixedSize_ = true;
    const uint64_t previous = allocatedCount_;
    samples_.reset();
    allocatedCount_ = 0;
    // The old quota is returned before new quota is requested, so a resize need not fit beside the
    // storage it replaces.
    if (previous > 0 && quotaManager_ != nullptr) quotaManager_->releaseQuotaBytes(previous * 2);
    // Whole samples per millisecond: 44100 Hz counts as 44, and a rate below 1000 Hz gives 0 and
    // so no storage.
    const int32_t perMs = sampleRate_ / 1000;
    uint64_t n = (channels_ > 0 && perMs > 0) ? ms * static_cast<uint64_t>(channels_) * static_cast<uint64_t>(perMs)
                                              : 0;
    if (n > 0 && quotaManager_ != nullptr) n = quotaManager_->allocateQuotaBytes(n * 2) / 2;
    usedCount_ = 0;
    overflowed_ = false;
    if (n > 0) {
        samples_.reset(new (std::nothrow) int16_t[n]);
        if (samples_ == nullptr) {
            BufferLog::error("failed to grow buffer by %zu samples", static_cast<size_t>(n));
            if (quotaManager_ != nullptr) quotaManager_->releaseQuotaBytes(n * 2);
            n = 0;
        }
    }
    allocatedCount_ = n;
}

// Adds at most one step and may return without growing, so the caller must recompute the free
// space. The guard must hold the mutex just once: unlocking a recursive mutex gives up a single
// level, and a nested hold would keep other threads out during the quota calls.
void AudioRecordingBuffer::growLocked(std::unique_lock<std::recursive_mutex> &guard) {
    // Five seconds of mono samples; the channel count is not included, so stereo gets half that
    // time.
    uint64_t step = static_cast<uint64_t>(std::max(sampleRate_, 0)) * 5;
    // The byte limit is halved to compare samples. With 100000 bytes at 8000 Hz, the first step
    // adds 40000 samples and the second is trimmed to the remaining 10000.
    if (maxBytes_ != 0 && allocatedCount_ + step > maxBytes_ / 2) {
        if (allocatedCount_ >= maxBytes_ / 2) {
            BufferLog::warning("{%p} %s/%d alloc=%zu - cannot grow because of event-level limit", this, __func__,
                               __LINE__, static_cast<size_t>(allocatedCount_));
            return;
        }
        step = maxBytes_ / 2 - allocatedCount_;
        BufferLog::warning("{%p} %s/%d alloc=%zu - toGrow resized", this, __func__, __LINE__,
                           static_cast<size_t>(allocatedCount_));
    }
    if (step == 0) return;
    if (quotaManager_ != nullptr) {
        // A local copy, because setQuotaManager() may swap the field while the lock is down and an
        // unused grant must return to the manager that gave it.
        IQuotaManager *quota = quotaManager_;
        guard.unlock();
        const size_t granted = quota->allocateQuotaBytes(static_cast<size_t>(step * 2));
        guard.lock();
        if (granted == 0) {
            BufferLog::warning("{%p} %s/%d alloc=%zu - cannot grow because quota manager disallowed it", this,
                               __func__, __LINE__, static_cast<size_t>(allocatedCount_));
            return;
        }
        step = granted / 2;
        if (!enabled_) {
            // Released while the lock was down: the grant goes straight back.
            guard.unlock();
            quota->releaseQuotaBytes(granted);
            guard.lock();
            return;
        }
        // A sample takes two bytes, so an odd grant leaves one unusable: of 9 bytes, 4 samples are
        // used and 1 byte goes back.
        if (granted % 2 != 0) {
            guard.unlock();
            quota->releaseQuotaBytes(1);
            guard.lock();
        }
    }
    // The old storage stays in place until the new one exists, so a failed allocation loses no
    // recorded samples.
    std::unique_ptr<int16_t[]> grown(new (std::nothrow) int16_t[allocatedCount_ + step]);
    if (grown == nullptr) {
        BufferLog::error("failed to grow buffer by %zu samples", static_cast<size_t>(step));
        if (quotaManager_ != nullptr) {
            IQuotaManager *quota = quotaManager_;
            guard.unlock();
            quota->releaseQuotaBytes(static_cast<size_t>(step * 2));
            guard.lock();
        }
        return;
    }
    if (usedCount_ > 0) std::memcpy(grown.get(), samples_.get(), usedCount_ * sizeof(int16_t));
    samples_ = std::move(grown);
    allocatedCount_ += step;
}

void AudioRecordingBuffer::write(const int16_t *src, size_t count) {
    std::unique_lock<std::recursive_mutex> guard(mutex_);
    if (!enabled_ || count == 0 || src == nullptr) return;
    if (finalized_) {
        BufferLog::warning("attempt to write to an already-finalized audio recording");
        return;
    }
    if (fixedSize_ && allocatedCount_ == 0) {
        if (!warnedNoSize_) {
            warnedNoSize_ = true;
            BufferLog::warning("fixed-size buffer has no size - not saving recording");
        }
        return;
    }
    if (allocatedCount_ - usedCount_ < count && !fixedSize_) growLocked(guard);
    // growLocked() may have dropped the lock, and another thread may have released or finalized
    // the buffer meanwhile.
    if (!enabled_ || finalized_) return;
    uint64_t freeCount = allocatedCount_ - usedCount_;
    // With 10 allocated, 8 used and 5 arriving, 3 must go: the oldest 3 are dropped, 5 move to the
    // front and the new 5 fill the rest. With 15 arriving, all 8 are dropped and only the newest
    // 10 of the block are copied.
    if (freeCount < count) {
        const uint64_t throwAway = count - freeCount;
        if (allocatedCount_ < throwAway && allocatedCount_ == 0) {
            BufferLog::warning("buffer too small for write - abandoning, _allocatedCount=%zu, _usedCount=%zu, "
                               "samplesToThrowAway=%zu",
                               static_cast<size_t>(allocatedCount_), static_cast<size_t>(usedCount_),
                               static_cast<size_t>(throwAway));
            return;
        }
        overflowed_ = true;
        const uint64_t dropped = std::min<uint64_t>(throwAway, usedCount_);
        if (dropped > 0 && dropped < usedCount_) {
            std::memmove(samples_.get(), samples_.get() + dropped, (usedCount_ - dropped) * sizeof(int16_t));
        }
        usedCount_ -= dropped;
        freeCount = allocatedCount_ - usedCount_;
        if (count > freeCount) {
            // Only the newest part of a block larger than the whole buffer fits.
            src += count - freeCount;
            count = static_cast<size_t>(freeCount);
        }
    }
    if (count > 0) std::memcpy(samples_.get() + usedCount_, src, count * sizeof(int16_t));
    usedCount_ += count;
}

// Has no effect after release. The samples stay in memory; only writing ends.
void AudioRecordingBuffer::finalize() {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if (enabled_) finalized_ = true;
}

// Does nothing while the buffer is marked in use. setInUse(false) does not free anything by
// itself, so this must be called again afterwards.
void AudioRecordingBuffer::releaseMemory() {
    std::unique_lock<std::recursive_mutex> guard(mutex_);
    if (inUse_ || !enabled_) return;
    releaseLocked(guard);
}

void AudioRecordingBuffer::releaseLocked(std::unique_lock<std::recursive_mutex> &guard) {
    enabled_ = false;
    samples_.reset();
    // Saved before the count is cleared, so sampleCount() still gives the recording's length after
    // the samples are gone.
    savedCount_ = usedCount_;
    const uint64_t allocated = allocatedCount_;
    allocatedCount_ = 0;
    usedCount_ = 0;
    overflowed_ = false;
    if (allocated > 0 && quotaManager_ != nullptr) {
        IQuotaManager *quota = quotaManager_;
        // All fields are settled by now, so a thread entering during the quota call sees a
        // disabled, empty buffer.
        guard.unlock();
        quota->releaseQuotaBytes(static_cast<size_t>(allocated * 2));
        guard.lock();
    }
}

uint64_t AudioRecordingBuffer::sampleCount() const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return enabled_ ? usedCount_ : savedCount_;
}

bool AudioRecordingBuffer::isFinalized() const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return finalized_;
}

bool AudioRecordingBuffer::isEnabled() const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return enabled_;
}

bool AudioRecordingBuffer::hasOverflowed() const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return overflowed_;
}

void AudioRecordingBuffer::setInUse(bool inUse) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    inUse_ = inUse;
}
