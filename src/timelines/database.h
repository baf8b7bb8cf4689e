#pragma once

#include <cstdint>
#include <string>

struct sqlite3;
struct sqlite3_mutex;

// Helpers over the engine's SQLite connection: a general statement runner and
// the key/value and single-number queries built on it. They hold no state; the
// connection belongs to the caller, who opens it with SQLITE_OPEN_FULLMUTEX so
// that the helpers may be used from several threads at once.
//
// A null connection (never opened, closed, or failed to open) is a normal
// case: every helper logs it and returns false.
//
// Error texts: the database's message followed by " [dberror=%d]" with the
// SQLite result code.
namespace Database {

// Called for every row; return non-zero to stop the statement early (which
// still counts as success).
using RowCallback = int (*)(void *argument, int columnCount, char **values, char **columnNames);

// Runs one or more SQL statements written by the engine itself; never pass
// text that holds outside input. On success a message the database returns
// (e.g. for a stopped statement) is copied into errorText when given.
bool exec(sqlite3 *db, RowCallback callback, void *callbackArgument, const char *sql, std::string *errorText);

// Reads key_value of key from the key/value table. A missing key leaves value
// as it was and returns true; a NULL value reads as empty text.
bool getKeyValue(sqlite3 *db, const std::string &table, const std::string &key, std::string &value,
                 std::string *errorText);

// Runs sql and reads the first column of its first row as an unsigned decimal
// number; no row or NULL gives 0.
bool execForSingleValue(sqlite3 *db, const char *sql, uint64_t &value);

// Holds the connection's own mutex for a scope; nothing for a null
// connection. A thread whose call failed reads the message while it holds
// it: another thread's statement on the connection in between would put its
// own message (or "not an error") in place of this one's. A transaction
// held so takes in no other thread's statements.
class HeldConnection {
public:
    explicit HeldConnection(sqlite3 *db);
    ~HeldConnection();
    HeldConnection(const HeldConnection &) = delete;
    HeldConnection &operator=(const HeldConnection &) = delete;

private:
    sqlite3_mutex *mutex_;
};

// The connection's last message and `result`, as the error texts above say;
// read while the connection is held (HeldConnection).
std::string errorText(sqlite3 *db, int result);

// Inserts or replaces the row of key. Key and value may hold any text,
// quotes included; they are bound, never spliced into the statement.
bool setKeyValue(sqlite3 *db, const std::string &table, const std::string &key, const std::string &value,
                 std::string *errorText);

}  // namespace Database
