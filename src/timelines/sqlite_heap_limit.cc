#include "timelines/sqlite_heap_limit.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "foundation/utils_time.h"

namespace {

// The lowered limit: SQLite refuses an allocation once the heap holds at
// least the limit less its size, so every allocation fails, whoever makes it
// and whatever was freed before it. A limit at what the heap held let the
// statement take whatever anyone freed after, and run on.
constexpr int64_t kLoweredLimit = 1;

struct State {
    std::mutex mutex;
    // Signalled when no statement's limit is lowered any more.
    std::condition_variable raised;
    // Statements holding the limit, and how many of them lowered it, since
    // when (Utils::steadyNowMs() terms).
    int active = 0;
    int lowered = 0;
    int64_t loweredAtMs = 0;
    // Engine writes made again under the host's own limit.
    int writes = 0;
    // The host's limits, given back when the last statement ends.
    int64_t savedHard = 0;
    int64_t savedSoft = 0;
    // The limits as the last change here left them: others found in their
    // place are the host's.
    int64_t setHard = 0;
    int64_t setSoft = 0;
    // The limit that covers every active statement.
    int64_t wide = 0;
    uint64_t changes = 0;
};

// Never destroyed: a statement's thread may end after static destruction.
State &state() {
    static State *instance = new State;
    return *instance;
}

// A host's limit caps ours; 0 is none.
int64_t underHostLimit(const State &s, int64_t limit) { return s.savedHard > 0 ? std::min(limit, s.savedHard) : limit; }

// A limit the host set while statements run is the one to give back. (A
// soft limit it sets above the hard limit in force, SQLite lowers to that:
// such a one is not told from ours.) Under the mutex, while one is active.
void takeHostLimits(State &s) {
    const int64_t hard = sqlite3_hard_heap_limit64(-1);
    const int64_t soft = sqlite3_soft_heap_limit64(-1);
    if (hard != s.setHard) s.savedHard = hard;
    if (soft != s.setSoft) s.savedSoft = soft;
}

// Puts in the hard limit, and the host's soft limit under it (a hard limit
// lowers the soft one to it, and raising it again does not raise that), and
// notes what that left. Under the mutex.
void setHardLimit(State &s, int64_t hard) {
    sqlite3_hard_heap_limit64(hard);
    sqlite3_soft_heap_limit64(s.savedSoft);
    s.setHard = hard;
    s.setSoft = sqlite3_soft_heap_limit64(-1);
}

// Puts in the limit the active statements call for. Under the mutex.
void apply(State &s) {
    ++s.changes;
    if (s.active == 0) return;
    takeHostLimits(s);
    setHardLimit(s, s.writes > 0 ? s.savedHard : s.lowered > 0 ? kLoweredLimit : underHostLimit(s, s.wide));
}

// Waits, under the lock, until no statement's limit is lowered or the time
// is past; true when none is.
bool waitWhileLowered(State &s, std::unique_lock<std::mutex> &lock, int64_t untilMs) {
    while (s.lowered > 0) {
        const int64_t left = untilMs - Utils::steadyNowMs();
        if (left <= 0) return false;
        s.raised.wait_for(lock, std::chrono::milliseconds(std::min<int64_t>(left, 60000)));
    }
    return true;
}

}  // namespace

ScopedHeapLimit::ScopedHeapLimit(uint64_t ceilingBytes, int64_t waitUntilMs) {
    State &s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    // Begun under a lowered limit, the statement would fail at once.
    waitWhileLowered(s, lock, waitUntilMs);
    if (s.active++ == 0) {
        s.savedHard = sqlite3_hard_heap_limit64(-1);
        s.savedSoft = sqlite3_soft_heap_limit64(-1);
        s.setHard = s.savedHard;
        s.setSoft = s.savedSoft;
        s.wide = 0;
    }
    const int64_t wanted = sqlite3_memory_used() +
                           static_cast<int64_t>(std::min<uint64_t>(ceilingBytes, uint64_t{1} << 40)) + kReserveBytes;
    s.wide = std::max(s.wide, wanted);
    apply(s);
}

ScopedHeapLimit::~ScopedHeapLimit() {
    State &s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (lowered_) --s.lowered;
        if (s.active == 1) {
            takeHostLimits(s);
            --s.active;
            // A hard limit also lowers the soft one, so both go back.
            ++s.changes;
            sqlite3_hard_heap_limit64(s.savedHard);
            sqlite3_soft_heap_limit64(s.savedSoft);
        } else {
            --s.active;
            apply(s);
        }
    }
    s.raised.notify_all();
}

void ScopedHeapLimit::lower() {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!lowered_) {
        lowered_ = true;
        if (s.lowered++ == 0) s.loweredAtMs = Utils::steadyNowMs();
    }
    apply(s);
}

uint64_t ScopedHeapLimit::changes() {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.changes;
}

bool ScopedHeapLimit::mayHaveFailed(uint64_t seen) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.active > 0 || s.changes != seen;
}

ScopedHeapLimit::EngineWrite::EngineWrite() {
    State &s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    // Once, not for each write: a statement that has not ended by then
    // holds no write back further.
    waitWhileLowered(s, lock, s.loweredAtMs + kEndingWaitMs);
    ++s.writes;
    apply(s);
}

ScopedHeapLimit::EngineWrite::~EngineWrite() {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    --s.writes;
    apply(s);
}
