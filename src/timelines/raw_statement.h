#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "timelines/raw_query_limits.h"

struct sqlite3;

// A caller's raw timeline statement, run read-only and within its bounds on
// the shared connection. The connection's own mutex is held throughout, so
// no statement of another thread runs in between and the read-only switch,
// the authorizer and the lowered limits cover exactly this statement. Its
// memory bound is SQLite's hard heap limit, which is the process's: while
// the statement runs, the process's other connections share a small reserve
// (see RawQueryLimits and the README's limits table).
//
// Before it takes the connection the statement lets every event write that
// is waiting go first (WriterPriority), so a write waits for at most the one
// statement holding the connection, however many are queued.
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
    static Outcome run(sqlite3 *db, const std::string &sql, const RawQueryLimits &limits, nlohmann::json &records,
                       uint64_t &count);
};
