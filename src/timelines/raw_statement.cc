#include "timelines/raw_statement.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "foundation/tagged_log.h"
#include "foundation/utils_text.h"
#include "foundation/utils_time.h"
#include "timelines/deadline_pattern_match.h"
#include "timelines/writer_priority.h"

namespace {
inline constexpr char kTimelineLogTag[] = "Timeline";
using TimelineLog = TaggedLog<kTimelineLogTag>;

// Cheap in one call: each is linear in its arguments (LIKE and GLOB in the
// text times the pattern, whose length is capped). Left out on purpose,
// among others: printf/format (a width makes a huge value from a tiny
// statement), instr, replace and trim (quadratic), zeroblob, randomblob and
// char (values from nothing), and fts3_tokenizer (hands out and takes
// pointers).
const char *const kAllowedFunctions[] = {
    "avg", "count", "group_concat", "max", "min", "sum", "total",
    "abs", "coalesce", "ifnull", "iif", "nullif", "length", "lower", "upper", "substr", "substring", "typeof",
    "round", "like", "glob", "likely", "unlikely",
    "date", "time", "datetime", "julianday", "strftime", "unixepoch",
    "current_date", "current_time", "current_timestamp",
    "json_extract", "json_type", "json_valid", "json_array_length", "->", "->>",
};

// What the authorizer saw: the first function it refused.
struct AuthorizerState {
    std::string refusedFunction;
};

// Raw statements may read timeline_events and call the allowed functions;
// every other action (writes, other tables, ATTACH, PRAGMA, transactions)
// is refused while they are prepared.
int rawStatementAuthorizer(void *argument, int action, const char *first, const char *second, const char *database,
                           const char *) {
    switch (action) {
        case SQLITE_SELECT:
            return SQLITE_OK;
        case SQLITE_READ:
            // A table of a join that gives no column of its own is read with
            // no database name; nothing but "main" can hold the table, as
            // ATTACH and CREATE are refused.
            return (first != nullptr && sqlite3_stricmp(first, "timeline_events") == 0 &&
                    (database == nullptr || std::strcmp(database, "main") == 0))
                       ? SQLITE_OK
                       : SQLITE_DENY;
        case SQLITE_FUNCTION: {
            if (RawStatement::isAllowedFunction(second)) return SQLITE_OK;
            auto *state = static_cast<AuthorizerState *>(argument);
            if (state->refusedFunction.empty()) state->refusedFunction = second != nullptr ? second : "";
            return SQLITE_DENY;
        }
        default:
            return SQLITE_DENY;
    }
}

// True when the rest of a statement text holds nothing but white space and
// semicolons.
bool onlySeparatorsLeft(const char *tail) {
    for (; tail != nullptr && *tail != '\0'; ++tail) {
        const unsigned char c = static_cast<unsigned char>(*tail);
        if (c != ';' && c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
    }
    return true;
}

// What stops a raw statement before it ends by itself.
enum class Stop { kNone, kTime, kRows, kResultBytes, kMemory, kValueLength, kStatementLength };

struct RawStatementWatch {
    RawQueryLimits limits;
    int64_t deadlineMs = 0;
    int64_t heapAtStart = 0;
    // The value length limit once the program is known.
    uint64_t valueLengthLimit = 0;
    Stop stop = Stop::kNone;
};

// SQLite calls this every kProgressSteps virtual-machine steps; non-zero
// interrupts the statement. Few steps apart, so that the values the steps
// in between can keep (each at most the length limit) stay a small part of
// the memory ceiling.
constexpr int kProgressSteps = 100;

// Deepest expression and most SELECTs of a compound: both only shape how
// long preparing takes, and no reading statement needs many.
constexpr int kExpressionDepthLimit = 100;
constexpr int kCompoundSelectLimit = 16;
// Most arguments of a function: one call reads each of them.
constexpr int kFunctionArgumentLimit = 8;
// Room SQLite's heap keeps, beyond a raw statement's ceiling, for the
// process's other connections while the statement runs: the engine's event
// writes share the statement's connection and wait for it rather than
// allocate, so only a host's own connections use this room.
constexpr int64_t kHeapReserveBytes = 8000000;

// What one cell and one row of the result take in memory beyond their text
// (the object node, the key and value strings and the allocator's share).
constexpr uint64_t kCellOverheadBytes = 160;
constexpr uint64_t kRowOverheadBytes = 64;

bool heapPastCeiling(const RawStatementWatch &watch) {
    return sqlite3_memory_used() - watch.heapAtStart > static_cast<int64_t>(watch.limits.memoryCeilingBytes);
}

int watchRawStatement(void *argument) {
    auto *watch = static_cast<RawStatementWatch *>(argument);
    if (Utils::steadyNowMs() >= watch->deadlineMs) {
        watch->stop = Stop::kTime;
        return 1;
    }
    // Sorters, temporary tables and automatic indexes grow the heap without
    // making any one large value.
    if (heapPastCeiling(*watch)) {
        watch->stop = Stop::kMemory;
        return 1;
    }
    return 0;
}

std::string stopMessage(const RawStatementWatch &watch) {
    const RawQueryLimits &limits = watch.limits;
    switch (watch.stop) {
        case Stop::kTime:
            return "query stopped: it ran longer than its budget of " + std::to_string(limits.timeBudgetMs) + " ms";
        case Stop::kRows:
            return "query stopped: it returned more than " + std::to_string(limits.maxRows) + " rows";
        case Stop::kResultBytes:
            return "query stopped: its result grew past " + std::to_string(limits.maxResultBytes) + " bytes";
        case Stop::kMemory:
            return "query stopped: it needed more than " + std::to_string(limits.memoryCeilingBytes) +
                   " bytes of memory";
        case Stop::kValueLength:
            return "query stopped: a value grew past " + std::to_string(watch.valueLengthLimit) + " bytes";
        case Stop::kStatementLength:
            return "query refused: the statement is longer than " + std::to_string(limits.statementLengthLimit()) +
                   " bytes";
        case Stop::kNone:
            break;
    }
    return std::string();
}

std::string databaseError(sqlite3 *db, int result) {
    const char *message = sqlite3_errmsg(db);
    return std::string(message != nullptr ? message : "") + " [dberror=" + std::to_string(result) + "]";
}

// The backstop of the time budget: one call of a function, or a sort, is
// one step to the progress handler, which cannot stop it; an interrupt from
// this thread stops the statement at its next check. It is sent only while
// armed, and disarming waits for a send under way, so it never reaches a
// statement that is not the caller's.
class InterruptAtDeadline {
public:
    InterruptAtDeadline(sqlite3 *db, uint32_t budgetMs)
        : thread_([this, db, deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(budgetMs)] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!disarmedSignal_.wait_until(lock, deadline, [this] { return disarmed_; })) {
                  sqlite3_interrupt(db);
                  sent_ = true;
              }
          }) {}
    ~InterruptAtDeadline() {
        disarm();
        thread_.join();
    }
    InterruptAtDeadline(const InterruptAtDeadline &) = delete;
    InterruptAtDeadline &operator=(const InterruptAtDeadline &) = delete;

    // True when the interrupt was sent.
    bool disarm() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            disarmed_ = true;
        }
        disarmedSignal_.notify_all();
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }

private:
    std::mutex mutex_;
    std::condition_variable disarmedSignal_;
    bool disarmed_ = false;
    bool sent_ = false;
    std::thread thread_;
};

// Sets a connection limit for the statement and puts the old one back.
class ScopedLimit {
public:
    ScopedLimit(sqlite3 *db, int limit, uint64_t value)
        : db_(db), limit_(limit),
          previous_(sqlite3_limit(db, limit, static_cast<int>(std::min<uint64_t>(std::max<uint64_t>(value, 1),
                                                                                   static_cast<uint64_t>(INT32_MAX))))) {}
    ~ScopedLimit() { sqlite3_limit(db_, limit_, previous_); }
    ScopedLimit(const ScopedLimit &) = delete;
    ScopedLimit &operator=(const ScopedLimit &) = delete;

private:
    sqlite3 *db_;
    int limit_;
    int previous_;
};

// While a raw statement runs, SQLite's heap may grow by the statement's
// ceiling and kHeapReserveBytes, and not further: an allocation past that
// fails and so fails the statement, whatever part of SQLite makes it
// (values, sorters, the parser, the program). The limit is the process's,
// so statements of several connections at once share it: the limit rises
// to cover each and falls back when the last ends. A lower limit the host
// set stays.
class ScopedHeapLimit {
public:
    explicit ScopedHeapLimit(uint64_t ceilingBytes) {
        std::lock_guard<std::mutex> lock(mutex());
        State &state = shared();
        if (state.active++ == 0) {
            state.savedHard = sqlite3_hard_heap_limit64(-1);
            state.savedSoft = sqlite3_soft_heap_limit64(-1);
            state.applied = 0;
        }
        int64_t wanted = sqlite3_memory_used() + static_cast<int64_t>(std::min<uint64_t>(ceilingBytes, uint64_t{1} << 40)) +
                         kHeapReserveBytes;
        wanted = std::max(wanted, state.applied);
        if (state.savedHard > 0) wanted = std::min(wanted, state.savedHard);
        state.applied = wanted;
        sqlite3_hard_heap_limit64(wanted);
    }
    ~ScopedHeapLimit() {
        std::lock_guard<std::mutex> lock(mutex());
        State &state = shared();
        if (--state.active > 0) return;
        // A hard limit also lowers the soft one, so both go back.
        sqlite3_hard_heap_limit64(state.savedHard);
        sqlite3_soft_heap_limit64(state.savedSoft);
    }
    ScopedHeapLimit(const ScopedHeapLimit &) = delete;
    ScopedHeapLimit &operator=(const ScopedHeapLimit &) = delete;

private:
    struct State {
        int active = 0;
        int64_t savedHard = 0;
        int64_t savedSoft = 0;
        int64_t applied = 0;
    };
    static std::mutex &mutex() {
        static std::mutex *instance = new std::mutex;
        return *instance;
    }
    static State &shared() {
        static State *instance = new State;
        return *instance;
    }
};

// Bytes the report takes for a text: compact JSON that is not ASCII-only,
// with each byte that begins no well-formed character written as U+FFFD.
uint64_t reportedBytes(const unsigned char *text, size_t length) {
    uint64_t bytes = 0;
    for (size_t i = 0; i < length;) {
        const unsigned char c = text[i];
        if (c < 0x80) {
            const bool shortEscape = c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t';
            bytes += shortEscape ? 2 : (c < 0x20 ? 6 : 1);
            ++i;
            continue;
        }
        const size_t character = Utils::utf8CharacterLength(text + i, length - i);
        bytes += character == 0 ? 3 : character;
        i += character == 0 ? 1 : character;
    }
    return bytes;
}

// Instructions of the statement's program, told by SQLite's EXPLAIN of it,
// or kMaxProgramSteps when that fails.
uint64_t programSteps(sqlite3 *db, const std::string &sql) {
    const std::string text = "EXPLAIN " + sql;
    sqlite3_stmt *explain = nullptr;
    int result = sqlite3_prepare_v2(db, text.c_str(), static_cast<int>(text.size()), &explain, nullptr);
    uint64_t steps = 0;
    if (result == SQLITE_OK && explain != nullptr) {
        while ((result = sqlite3_step(explain)) == SQLITE_ROW) ++steps;
    }
    sqlite3_finalize(explain);
    return result == SQLITE_DONE ? steps : RawQueryLimits::kMaxProgramSteps;
}

// Reads the prepared statement's rows into records within the limits.
int readRows(sqlite3_stmt *statement, RawStatementWatch &watch, nlohmann::json &records, uint64_t &count) {
    const RawQueryLimits &limits = watch.limits;
    uint64_t resultBytes = 0;
    int result = SQLITE_OK;
    while ((result = sqlite3_step(statement)) == SQLITE_ROW) {
        const int columns = sqlite3_column_count(statement);
        if (columns == 0) {
            TimelineLog::error("no columns passed to callback");
            continue;
        }
        if (count >= limits.maxRows) {
            watch.stop = Stop::kRows;
            break;
        }
        // Counted before the row is built: the objects of a wide row of
        // empty values take far more memory than their text.
        resultBytes += kRowOverheadBytes + static_cast<uint64_t>(columns) * kCellOverheadBytes;
        nlohmann::json record = nlohmann::json::object();
        for (int i = 0; i < columns && resultBytes <= limits.maxResultBytes; ++i) {
            const char *name = sqlite3_column_name(statement, i);
            const unsigned char *value = sqlite3_column_text(statement, i);
            const std::string key = name != nullptr ? name : "";
            // As the report writes them: a control byte takes six.
            resultBytes += reportedBytes(reinterpret_cast<const unsigned char *>(key.data()), key.size());
            if (value != nullptr) {
                resultBytes += reportedBytes(value, static_cast<size_t>(sqlite3_column_bytes(statement, i)));
            }
            if (resultBytes > limits.maxResultBytes) break;
            record[key] = value != nullptr ? reinterpret_cast<const char *>(value) : "";
        }
        if (resultBytes > limits.maxResultBytes) {
            watch.stop = Stop::kResultBytes;
            break;
        }
        records.push_back(std::move(record));
        ++count;
        // Handing out rows takes time and memory too, between the handler's
        // calls.
        if (Utils::steadyNowMs() >= watch.deadlineMs) {
            watch.stop = Stop::kTime;
            break;
        }
        if (heapPastCeiling(watch)) {
            watch.stop = Stop::kMemory;
            break;
        }
    }
    return result;
}

}  // namespace

bool RawStatement::isAllowedFunction(const char *name) {
    if (name == nullptr) return false;
    for (const char *allowed : kAllowedFunctions) {
        if (sqlite3_stricmp(name, allowed) == 0) return true;
    }
    return false;
}

RawStatement::Outcome RawStatement::run(sqlite3 *db, const std::string &sql, const RawQueryLimits &limits,
                                        nlohmann::json &records, uint64_t &count) {
    Outcome outcome;
    RawStatementWatch watch;
    watch.limits = limits;
    watch.valueLengthLimit = limits.valueLengthLimit();
    // Refused before SQLite reads it: preparing is not interrupted, and its
    // time grows with the text.
    if (sql.size() > limits.statementLengthLimit()) {
        watch.stop = Stop::kStatementLength;
        outcome.success = false;
        outcome.errorMessage = stopMessage(watch);
        records = nlohmann::json::array();
        return outcome;
    }
    WriterPriority::instance().waitForWrites();
    sqlite3_mutex *mutex = sqlite3_db_mutex(db);
    sqlite3_mutex_enter(mutex);
    watch.deadlineMs = Utils::steadyNowMs() + static_cast<int64_t>(limits.timeBudgetMs);
    watch.heapAtStart = sqlite3_memory_used();
    AuthorizerState authorizer;
    {
        // SQLite refuses a value past the length limit before allocating it;
        // together with the column limit that bounds what one row holds.
        ScopedLimit length(db, SQLITE_LIMIT_LENGTH, watch.valueLengthLimit);
        ScopedLimit columns(db, SQLITE_LIMIT_COLUMN, RawQueryLimits::kMaxColumns);
        ScopedLimit pattern(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, RawQueryLimits::kMaxPatternBytes);
        // Room for the "EXPLAIN " that counts the program.
        ScopedLimit text(db, SQLITE_LIMIT_SQL_LENGTH, limits.statementLengthLimit() + 16);
        ScopedLimit depth(db, SQLITE_LIMIT_EXPR_DEPTH, kExpressionDepthLimit);
        ScopedLimit compound(db, SQLITE_LIMIT_COMPOUND_SELECT, kCompoundSelectLimit);
        ScopedLimit arguments(db, SQLITE_LIMIT_FUNCTION_ARG, kFunctionArgumentLimit);
        ScopedLimit variables(db, SQLITE_LIMIT_VARIABLE_NUMBER, 1);
        ScopedLimit program(db, SQLITE_LIMIT_VDBE_OP, RawQueryLimits::kMaxProgramSteps);
        const bool matching = DeadlinePatternMatch::install(db);
        sqlite3_exec(db, "PRAGMA query_only = ON;", nullptr, nullptr, nullptr);
        sqlite3_set_authorizer(db, rawStatementAuthorizer, &authorizer);
        sqlite3_progress_handler(db, kProgressSteps, watchRawStatement, &watch);
        sqlite3_stmt *statement = nullptr;
        const char *tail = nullptr;
        int result = SQLITE_OK;
        bool given = false;
        bool reading = false;
        {
            DeadlinePatternMatch::Deadline matchDeadline(watch.deadlineMs);
            ScopedHeapLimit heap(limits.memoryCeilingBytes);
            InterruptAtDeadline alarm(db, limits.timeBudgetMs);
            result = matching ? sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &statement, &tail)
                              : SQLITE_ERROR;
            given = statement != nullptr;
            reading = given && sqlite3_stmt_readonly(statement);
            if (result == SQLITE_OK && given && reading && onlySeparatorsLeft(tail)) {
                // The longest run between two of SQLite's checks is about
                // the program once over values of at most this length.
                watch.valueLengthLimit = limits.valueLengthLimit(programSteps(db, sql));
                sqlite3_limit(db, SQLITE_LIMIT_LENGTH, static_cast<int>(watch.valueLengthLimit));
                result = readRows(statement, watch, records, count);
            }
            // Finalized within the heap limit: it frees, and a statement
            // stopped midway may still hold a sorter.
            sqlite3_finalize(statement);
            statement = nullptr;
            if (alarm.disarm() && watch.stop == Stop::kNone) watch.stop = Stop::kTime;
            if (matchDeadline.passed() && watch.stop == Stop::kNone) watch.stop = Stop::kTime;
        }
        if (result == SQLITE_TOOBIG && watch.stop == Stop::kNone) watch.stop = Stop::kValueLength;
        if (result == SQLITE_NOMEM && watch.stop == Stop::kNone) watch.stop = Stop::kMemory;
        if (watch.stop != Stop::kNone) {
            outcome.success = false;
            outcome.errorMessage = stopMessage(watch);
        } else if (!matching) {
            outcome.success = false;
            outcome.errorMessage = "cannot prepare LIKE and GLOB for the query";
        } else if (!authorizer.refusedFunction.empty()) {
            outcome.success = false;
            outcome.errorMessage = "function '" + authorizer.refusedFunction + "' is not allowed";
        } else if (result != SQLITE_OK && result != SQLITE_DONE) {
            outcome.success = false;
            outcome.errorMessage = databaseError(db, result);
        } else if (!given) {
            outcome.success = false;
            outcome.errorMessage = "no statement given";
        } else if (!onlySeparatorsLeft(tail)) {
            outcome.success = false;
            outcome.errorMessage = "only one statement is allowed";
        } else if (!reading) {
            outcome.success = false;
            outcome.errorMessage = "only reading statements are allowed";
        }
        sqlite3_progress_handler(db, 0, nullptr, nullptr);
        sqlite3_set_authorizer(db, nullptr, nullptr);
        sqlite3_exec(db, "PRAGMA query_only = OFF;", nullptr, nullptr, nullptr);
    }
    sqlite3_mutex_leave(mutex);
    if (!outcome.success) records = nlohmann::json::array();
    return outcome;
}
