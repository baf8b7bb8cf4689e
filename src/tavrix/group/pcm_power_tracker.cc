/*
 * Keeps a ring of samples and an integer sum of their squares, adjusted as samples enter and
 * leave, so reading the average needs no pass over the ring.
 */
#include "tavrix/group/pcm_power_tracker.h"

namespace {

// The square of -32768 is 1073741824, and 500 of those sum to 536870912000, past 32 bits.
uint64_t square(int16_t sample) {
    const int64_t value = sample;
    return static_cast<uint64_t>(value * value);
}

} // namespace

void PcmPowerTracker::setOn(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (on == on_.load()) return;
    on_.store(on);
    clearLocked();
}

bool PcmPowerTracker::isOn() const {
    return on_.load();
}

void PcmPowerTracker::add(const int16_t *samples, size_t count) {
    if (samples == nullptr || count == 0 || !on_.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked again because setOn may have cleared the window before this lock was taken.
    if (!on_.load(std::memory_order_relaxed)) return;
    for (size_t i = 0; i < count; ++i) {
        // A full window loses its oldest sample to the new one.
        if (count_ == kWindowSize) {
            // Here nextIndex_ is the oldest slot, whose square is already in the sum, so the
            // unsigned subtraction cannot wrap.
            sum_ -= square(samples_[nextIndex_]);
        } else {
            ++count_;
        }
        samples_[nextIndex_] = samples[i];
        sum_ += square(samples[i]);
        nextIndex_ = (nextIndex_ + 1) % kWindowSize;
    }
}

double PcmPowerTracker::average() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!on_.load(std::memory_order_relaxed) || count_ == 0) return 0.0;
    // Samples 3 and -4 give (9 + 16) / 2 = 12.5.
    return static_cast<double>(sum_) / static_cast<double>(count_);
}

void PcmPowerTracker::clearLocked() {
    sum_ = 0;
    count_ = 0;
    nextIndex_ = 0;
    for (int16_t &sample : samples_) sample = 0;
}
