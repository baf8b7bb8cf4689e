#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

// Sizes a receive socket's buffer to what arrives within the wait a datagram
// may have in it and still be of use. The buffer is the socket's, shared by
// every sender on it: one talker's share is too small for a group of twenty
// (a pause of the reader longer than the buffer's time then loses every
// talker's frames), and a fixed large one keeps seconds of datagrams the
// reader would only drop as stale once it came back. So the owner gives the
// wait, the connection counts what arrived in each window of that length
// (read, or dropped by the kernel at a full buffer) and what the kernel
// charges a datagram (its whole allocation, not its payload), and the buffer
// holds the busiest window of the last few seconds, with a quarter and one
// datagram of room for the windows a burst straddles. It grows at once and
// shrinks only once it holds more than twice what is needed, so that it does
// not follow every pause of a talker.
class ReceiveBufferSizer {
public:
    // What the kernel charges one small datagram behind most network cards
    // (a 2 KiB buffer and its bookkeeping): the count until the socket has
    // shown its own.
    static constexpr uint32_t kAssumedTruesizeBytes = 2304;
    // How long the busiest window is remembered.
    static constexpr int64_t kMemoryMs = 5000;

    // leastDatagrams: the fewest datagrams the buffer holds, whatever came
    // lately; waitMs: the window, the longest a datagram may wait (at
    // least 1).
    ReceiveBufferSizer(int32_t leastDatagrams, int32_t waitMs);

    int32_t windowMs() const { return windowMs_; }
    // The size to open with, before anything was counted: the fewest
    // datagrams at the assumed charge.
    int32_t initialBytes() const;
    // The most the system gives a socket (a larger request is cut to it):
    // no size above it is asked for again. 0: not known.
    void setLimitBytes(int32_t bytes) { limitBytes_ = std::max<int32_t>(0, bytes); }
    // One window ended in which `arrivals` datagrams came, each charged
    // `truesizeBytes`; currentBytes is what the buffer holds now; `stale`:
    // the reader found datagrams in it already past the wait (it comes
    // round less often than the wait: the engine is beyond its load, and
    // room past the wait only holds what it will drop, at a read each).
    // The size it should be given, when that differs enough from the
    // current one (while stale, whenever it is less).
    std::optional<int32_t> endWindow(uint64_t arrivals, uint32_t truesizeBytes, int32_t currentBytes,
                                     bool stale = false);
    // The size the buffer should have for the windows seen so far, within
    // the system's limit.
    int32_t neededBytes() const;

private:
    static constexpr size_t kMaxWindows = 64;
    int32_t clamped(uint64_t bytes) const;

    uint64_t leastDatagrams_;
    int32_t windowMs_;
    int32_t limitBytes_ = 0;
    // The charge of a datagram in the last window.
    uint64_t charge_ = kAssumedTruesizeBytes;
    size_t windows_;
    std::array<uint64_t, kMaxWindows> needs_{};
    size_t next_ = 0;
};
