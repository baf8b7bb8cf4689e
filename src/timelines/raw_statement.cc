#include "timelines/raw_statement.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/tagged_log.h"
#include "foundation/utils_text.h"
#include "foundation/utils_time.h"
#include "platform/platform.h"
#include "platform/thread_start.h"
#include "timelines/database.h"
#include "timelines/deadline_pattern_match.h"
#include "timelines/query_stop.h"
#include "timelines/sqlite_heap_limit.h"
#include "timelines/sqlite_memory_account.h"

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
enum class Stop { kNone, kTime, kRows, kResultBytes, kMemory, kValueLength, kStatementLength, kEnding };

struct RawStatementWatch {
    RawQueryLimits limits;
    int64_t deadlineMs = 0;
    // SQLite's heap when the statement began, for the fallback without an
    // account.
    int64_t heapAtStart = 0;
    const SqliteMemoryAccount *account = nullptr;
    // The value length limit once the program is known.
    uint64_t valueLengthLimit = 0;
    Stop stop = Stop::kNone;
    // The first function the authorizer refused.
    std::string refusedFunction;
    // Whether the statement was cut short (RawRun::cut), and when its
    // current wait for another connection's lock began.
    const std::atomic<bool> *cut = nullptr;
    int64_t lockWaitStartedMs = 0;
};

// Raw statements may read timeline_events and call the allowed functions;
// every other action (writes, other tables, ATTACH, PRAGMA, transactions)
// is refused while they are prepared. SQLite asks for every table, column,
// function and SELECT it resolves, each copy of a CTE and each planned
// subquery included, so the deadline is looked at here too: preparing has
// no other check.
int rawStatementAuthorizer(void *argument, int action, const char *first, const char *second, const char *database,
                           const char *) {
    auto *watch = static_cast<RawStatementWatch *>(argument);
    if (Utils::steadyNowMs() >= watch->deadlineMs) {
        if (watch->stop == Stop::kNone) watch->stop = Stop::kTime;
        return SQLITE_DENY;
    }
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
            if (watch->refusedFunction.empty()) watch->refusedFunction = second != nullptr ? second : "";
            return SQLITE_DENY;
        }
        default:
            return SQLITE_DENY;
    }
}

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
// How long past its budget the caller waits for a statement it interrupted
// before answering without it.
constexpr int64_t kAnswerMarginMs = 100;

// What one cell and one row of the result take in memory beyond their text
// (the object node, the key and value strings and the allocator's share).
constexpr uint64_t kCellOverheadBytes = 160;
constexpr uint64_t kRowOverheadBytes = 64;

bool heapPastCeiling(const RawStatementWatch &watch) {
    const int64_t used =
        watch.account != nullptr ? watch.account->usedBytes() : sqlite3_memory_used() - watch.heapAtStart;
    return used > static_cast<int64_t>(watch.limits.memoryCeilingBytes);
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

// How long one sleep of a wait for another connection's lock lasts at
// most: a cut statement ends its wait within about that.
constexpr int64_t kLockWaitStepMs = 5;

// SQLite's busy handler: a statement's wait for a lock another connection
// holds (an event write, a host's transaction), as SQLite's busy timeout of
// the statement's budget waits, but in short sleeps that each look at the
// cut: once the statement is cut short (its deadline, a stop) it waits no
// more. SQLite's own timeout cannot be ended from outside, and a cut
// statement waiting in it would keep its thread and, without an account,
// the lowered heap limit that fails every SQLite allocation of the process.
// Non-zero tries the lock again; `tries` is 0 at the first call of each
// wait.
int waitForLock(void *argument, int tries) {
    auto *watch = static_cast<RawStatementWatch *>(argument);
    const int64_t now = Utils::steadyNowMs();
    if (tries == 0) watch->lockWaitStartedMs = now;
    const int64_t left = watch->lockWaitStartedMs + static_cast<int64_t>(watch->limits.timeBudgetMs) - now;
    if (!watch->cut->load() && left > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, kLockWaitStepMs)));
    }
    if (watch->cut->load()) {
        // Cut at its deadline or a stop: answered as one stopped there.
        if (watch->stop == Stop::kNone) watch->stop = Stop::kTime;
        return 0;
    }
    return left > 0 ? 1 : 0;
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
        case Stop::kEnding:
            return "query refused: an earlier query that ran past its budget is still ending";
        case Stop::kNone:
            break;
    }
    return std::string();
}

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

// One statement, shared by the caller and the thread that runs it.
struct RawRun {
    std::string sql;
    RawQueryLimits limits;
    RawStatement::DatabaseName database;
    int64_t deadlineMs = 0;

    std::mutex mutex;
    std::condition_variable ended;
    // Under mutex: the statement's connection while it is open, for the
    // caller's interrupt; its account while it lives, for a stop's, or the
    // heap limit it holds without one, for the caller to lower at the
    // deadline or a stop; whether the thread is done, with its results;
    // whether the caller answered without waiting for them; and whether a
    // stop came.
    sqlite3 *connection = nullptr;
    SqliteMemoryAccount *account = nullptr;
    ScopedHeapLimit *heap = nullptr;
    bool done = false;
    bool abandoned = false;
    bool stopped = false;
    // Cut short (at the deadline or a stop): what the thread puts in place
    // later (its limit, its connection) is cut short as it comes. Written
    // under mutex; read without it by the statement's wait for a lock.
    std::atomic<bool> cut{false};
    RawStatement::Outcome outcome;
    nlohmann::json records = nlohmann::json::array();
    uint64_t count = 0;

    // With mutex held: ends what the statement does now, whatever its phase.
    // An interrupt stops it while it steps, and an account that refuses every
    // further allocation, or the heap limit lowered, while SQLite prepares it;
    // a wait for another connection's lock ends at its next look at `cut`.
    void cutShort() {
        cut = true;
        if (connection != nullptr) sqlite3_interrupt(connection);
        if (account != nullptr) account->endNow();
        if (heap != nullptr) heap->lower();
    }
};

// Statements whose callers were answered without them (at their deadline,
// or at a stop) and whose threads have not yet ended: while one is, a new
// statement waits for it within its own budget and is then refused, so what
// SQLite cannot stop at once holds one thread, not one per query. Never
// destroyed: such a thread may end after the process's statics are gone.
struct Ending {
    std::mutex mutex;
    std::condition_variable none;
    int threads = 0;
    // How the statements that ended meanwhile ended, for the next caller's
    // log line: such a thread writes none itself, as it may end after the
    // logger is gone.
    std::vector<std::string> endings;
};

Ending &ending() {
    static Ending *instance = new Ending;
    return *instance;
}

// Logs how the statements answered without them ended, on a caller's thread.
void logEndings() {
    std::vector<std::string> endings;
    {
        Ending &state = ending();
        std::lock_guard<std::mutex> lock(state.mutex);
        endings.swap(state.endings);
    }
    for (const std::string &end : endings) {
        TimelineLog::info("a raw query answered without its result has ended (%s)", end.c_str());
    }
}

RawStatement::Outcome failed(std::string message) {
    RawStatement::Outcome outcome;
    outcome.success = false;
    outcome.errorMessage = std::move(message);
    return outcome;
}

// The answer the caller gives itself, without the statement's watch.
RawStatement::Outcome stoppedBy(Stop stop, const RawQueryLimits &limits) {
    RawStatementWatch watch;
    watch.limits = limits;
    watch.stop = stop;
    return failed(stopMessage(watch));
}

// An allocation the account refused stopped the statement, whatever SQLite
// made of the failure; without an account, so did one that failed past the
// deadline, when the heap limit was lowered for it.
void noteRefusedAllocation(RawStatementWatch &watch, int result) {
    if (watch.stop != Stop::kNone) return;
    if (watch.account == nullptr) {
        if (result == SQLITE_NOMEM && Utils::steadyNowMs() >= watch.deadlineMs) watch.stop = Stop::kTime;
        return;
    }
    if (watch.account->refusal() == SqliteMemoryAccount::Refusal::kTime) watch.stop = Stop::kTime;
    if (watch.account->refusal() == SqliteMemoryAccount::Refusal::kMemory) watch.stop = Stop::kMemory;
}

// Prepares and runs the statement on its own connection, within its bounds.
RawStatement::Outcome runOn(sqlite3 *db, RawRun &run, RawStatementWatch &watch, nlohmann::json &records,
                            uint64_t &count) {
    const RawQueryLimits &limits = run.limits;
    // SQLite refuses a value past the length limit before allocating it;
    // together with the column limit that bounds what one row holds.
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, static_cast<int>(watch.valueLengthLimit));
    sqlite3_limit(db, SQLITE_LIMIT_COLUMN, static_cast<int>(RawQueryLimits::kMaxColumns));
    sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, static_cast<int>(RawQueryLimits::kMaxPatternBytes));
    // Room for the "EXPLAIN " that counts the program.
    sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, static_cast<int>(limits.statementLengthLimit() + 16));
    sqlite3_limit(db, SQLITE_LIMIT_EXPR_DEPTH, kExpressionDepthLimit);
    sqlite3_limit(db, SQLITE_LIMIT_COMPOUND_SELECT, kCompoundSelectLimit);
    sqlite3_limit(db, SQLITE_LIMIT_FUNCTION_ARG, kFunctionArgumentLimit);
    sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, 1);
    sqlite3_limit(db, SQLITE_LIMIT_VDBE_OP, static_cast<int>(RawQueryLimits::kMaxProgramSteps));
    // An event write holds the database for a moment; the statement waits
    // for it within its budget, and no longer once it is cut short.
    sqlite3_busy_handler(db, waitForLock, &watch);
    if (!DeadlinePatternMatch::install(db)) return failed("cannot prepare LIKE and GLOB for the query");
    sqlite3_set_authorizer(db, rawStatementAuthorizer, &watch);
    sqlite3_progress_handler(db, kProgressSteps, watchRawStatement, &watch);

    const std::string &sql = run.sql;
    sqlite3_stmt *prepared = nullptr;
    const char *tail = nullptr;
    DeadlinePatternMatch::Deadline matchDeadline(watch.deadlineMs);
    int result = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &prepared, &tail);
    // Finalized however this ends, an exception while rows are read included.
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt *)> statement(prepared, sqlite3_finalize);
    const bool given = statement != nullptr;
    const bool reading = given && sqlite3_stmt_readonly(statement.get());
    if (result == SQLITE_OK && given && reading && onlySeparatorsLeft(tail)) {
        // The longest run between two of SQLite's checks is about the
        // program once over values of at most this length.
        watch.valueLengthLimit = limits.valueLengthLimit(programSteps(db, sql));
        sqlite3_limit(db, SQLITE_LIMIT_LENGTH, static_cast<int>(watch.valueLengthLimit));
        result = readRows(statement.get(), watch, records, count);
    }
    if (matchDeadline.passed() && watch.stop == Stop::kNone) watch.stop = Stop::kTime;
    noteRefusedAllocation(watch, result);
    if (result == SQLITE_INTERRUPT && watch.stop == Stop::kNone) watch.stop = Stop::kTime;
    if (result == SQLITE_TOOBIG && watch.stop == Stop::kNone) watch.stop = Stop::kValueLength;
    if (result == SQLITE_NOMEM && watch.stop == Stop::kNone) watch.stop = Stop::kMemory;
    if (watch.stop != Stop::kNone) return failed(stopMessage(watch));
    if (!watch.refusedFunction.empty()) return failed("function '" + watch.refusedFunction + "' is not allowed");
    if (result != SQLITE_OK && result != SQLITE_DONE) return failed(Database::errorText(db, result));
    if (!given) return failed("no statement given");
    if (!onlySeparatorsLeft(tail)) return failed("only one statement is allowed");
    if (!reading) return failed("only reading statements are allowed");
    return RawStatement::Outcome();
}

// The statement's thread: opens a read-only connection of its own, so that
// nothing it does holds the engine's connection, runs the statement, and
// hands the results to the caller, or drops them when the caller has
// answered without them.
void runRawStatement(const std::shared_ptr<RawRun> &run) {
    RawStatementWatch watch;
    watch.limits = run->limits;
    watch.deadlineMs = run->deadlineMs;
    watch.valueLengthLimit = run->limits.valueLengthLimit();
    watch.heapAtStart = sqlite3_memory_used();
    watch.cut = &run->cut;
    RawStatement::Outcome outcome;
    nlohmann::json records = nlohmann::json::array();
    uint64_t count = 0;
    sqlite3 *db = nullptr;
    {
        std::optional<SqliteMemoryAccount> account;
        std::optional<ScopedHeapLimit> heap;
        if (SqliteMemoryAccount::installed()) {
            account.emplace(run->limits.memoryCeilingBytes, run->deadlineMs);
            watch.account = &*account;
        } else {
            heap.emplace(run->limits.memoryCeilingBytes, run->deadlineMs);
        }
        {
            std::lock_guard<std::mutex> lock(run->mutex);
            if (account) run->account = &*account;
            if (heap) run->heap = &*heap;
            // A limit that waited for another statement's past the deadline
            // comes after its caller cut the statement short.
            if (run->cut) run->cutShort();
        }
        const int opened = sqlite3_open_v2(run->database.file.c_str(), &db,
                                           SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, run->database.vfs.c_str());
        if (opened != SQLITE_OK) {
            noteRefusedAllocation(watch, opened);
            outcome = failed(watch.stop != Stop::kNone
                                 ? stopMessage(watch)
                                 : "cannot open the database for reading: " + Database::errorText(db, opened));
        } else {
            // Without an account, each of the statement's allocations must meet
            // the heap limit, none be served from the connection's own slots.
            if (heap) sqlite3_db_config(db, SQLITE_DBCONFIG_LOOKASIDE, nullptr, 0, 0);
            {
                std::lock_guard<std::mutex> lock(run->mutex);
                run->connection = db;
                if (run->cut) run->cutShort();
            }
            // Nothing may leave the thread: the caller waits for it to say
            // it is done.
            try {
                outcome = runOn(db, *run, watch, records, count);
            } catch (const std::exception &error) {
                outcome = failed(std::string("query failed: ") + error.what());
            }
            std::lock_guard<std::mutex> lock(run->mutex);
            run->connection = nullptr;
        }
        std::lock_guard<std::mutex> lock(run->mutex);
        run->account = nullptr;
        run->heap = nullptr;
    }
    // Closed outside the account: closing only frees.
    sqlite3_close_v2(db);
    if (!outcome.success) records = nlohmann::json::array();

    std::lock_guard<std::mutex> lock(run->mutex);
    run->done = true;
    // Cut short by a stop, it failed as its deadline or its memory bound
    // would have failed it: it was stopped.
    if (run->stopped && !outcome.success) outcome = failed(QueryStop::kAnswer);
    if (run->abandoned) {
        Ending &state = ending();
        {
            std::lock_guard<std::mutex> endingLock(state.mutex);
            --state.threads;
            state.endings.push_back(outcome.success ? "finished" : Utils::logSafe(outcome.errorMessage));
        }
        state.none.notify_all();
        return;
    }
    run->outcome = std::move(outcome);
    run->records = std::move(records);
    run->count = count;
    run->ended.notify_all();
}

}  // namespace

bool RawStatement::isAllowedFunction(const char *name) {
    if (name == nullptr) return false;
    for (const char *allowed : kAllowedFunctions) {
        if (sqlite3_stricmp(name, allowed) == 0) return true;
    }
    return false;
}

RawStatement::DatabaseName RawStatement::databaseName(sqlite3 *db) {
    DatabaseName name;
    const char *file = db != nullptr ? sqlite3_db_filename(db, "main") : nullptr;
    sqlite3_vfs *vfs = nullptr;
    if (file == nullptr || *file == '\0' ||
        sqlite3_file_control(db, "main", SQLITE_FCNTL_VFS_POINTER, &vfs) != SQLITE_OK || vfs == nullptr) {
        return name;
    }
    name.file = file;
    name.vfs = vfs->zName != nullptr ? vfs->zName : "";
    return name;
}

RawStatement::Outcome RawStatement::run(const DatabaseName &database, const std::string &sql,
                                        const RawQueryLimits &given, nlohmann::json &records, uint64_t &count,
                                        QueryStop *stop) {
    records = nlohmann::json::array();
    logEndings();
    // However the limits were set: an event write waits for up to one budget.
    RawQueryLimits limits = given;
    limits.timeBudgetMs = std::min(limits.timeBudgetMs, RawQueryLimits::kMaxTimeBudgetMs);
    // Refused before SQLite reads it: preparing cannot be interrupted, and
    // its time grows with the text.
    if (sql.size() > limits.statementLengthLimit()) {
        return stoppedBy(Stop::kStatementLength, limits);
    }
    if (database.file.empty()) {
        return failed("query refused: the database cannot be opened by a second, reading connection");
    }
    const auto started = std::chrono::steady_clock::now();
    const int64_t deadlineMs = Utils::steadyNowMs() + static_cast<int64_t>(limits.timeBudgetMs);
    const auto isStopped = [stop] { return stop != nullptr && stop->stopped(); };
    {
        // An earlier statement answered without its result most often ends a
        // moment later: this one waits for it within its own budget, and is
        // refused only if it has not ended by then.
        Ending &state = ending();
        const QueryStop::Waiting waiting(stop, [&state] {
            std::lock_guard<std::mutex> lock(state.mutex);
            state.none.notify_all();
        });
        std::unique_lock<std::mutex> lock(state.mutex);
        if (!state.none.wait_until(lock, started + std::chrono::milliseconds(limits.timeBudgetMs),
                                   [&state, &isStopped] { return state.threads == 0 || isStopped(); })) {
            return stoppedBy(Stop::kEnding, limits);
        }
    }
    if (isStopped()) return failed(QueryStop::kAnswer);
    auto run = std::make_shared<RawRun>();
    run->database = database;
    run->sql = sql;
    run->limits = limits;
    run->deadlineMs = deadlineMs;
    // Database work: the normal class, whatever class the asking queue has.
    std::thread statementThread;
    std::string why;
    if (!startThread(statementThread, ThreadClass::normal, "", [run] { runRawStatement(run); }, &why,
                     "rawStatement")) {
        return failed("query refused: its thread cannot start (" + why + ")");
    }
    statementThread.detach();

    // The caller is answered by the deadline and a margin whatever SQLite
    // is doing: at the deadline the statement is interrupted, which stops
    // it while it runs; a statement still being prepared fails its next
    // allocation, refused by its account or, without one, by the heap limit
    // lowered until it has ended. A stop cuts it short at once and answers
    // without waiting for it.
    const QueryStop::Waiting waiting(stop, [run] {
        std::lock_guard<std::mutex> lock(run->mutex);
        run->stopped = true;
        run->cutShort();
        run->ended.notify_all();
    });
    std::unique_lock<std::mutex> lock(run->mutex);
    const auto isOver = [&run] { return run->done || run->stopped; };
    if (!run->ended.wait_until(lock, started + std::chrono::milliseconds(limits.timeBudgetMs), isOver)) {
        run->cutShort();
        const auto answerBy = started + std::chrono::milliseconds(limits.timeBudgetMs + kAnswerMarginMs);
        run->ended.wait_until(lock, answerBy, isOver);
    }
    if (!run->done) {
        run->abandoned = true;
        {
            Ending &state = ending();
            std::lock_guard<std::mutex> endingLock(state.mutex);
            ++state.threads;
        }
        if (run->stopped) return failed(QueryStop::kAnswer);
        TimelineLog::warning("a raw query still runs past its budget of %u ms: answered without it, it ends on "
                             "its own thread, and new raw queries wait for it within their budget or are refused",
                             limits.timeBudgetMs);
        return stoppedBy(Stop::kTime, limits);
    }
    // Interrupted by the stop, the statement may have ended before its
    // caller woke: it failed because the engine stopped.
    if (run->stopped && !run->outcome.success) return failed(QueryStop::kAnswer);
    records = std::move(run->records);
    count = run->count;
    return std::move(run->outcome);
}

bool RawStatement::waitUntilNoneEnding(uint32_t timeoutMs) {
    Ending &state = ending();
    bool none = false;
    {
        std::unique_lock<std::mutex> lock(state.mutex);
        none = state.none.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&state] { return state.threads == 0; });
    }
    logEndings();
    return none;
}
