#include "tavrix/group/rx_delay_line.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "foundation/timer_manager.h"
#include "foundation/utils_time.h"
#include "media/referenced_buffer.h"

namespace {

// The armed timers' lines, by timer id. The timer manager does not wait for
// a call already running when a timer is cancelled, so a call finds its line
// here (alive through the reference it takes) or not at all. Never
// destroyed: timer threads may outlive statics.
class ArmedDelayLines {
public:
    static ArmedDelayLines &instance() {
        static ArmedDelayLines *lines = new ArmedDelayLines();
        return *lines;
    }
    void add(uint64_t id, const std::shared_ptr<RxDelayLine> &line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_[id] = line;
    }
    std::shared_ptr<RxDelayLine> take(uint64_t id) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = lines_.find(id);
        if (it == lines_.end()) return nullptr;
        std::shared_ptr<RxDelayLine> line = it->second.lock();
        lines_.erase(it);
        return line;
    }

private:
    std::mutex mutex_;
    std::map<uint64_t, std::weak_ptr<RxDelayLine>> lines_;
};

}  // namespace

RxDelayLine::RxDelayLine(TimerManager &timers, Deliver deliver, std::function<void()> keepOwner,
                         std::function<void()> releaseOwner)
    : timers_(timers),
      deliver_(std::move(deliver)),
      keepOwner_(std::move(keepOwner)),
      releaseOwner_(std::move(releaseOwner)) {}

RxDelayLine::~RxDelayLine() {
    // Held datagrams keep the owner, which keeps the line: none are left.
    for (const Held &held : held_) held.buffer->release();
}

bool RxDelayLine::admit(uint64_t contextTag, ReferencedBuffer *buffer, uint32_t delayMs) {
    bool keep = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (held_.empty() && !handingOver_ && delayMs == 0) return false;
        const int64_t now = Utils::steadyNowMs();
        // A datagram waits behind the one before it, as it did behind the
        // delivering thread's sleep.
        lastDueMs_ = std::max(now, lastDueMs_) + static_cast<int64_t>(delayMs);
        held_.push_back(Held{contextTag, buffer, lastDueMs_});
        if (!ownerKept_) {
            ownerKept_ = true;
            keep = true;
        }
        armLocked(now);
    }
    if (keep) keepOwner_();
    return true;
}

void RxDelayLine::armLocked(int64_t nowMs) {
    if (held_.empty() || handingOver_ || timerId_ != 0) return;
    const int64_t wait = std::max<int64_t>(0, held_.front().dueMs - nowMs);
    timerId_ = timers_.setTimer(&RxDelayLine::onTimer, nullptr, static_cast<uint64_t>(wait), false);
    if (timerId_ != 0) ArmedDelayLines::instance().add(timerId_, shared_from_this());
}

void RxDelayLine::onTimer(uint64_t id, void *) {
    if (std::shared_ptr<RxDelayLine> line = ArmedDelayLines::instance().take(id)) line->handOverDue();
}

void RxDelayLine::handOverDue() {
    bool release = false;
    {
        std::lock_guard<std::mutex> handingOver(handOverLock_);
        std::vector<Held> due;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            timerId_ = 0;
            const int64_t now = Utils::steadyNowMs();
            while (!held_.empty() && held_.front().dueMs <= now) {
                due.push_back(held_.front());
                held_.pop_front();
            }
            handingOver_ = true;
        }
        // Outside the line's lock: datagrams arriving meanwhile queue behind
        // these, and a hand-over only posts.
        for (const Held &held : due) deliver_(held.contextTag, held.buffer);
        std::lock_guard<std::mutex> lock(mutex_);
        handingOver_ = false;
        armLocked(Utils::steadyNowMs());
        if (held_.empty() && ownerKept_) {
            ownerKept_ = false;
            release = true;
        }
    }
    // Last: this may be the owner's final reference.
    if (release) releaseOwner_();
}

void RxDelayLine::discard() {
    std::deque<Held> dropped;
    bool release = false;
    {
        std::lock_guard<std::mutex> handingOver(handOverLock_);
        std::lock_guard<std::mutex> lock(mutex_);
        dropped.swap(held_);
        if (timerId_ != 0) {
            (void)ArmedDelayLines::instance().take(timerId_);
            timers_.cancelTimer(timerId_);
            timerId_ = 0;
        }
        if (ownerKept_) {
            ownerKept_ = false;
            release = true;
        }
    }
    for (const Held &held : dropped) held.buffer->release();
    if (release) releaseOwner_();
}

size_t RxDelayLine::heldCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_.size();
}
