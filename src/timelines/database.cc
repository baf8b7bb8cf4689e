/*
 * Runs SQL on a caller's SQLite connection and turns the outcome into a bool plus an optional
 * error text. Ready-made SQL goes through exec, and execForSingleValue is exec with a callback
 * that stops at the first row. The key/value calls check the connection and the table name, hold
 * the connection's mutex, then prepare, bind and step one statement. They keep the mutex until any
 * error is read, because the message belongs to the connection, not to the statement.
 */
#include "timelines/database.h"

#include <sqlite3.h>

#include <cstdlib>

#include "foundation/i_logger.h"

namespace Database {
namespace {

const char *const kTag = "Database";

// A null message leaves only the suffix; "no statement" with SQLITE_MISUSE (21) becomes "no
// statement [dberror=21]".
void setError(std::string *errorText, const char *message, int code) {
    if (errorText == nullptr) return;
    *errorText = message != nullptr ? message : "";
    *errorText += " [dberror=" + std::to_string(code) + "]";
}

// True means rejected, so callers can chain the checks with || and return false on the first that
// fires.
bool rejectNullConnection(sqlite3 *db, std::string *errorText) {
    if (db != nullptr) return false;
    if (ILogger *log = processLog()) log->error(kTag, "no database connection");
    setError(errorText, "no database connection", SQLITE_MISUSE);
    return true;
}

// Table names cannot be bound, so only plain identifiers are accepted; they
// come from the engine's own code, never from outside.
bool isPlainIdentifier(const std::string &name) {
    if (name.empty()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        const bool digit = c >= '0' && c <= '9';
        // A digit may not come first: "a1" passes, "1a" does not. A double quote fails too, so a
        // name cannot end the quoted identifier it is spliced into.
        if (!letter && !(digit && i > 0)) return false;
    }
    return true;
}

bool rejectTableName(const std::string &table, std::string *errorText) {
    if (isPlainIdentifier(table)) return false;
    if (ILogger *log = processLog()) log->error(kTag, "invalid table name '%s'", table.c_str());
    setError(errorText, "invalid table name", SQLITE_MISUSE);
    return true;
}

// Owns a prepared statement for the length of one helper call.
class Statement {
public:
    Statement(sqlite3 *db, const std::string &sql) {
        result_ = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size() + 1), &stmt_, nullptr);
    }
    // Also runs after a failed prepare, when stmt_ is null and finalizing does nothing.
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    bool prepared() const { return result_ == SQLITE_OK && stmt_ != nullptr; }
    sqlite3_stmt *get() const { return stmt_; }

    bool bindText(int index, const std::string &text) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so text need not outlive the call; the
        // explicit size keeps embedded NULs.
        result_ = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        return result_ == SQLITE_OK;
    }

private:
    sqlite3_stmt *stmt_ = nullptr;
    int result_ = SQLITE_OK;
};

// Reads the connection's latest error, so call it before any other call on that connection and
// while it is held.
void setDbError(sqlite3 *db, std::string *errorText) {
    if (errorText != nullptr) *errorText = Database::errorText(db, sqlite3_errcode(db));
}

int readFirstColumnAsNumber(void *argument, int columnCount, char **values, char ** /*columnNames*/) {
    auto *out = static_cast<uint64_t *>(argument);
    *out = (columnCount > 0 && values[0] != nullptr) ? std::strtoull(values[0], nullptr, 10) : 0;
    // Non-zero stops after the first row; sqlite3_exec then returns SQLITE_ABORT, which exec
    // counts as success.
    return 1;
}

}  // namespace

HeldConnection::HeldConnection(sqlite3 *db) : mutex_(db != nullptr ? sqlite3_db_mutex(db) : nullptr) {
    if (mutex_ != nullptr) sqlite3_mutex_enter(mutex_);
}

HeldConnection::~HeldConnection() {
    if (mutex_ != nullptr) sqlite3_mutex_leave(mutex_);
}

std::string errorText(sqlite3 *db, int result) {
    std::string text;
    setError(&text, sqlite3_errmsg(db), result);
    return text;
}

bool exec(sqlite3 *db, RowCallback callback, void *callbackArgument, const char *sql, std::string *errorText) {
    if (rejectNullConnection(db, errorText)) return false;
    if (sql == nullptr) {
        setError(errorText, "no statement", SQLITE_MISUSE);
        return false;
    }
    char *message = nullptr;
    const int result = sqlite3_exec(db, sql, callback, callbackArgument, &message);
    // SQLITE_ABORT is what a callback's early stop yields.
    const bool ok = result == SQLITE_OK || result == SQLITE_ABORT;
    if (ok) {
        if (message != nullptr && errorText != nullptr) *errorText = message;
    } else {
        setError(errorText, message, result);
    }
    sqlite3_free(message);
    return ok;
}

bool getKeyValue(sqlite3 *db, const std::string &table, const std::string &key, std::string &value,
                 std::string *errorText) {
    if (rejectNullConnection(db, errorText) || rejectTableName(table, errorText)) return false;
    // Declared before the statement, so it is destroyed after it: the statement is finalized with
    // the mutex still held.
    const HeldConnection held(db);
    Statement statement(db, "SELECT key_value FROM \"" + table + "\" WHERE key_name = ?1;");
    if (!statement.prepared() || !statement.bindText(1, key)) {
        setDbError(db, errorText);
        return false;
    }
    const int step = sqlite3_step(statement.get());
    if (step == SQLITE_DONE) return true;
    if (step != SQLITE_ROW) {
        setDbError(db, errorText);
        return false;
    }
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(statement.get(), 0));
    // Asked for after the text, so that it counts the bytes of the UTF-8 form just fetched.
    const int length = sqlite3_column_bytes(statement.get(), 0);
    value.assign(text != nullptr ? text : "", text != nullptr ? static_cast<size_t>(length) : 0);
    return true;
}

bool execForSingleValue(sqlite3 *db, const char *sql, uint64_t &value) {
    // Cleared first because the callback does not run when there is no row or the statement fails.
    value = 0;
    return exec(db, readFirstColumnAsNumber, &value, sql, nullptr);
}

bool setKeyValue(sqlite3 *db, const std::string &table, const std::string &key, const std::string &value,
                 std::string *errorText) {
    if (rejectNullConnection(db, errorText) || rejectTableName(table, errorText)) return false;
    const HeldConnection held(db);
    // Replacing relies on key_name being unique in the table; without that constraint a second row
    // would be added.
    Statement statement(db, "INSERT OR REPLACE INTO \"" + table + "\" (key_name, key_value) VALUES (?1, ?2);");
    if (!statement.prepared() || !statement.bindText(1, key) || !statement.bindText(2, value)) {
        setDbError(db, errorText);
        return false;
    }
    if (sqlite3_step(statement.get()) != SQLITE_DONE) {
        setDbError(db, errorText);
        return false;
    }
    return true;
}

}  // namespace Database
