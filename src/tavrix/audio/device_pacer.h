#pragma once

#include <chrono>
#include <cstdint>

// Keeps a device worker from running ahead of real time on a device that
// never blocks (ALSA's "null" PCM hands out or swallows blocks as fast as
// they are asked for). A real device makes its worker wait for every period,
// and each wait re-anchors the pacer, so a real device is never held back,
// whatever the drift between its clock and ours. Only a worker that has gone
// more than slackFrames past real time since the device last made it wait is
// held, until real time catches up. One worker thread; no locking.
class DevicePacer {
public:
    using Clock = std::chrono::steady_clock;

    // A transfer that took at least this long was waiting for the device.
    static constexpr std::chrono::microseconds kBlockedThreshold{1000};

    void reset(int32_t rate, uint64_t slackFrames, Clock::time_point now) {
        rate_ = rate > 0 ? rate : 1;
        slackFrames_ = slackFrames;
        anchor_ = now;
        frames_ = 0;
    }

    // One transfer of `frames` frames ended at `now`; timeInDevice is how long
    // the worker spent in the device's wait and transfer calls for it.
    void transferred(uint64_t frames, Clock::duration timeInDevice, Clock::time_point now) {
        if (timeInDevice >= kBlockedThreshold) {
            anchor_ = now;
            frames_ = 0;
        }
        frames_ += frames;
    }

    // The earliest time the next transfer may begin.
    Clock::time_point earliestNextTransfer() const {
        if (frames_ <= slackFrames_) return anchor_;
        const uint64_t ahead = frames_ - slackFrames_;
        const auto ns = static_cast<int64_t>(ahead * 1000000000ull / static_cast<uint64_t>(rate_));
        return anchor_ + std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns));
    }

private:
    int32_t rate_ = 1;
    uint64_t slackFrames_ = 0;
    Clock::time_point anchor_{};
    uint64_t frames_ = 0;
};
