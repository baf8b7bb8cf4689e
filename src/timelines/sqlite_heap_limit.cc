#include "timelines/sqlite_heap_limit.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "foundation/utils_time.h"

namespace {

struct State {
    std::mutex mutex;
    // Signalled when no statement's limit is lowered any more.
    std::condition_variable raised;
    // Statements holding the limit, and how many of them lowered it.
    int active = 0;
    int lowered = 0;
    // Engine writes made again under the host's own limit.
    int writes = 0;
    // The host's limits, given back when the last statement ends.
    int64_t savedHard = 0;
    int64_t savedSoft = 0;
    // The limit that covers every active statement, and the one a lowering
    // statement set.
    int64_t wide = 0;
    int64_t floor = 0;
    uint64_t changes = 0;
};

// Never destroyed: a statement's thread may end after static destruction.
State &state() {
    static State *instance = new State;
    return *instance;
}

// A host's limit caps ours; 0 is none.
int64_t underHostLimit(const State &s, int64_t limit) { return s.savedHard > 0 ? std::min(limit, s.savedHard) : limit; }

// Puts in the limit the active statements call for. Under the mutex.
void apply(State &s) {
    ++s.changes;
    if (s.active == 0) return;
    sqlite3_hard_heap_limit64(s.writes > 0 ? s.savedHard : s.lowered > 0 ? s.floor : s.wide);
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
        s.wide = 0;
    }
    const int64_t wanted = sqlite3_memory_used() +
                           static_cast<int64_t>(std::min<uint64_t>(ceilingBytes, uint64_t{1} << 40)) + kReserveBytes;
    s.wide = underHostLimit(s, std::max(s.wide, wanted));
    apply(s);
}

ScopedHeapLimit::~ScopedHeapLimit() {
    State &s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (lowered_) --s.lowered;
        if (--s.active == 0) {
            // A hard limit also lowers the soft one, so both go back.
            ++s.changes;
            sqlite3_hard_heap_limit64(s.savedHard);
            sqlite3_soft_heap_limit64(s.savedSoft);
        } else {
            apply(s);
        }
    }
    s.raised.notify_all();
}

void ScopedHeapLimit::lower() {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const int64_t used = std::max<int64_t>(sqlite3_memory_used(), 1);
    if (!lowered_) {
        lowered_ = true;
        s.floor = s.lowered++ == 0 ? used : std::min(s.floor, used);
    } else {
        // Other threads may have freed memory since, which the statement
        // could take.
        s.floor = std::min(s.floor, used);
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
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.writes;
    apply(s);
}

ScopedHeapLimit::EngineWrite::~EngineWrite() {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    --s.writes;
    apply(s);
}
