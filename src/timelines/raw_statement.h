#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "timelines/raw_query_limits.h"

class QueryStop;
struct sqlite3;

// A caller's raw timeline statement, run read-only and within its bounds.
// It runs on a connection and a thread of its own, never on the engine's
// connection, so an event write waits for it only where SQLite's locking
// makes a writer wait for a reader: while the statement steps, which its
// budget ends. The caller is answered within the budget and a small
// margin whatever SQLite is doing; a statement SQLite cannot stop at once
// (one still being prepared) ends on its thread at its next allocation,
// which SqliteMemoryAccount refuses past the deadline or the ceiling, and
// until it has, a new statement waits for it within its own budget and is
// then refused.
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

    // The database a connection has open, as a second connection opens it:
    // its file (or shared in-memory name) and its VFS; an empty file for a
    // database private to its one connection. databaseName takes the
    // connection's mutex, which the engine's long work (VACUUM, a rebuild)
    // holds: it is read once, when the database opens, and never on a
    // statement's way.
    struct DatabaseName {
        std::string file;
        std::string vfs;
    };
    static DatabaseName databaseName(sqlite3 *db);

    // Appends one object per row to records (column name to text, NULL as
    // empty text) and counts them; on failure records is emptied. The
    // statement opens its own connection to the database (one private to a
    // connection is refused). Once stop is stopped, or when it stops while
    // the statement waits or runs, the caller is answered at once with
    // QueryStop::kAnswer and the statement's thread ends on its own.
    static Outcome run(const DatabaseName &database, const std::string &sql, const RawQueryLimits &limits,
                       nlohmann::json &records, uint64_t &count, QueryStop *stop = nullptr);

    // Returns once no statement answered without its result (at its
    // deadline or at a stop) is still ending, or false after timeoutMs.
    static bool waitUntilNoneEnding(uint32_t timeoutMs);
};
