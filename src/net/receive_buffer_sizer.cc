#include "net/receive_buffer_sizer.h"

#include <algorithm>
#include <limits>

namespace {

// What setsockopt may ask for: the kernel doubles the request, so half of
// the largest int.
constexpr uint64_t kLargestBytes = static_cast<uint64_t>(std::numeric_limits<int32_t>::max() / 2);

}  // namespace

ReceiveBufferSizer::ReceiveBufferSizer(int32_t leastDatagrams, int32_t waitMs)
    : leastDatagrams_(static_cast<uint64_t>(std::max<int32_t>(1, leastDatagrams))),
      windowMs_(std::max<int32_t>(1, waitMs)) {
    windows_ = static_cast<size_t>(std::clamp<int64_t>(kMemoryMs / windowMs_, 1, static_cast<int64_t>(kMaxWindows)));
}

int32_t ReceiveBufferSizer::clamped(uint64_t bytes) const {
    bytes = std::min(bytes, kLargestBytes);
    if (limitBytes_ > 0) bytes = std::min<uint64_t>(bytes, static_cast<uint64_t>(limitBytes_));
    return static_cast<int32_t>(bytes);
}

int32_t ReceiveBufferSizer::initialBytes() const { return clamped(leastDatagrams_ * kAssumedTruesizeBytes); }

int32_t ReceiveBufferSizer::neededBytes() const {
    uint64_t busiest = std::min(leastDatagrams_, kLargestBytes / charge_) * charge_;
    for (size_t i = 0; i < windows_; ++i) busiest = std::max(busiest, needs_[i]);
    return clamped(busiest);
}

std::optional<int32_t> ReceiveBufferSizer::endWindow(uint64_t arrivals, uint32_t truesizeBytes, int32_t currentBytes,
                                                     bool stale) {
    charge_ = std::max<uint64_t>(truesizeBytes, 1);
    // A quarter and one datagram more than the window's own charge: the
    // windows are cut where reads fall, not where a burst begins. A reader
    // that finds stale datagrams gets none: it reads each it drops.
    const uint64_t window = std::min(arrivals, kLargestBytes / charge_) * charge_;
    needs_[next_] = std::min(kLargestBytes, stale ? window : window + window / 4 + charge_);
    if (stale) {
        // What calmer windows held is no longer needed while this lasts.
        for (size_t i = 0; i < windows_; ++i) needs_[i] = std::min(needs_[i], needs_[next_]);
    }
    next_ = (next_ + 1) % windows_;
    const int64_t needed = neededBytes();
    const int64_t current = std::max<int32_t>(0, currentBytes);
    if (needed > current || needed * 2 < current || (stale && needed < current)) return static_cast<int32_t>(needed);
    return std::nullopt;
}
