#pragma once

// A group's own queue of work for "engineMainQ": received datagrams, audio
// polled for bridge peers and talker header extensions, each a fixed-size
// record holding one buffer reference. One executor record, armed while the
// queue holds work, drains it in a pass, so that a datagram costs no
// allocation on its way to the engine once the ring has grown to its
// traffic. Any thread may push; only the drain takes.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

class ReferencedBuffer;

struct GroupWorkRecord {
    enum class Kind : uint8_t { packet, polledAudio, headerExtension };
    Kind kind = Kind::packet;
    // packet: the connection's context tag; otherwise the talker's SSRC.
    uint64_t tag = 0;
    ReferencedBuffer *buffer = nullptr;
    // packet: when the datagram came, on the group's clock (the kernel's
    // receipt when its transport tells it, else its intake); polledAudio:
    // that of the packet the audio comes from (0, not known).
    uint64_t arrivalMs = 0;
};

class GroupWorkQueue {
public:
    // Adds the record; true when the queue was not armed, so that the caller
    // must now submit the drain (the queue counts as armed from here on).
    bool push(const GroupWorkRecord &record) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (count_ == slots_.size()) grow();
        slots_[(head_ + count_) & (slots_.size() - 1)] = record;
        ++count_;
        const bool arm = !armed_;
        armed_ = true;
        return arm;
    }

    // Moves up to max records from the front into out; the count moved.
    // queuedBefore, when given, receives how many records the queue held
    // just before, so that a drain learns its pass's length in the same step.
    size_t take(GroupWorkRecord *out, size_t max, size_t *queuedBefore = nullptr) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (queuedBefore != nullptr) *queuedBefore = count_;
        size_t n = 0;
        for (; n < max && count_ > 0; ++n) {
            out[n] = slots_[head_];
            head_ = (head_ + 1) & (slots_.size() - 1);
            --count_;
        }
        return n;
    }

    // Ends a drain pass: true (still armed) when work is left for another.
    bool stayArmed() {
        std::lock_guard<std::mutex> lock(mutex_);
        armed_ = count_ > 0;
        return armed_;
    }

    // Empties the queue into out and disarms it, in one step, so that no
    // record is left behind unarmed.
    void takeAllAndDisarm(std::vector<GroupWorkRecord> &out) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (; count_ > 0; --count_) {
            out.push_back(slots_[head_]);
            head_ = (head_ + 1) & (slots_.size() - 1);
        }
        armed_ = false;
    }

private:
    // Caller holds mutex_. Doubles the ring (16 slots at first), keeping the order.
    void grow() {
        std::vector<GroupWorkRecord> larger(slots_.empty() ? 16 : slots_.size() * 2);
        for (size_t i = 0; i < count_; ++i) larger[i] = slots_[(head_ + i) & (slots_.size() - 1)];
        slots_.swap(larger);
        head_ = 0;
    }

    std::mutex mutex_;
    std::vector<GroupWorkRecord> slots_;  // size 0 or a power of two
    size_t head_ = 0;
    size_t count_ = 0;
    bool armed_ = false;
};
