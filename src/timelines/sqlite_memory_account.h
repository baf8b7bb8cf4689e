#pragma once

#include <atomic>
#include <cstdint>

// Counts, and refuses past a ceiling or a deadline, the SQLite allocations
// of one thread. SQLite cannot be stopped from its parser, planner or code
// generator: it checks neither its interrupt nor its progress handler
// there, and some statements make it copy a parse tree a number of times
// that grows with each level of nesting. It does allocate all the while, and
// it handles a failed allocation anywhere: so a statement's thread that
// fails every allocation past its ceiling or its deadline stops SQLite in
// whatever phase it is in.
//
// The account sits in SQLite's allocator, which the library wraps once, at
// load, before SQLite initialises; threads without an account allocate as
// before. When SQLite was initialised before the library was loaded (by a
// host that uses it too), the wrapper cannot be put in; a host may also put
// in an allocator of its own later, after sqlite3_shutdown. Then
// installed() is false and an account only counts nothing: callers fall
// back to SQLite's process-wide heap limit (ScopedHeapLimit).
class SqliteMemoryAccount {
public:
    enum class Refusal { kNone, kMemory, kTime };

    // True when SQLite's allocations pass through the accounts now: asked
    // for each statement, at the cost of one allocation; false too when
    // that allocation is refused.
    static bool installed();

    // Puts the account on the calling thread until it is destroyed, on the
    // same thread. Deadline in Utils::steadyNowMs() terms.
    SqliteMemoryAccount(uint64_t ceilingBytes, int64_t deadlineMs);
    ~SqliteMemoryAccount();
    SqliteMemoryAccount(const SqliteMemoryAccount &) = delete;
    SqliteMemoryAccount &operator=(const SqliteMemoryAccount &) = delete;

    // Bytes the thread's SQLite allocations hold now, less what it freed of
    // others'.
    int64_t usedBytes() const { return used_; }
    // Why an allocation was first refused; every later one is refused too.
    Refusal refusal() const { return refusal_; }

    // The allocator's hooks: whether an allocation growing the thread's
    // SQLite memory by bytes may go ahead, and what it made or freed.
    bool allow(int64_t bytes);
    void add(int64_t bytes) { used_ += bytes; }

    // Brings the deadline to now: every later allocation is refused as past
    // it. Any thread may call it while the account lives.
    void endNow();

private:
    int64_t ceiling_;
    std::atomic<int64_t> deadlineMs_;
    int64_t used_ = 0;
    Refusal refusal_ = Refusal::kNone;
    SqliteMemoryAccount *previous_;
};
