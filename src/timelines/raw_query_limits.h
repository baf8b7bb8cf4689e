#pragma once

#include <cstdint>

// Bounds on a caller's raw timeline statement. The statement runs on the
// engine's one database connection, which every event write of every group
// also needs, so it must give the connection back soon, whatever it asks
// for; and its result is built in memory, so that must stay small too.
// A statement that passes a bound is stopped and the query fails with an
// error saying which bound it passed.
struct RawQueryLimits {
    // Longest a statement may run, and so the longest an event write waits
    // behind it (plus one step of the statement).
    uint32_t timeBudgetMs = 1000;
    // Most rows a result may hold.
    uint64_t maxRows = 10000;
    // Most bytes of column names and values a result may hold.
    uint64_t maxResultBytes = 8000000;
    // Largest text or blob the statement may make, and most the database's
    // heap may grow while it runs.
    uint64_t memoryCeilingBytes = 32000000;
};
