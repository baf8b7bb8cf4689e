#pragma once

#include <cstdint>

// Where SQLite's allocator is not the accounts' (SqliteMemoryAccount), a raw
// statement's bound is SQLite's process-wide hard heap limit instead: while a
// raw statement runs, SQLite's heap may grow by the statement's ceiling and
// kReserveBytes, and not further, so an allocation past that fails the
// statement, whatever part of SQLite makes it. Statements of several threads
// at once share it: the limit rises to cover each and falls back when the
// last ends. A lower limit the host set stays, and one the host sets while
// statements run is the one given back when they end.
//
// The limit is the process's, so the engine's own work meets it too: an
// event write, the start-up rebuild or grooming's deletion that failed for
// want of memory asks mayHaveFailed whether a statement's limit may have
// caused it, and is then made again within an EngineWrite.
class ScopedHeapLimit {
public:
    // Room SQLite's heap keeps, beyond a statement's ceiling, for the
    // process's other connections while the statement runs.
    static constexpr int64_t kReserveBytes = 8000000;

    // Raises the limit for a statement of that ceiling. While another
    // statement's limit is lowered (lower()), waits for it to rise again,
    // until waitUntilMs at most (Utils::steadyNowMs() terms).
    ScopedHeapLimit(uint64_t ceilingBytes, int64_t waitUntilMs);
    ~ScopedHeapLimit();
    ScopedHeapLimit(const ScopedHeapLimit &) = delete;
    ScopedHeapLimit &operator=(const ScopedHeapLimit &) = delete;

    // The statement's deadline has passed, or a stop came: the limit falls
    // so low that every SQLite allocation of the process fails, the
    // statement's next one included, even where SQLite looks at nothing else
    // (preparing), and what anyone frees meanwhile makes no room for it. It
    // rises again when the statement's thread has ended. Any thread may call
    // it while the object lives.
    void lower();

    // Counts each change of the limit.
    static uint64_t changes();
    // For an engine write that failed with SQLITE_NOMEM, having read
    // changes() before it began: true when a statement's limit may have
    // caused the failure (one is in force, or the limit changed since).
    static bool mayHaveFailed(uint64_t seen);

    // While one lives, the limit is the host's own again, lowered or not:
    // the engine's work that a statement's limit failed is made again within
    // it. It first waits for the statements whose limit is lowered to end,
    // until kEndingWaitMs after the limit fell at most, so that it lets none
    // of them run on; for the time it lives, a statement is bounded by its
    // deadline and its progress checks only, and once it ends, a statement
    // that took more than its room fails its next allocation.
    static constexpr int64_t kEndingWaitMs = 2000;
    class EngineWrite {
    public:
        EngineWrite();
        ~EngineWrite();
        EngineWrite(const EngineWrite &) = delete;
        EngineWrite &operator=(const EngineWrite &) = delete;
    };

private:
    bool lowered_ = false;
};
