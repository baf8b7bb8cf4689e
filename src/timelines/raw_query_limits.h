#pragma once

#include <algorithm>
#include <cstdint>

// Bounds on a caller's raw timeline statement. The statement runs on the
// engine's one database connection, which every event write of every group
// also needs, so it must give the connection back soon, whatever it asks
// for; and its result is built in memory, so that must stay small too.
// A statement that passes a bound is stopped and the query fails with an
// error saying which bound it passed.
struct RawQueryLimits {
    // Most columns a statement's result (or a GROUP BY, ORDER BY) may have.
    static constexpr uint32_t kMaxColumns = 64;
    // Longest value whatever the ceiling: one call of LIKE costs the text's
    // length times the pattern's, and must stay well within a budget.
    static constexpr uint64_t kMaxValueBytes = 1000000;

    // Longest a statement may run, and so the longest an event write waits
    // behind it.
    uint32_t timeBudgetMs = 1000;
    // Most rows a result may hold.
    uint64_t maxRows = 10000;
    // Most bytes a result may take: column names and values, and a share
    // for every row and cell, so that a wide row of empty values counts
    // what it costs.
    uint64_t maxResultBytes = 8000000;
    // Most SQLite's heap may grow while the statement runs. One value may
    // take a kMaxColumns-th of it, so that a whole row of them fits.
    uint64_t memoryCeilingBytes = 32000000;

    // Largest text or blob the statement may make or read.
    uint64_t valueLengthLimit() const {
        return std::clamp<uint64_t>(memoryCeilingBytes / kMaxColumns, 1, kMaxValueBytes);
    }
};
