#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "timelines/raw_query_limits.h"

struct sqlite3;

// A caller's raw timeline statement, run read-only and within its bounds.
// It runs on a connection and a thread of its own, never on the engine's
// connection, so an event write waits for it only where SQLite's locking
// makes a writer wait for a reader: while the statement steps, which its
// budget ends. The caller is answered within the budget and a small
// margin whatever SQLite is doing; a statement SQLite cannot stop at once
// (one still being prepared) ends on its thread at its next allocation,
// which SqliteMemoryAccount refuses past the deadline or the ceiling, and
// until it has, new statements are refused.
class RawStatement {
public:
    struct Outcome {
        bool success = true;
        std::string errorMessage;
    };

    // Names of the functions a raw statement may call: cheap scalar and
    // aggregate functions whose cost in one call stays linear in the length
    // of their arguments, which the lowered length limit keeps small.
    static bool isAllowedFunction(const char *name);

    // Appends one object per row to records (column name to text, NULL as
    // empty text) and counts them; on failure records is emptied.
    // db is the engine's connection, which names the database; the
    // statement opens its own connection to it (a database private to one
    // connection is refused).
    static Outcome run(sqlite3 *db, const std::string &sql, const RawQueryLimits &limits, nlohmann::json &records,
                       uint64_t &count);

    // Returns once no statement answered at its deadline is still ending, or
    // false after timeoutMs.
    static bool waitUntilNoneEnding(uint32_t timeoutMs);
};
