// Raw statements held to their budget on the wall clock: each is answered
// within its budget and a margin, and how a generated statement ends (rows,
// its value or memory bound, or its deadline) depends on how far it gets
// before the deadline. Cores loaded by other tests wake the statement's
// thread and its caller late and let it get less far, so these run alone,
// as timing tests.
#include "timelines/raw_statement.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/utils_time.h"
#include "support/log_capture.h"
#include "support/preparation_cost_maker.h"
#include "support/test_certificates.h"
#include "support/timeline_store.h"
#include "timelines/query_stop.h"

namespace {

constexpr uint32_t kBudgetMs = 300;
constexpr uint64_t kCeilingBytes = 4000000;
// What SQLite's heap may take beyond the ceiling while a statement runs:
// the store's pages the statement's connection reads, and a margin.
constexpr int64_t kHeapMarginBytes = 8000000;
// What an answer may come past the budget: the caller waits a tenth of a
// second for an interrupted statement, and a loaded two-core machine under
// the sanitizers may wake it late.
constexpr int64_t kAnswerMarginMs = 1000;
// How long a statement answered at its deadline may take to end on its own
// thread: it fails its next allocation.
constexpr uint32_t kEndingLimitMs = 10000;

int64_t msSince(std::chrono::steady_clock::time_point began) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
}

// The statement over the database the connection has open.
RawStatement::Outcome runRaw(sqlite3 *db, const std::string &sql, const RawQueryLimits &limits,
                             nlohmann::json &records, uint64_t &count, QueryStop *stop = nullptr) {
    return RawStatement::run(RawStatement::databaseName(db), sql, limits, records, count, stop);
}

// Statements made from what a raw statement may use, each filled up to the
// text limit: long values from nested CTEs, rows of many LIKEs, GLOBs,
// functions, long CASE and IN lists, joins, sorts and groups.
class StatementMaker {
public:
    explicit StatementMaker(const RawQueryLimits &limits) : limits_(limits) {}

    std::string make() {
        std::string sql = longValues();
        const int joins = pick(3);
        std::string from = " FROM v";
        if (joins > 0) from += ", timeline_events b";
        if (joins > 1) from += ", timeline_events c";
        const std::string tails[] = {"", " ORDER BY 1", " ORDER BY length(s) DESC, 1",
                                     joins > 0 ? " GROUP BY b.alias" : " GROUP BY s"};
        const std::string tail = tails[pick(4)];
        const size_t room = limits_.statementLengthLimit() - 2;
        sql += "SELECT ";
        int column = 0;
        while (column < static_cast<int>(RawQueryLimits::kMaxColumns)) {
            std::string expression;
            for (int i = 0; i < 20; ++i) {
                const size_t used = sql.size() + expression.size() + from.size() + tail.size() + 40;
                const size_t left = used < room ? room - used : 0;
                const std::string next = term(left);
                if (next.empty() || next.size() + 1 > left) break;
                expression += (i == 0 ? "" : "+") + next;
            }
            if (expression.empty()) break;
            sql += (column == 0 ? "" : ", ") + expression + " AS c" + std::to_string(column);
            ++column;
            if (sql.size() + from.size() + tail.size() + 60 >= room) break;
        }
        if (column == 0) sql += "s AS c0";
        return sql + from + tail;
    }

private:
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

    // v(s): the events' metadata doubled by one CTE on the other, from
    // short to past the value limit.
    std::string longValues() {
        const int levels = 1 + pick(14);
        std::string sql = "WITH v0(s) AS (SELECT metadata FROM timeline_events)";
        for (int i = 1; i <= levels; ++i) {
            sql += ", v" + std::to_string(i) + "(s) AS (SELECT s||s FROM v" + std::to_string(i - 1) + ")";
        }
        return sql + ", v(s) AS (SELECT s FROM v" + std::to_string(levels) + ") ";
    }

    std::string pattern(char wildcard, size_t bytes) {
        std::string text(1, wildcard);
        while (text.size() + 1 < bytes) text += pick(8) == 0 ? wildcard : 'a';
        return text + "b";
    }

    // One term of at most room bytes, or empty when none fits.
    std::string term(size_t room) {
        if (room < 120 || room > limits_.statementLengthLimit()) return std::string();
        switch (pick(9)) {
            case 0:
            case 1:
                return "(s LIKE '" + pattern('%', RawQueryLimits::kMaxPatternBytes - 2) + "')";
            case 2:
                return "(s GLOB '" + pattern('*', RawQueryLimits::kMaxPatternBytes - 2) + "')";
            case 3:
                return "length(upper(s)||lower(substr(s, 2)))";
            case 4:
                return "json_valid(s)+json_valid(s||'')";
            case 5: {
                std::string text = "CASE s";
                for (int i = 0; text.size() + 40 < room / 2; ++i) {
                    text += " WHEN 'w" + std::to_string(i) + "' THEN " + std::to_string(i);
                }
                return text + " ELSE 0 END";
            }
            case 6: {
                std::string text = "(s IN ('x'";
                for (int i = 0; text.size() + 20 < room / 2; ++i) text += ",'i" + std::to_string(i) + "'";
                return text + "))";
            }
            case 7:
                return "(s || s > s)";
            default:
                return "(SELECT count(*) FROM timeline_events e WHERE e.alias LIKE '%a%' AND e.metadata < s)";
        }
    }

    RawQueryLimits limits_;
    std::mt19937 random_{20261216};
};

class RawStatementTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 30; ++i) {
            const std::string id = std::to_string(i);
            ASSERT_TRUE(db_.exec("INSERT INTO timeline_events VALUES('e" + id + "', 'G', 1, 1, 'n', " + id + ", " +
                                 id + ", 0, '', 'n', 'alias" + id + "', 0, '{\"tavrixEvent\":{\"alias\":\"aaaa" + id +
                                 std::string(200, 'a') + "\"}}', 0, 0);"));
        }
    }

    TimelineTestDatabase db_;
};

// Every statement made from the allowed grammar at the size limits ends
// within its budget and its ceiling, with either rows or an error.
TEST_F(RawStatementTest, GeneratedStatementsStayWithinTheBudgetAndTheCeiling) {
    RawQueryLimits limits;
    limits.timeBudgetMs = kBudgetMs;
    limits.memoryCeilingBytes = kCeilingBytes;
    StatementMaker maker(limits);
    std::map<std::string, int> outcomes;
    for (int i = 0; i < 40; ++i) {
        const std::string sql = maker.make() + ";";
        SCOPED_TRACE(sql.substr(0, 400));
        ASSERT_LE(sql.size(), limits.statementLengthLimit());
        ASSERT_TRUE(RawStatement::waitUntilNoneEnding(kEndingLimitMs));
        const int64_t heapBefore = sqlite3_memory_used();
        sqlite3_memory_highwater(1);
        nlohmann::json records = nlohmann::json::array();
        uint64_t count = 0;
        const auto began = std::chrono::steady_clock::now();
        const RawStatement::Outcome outcome = runRaw(db_.get(), sql, limits, records, count);
        EXPECT_LT(msSince(began), kBudgetMs + kAnswerMarginMs) << outcome.errorMessage;
        ASSERT_TRUE(RawStatement::waitUntilNoneEnding(kEndingLimitMs));
        EXPECT_LT(sqlite3_memory_highwater(0) - heapBefore, static_cast<int64_t>(kCeilingBytes) + kHeapMarginBytes)
            << outcome.errorMessage;
        const std::string kind = outcome.success ? "success" : outcome.errorMessage.substr(0, 30);
        ++outcomes[kind];
    }
    std::string summary;
    for (const auto &entry : outcomes) summary += entry.first + ": " + std::to_string(entry.second) + "; ";
    RecordProperty("outcomes", summary);
    // The statements reach the bounds, and not every one is refused.
    EXPECT_GT(outcomes.size(), 2u) << summary;
    EXPECT_TRUE(db_.exec("UPDATE timeline_events SET archived = 1;"));
}

// SQLite 3.40 planned such statements for 10 to 80 s, holding every event
// write behind them, or copied a parse tree until the heap limit stopped it.
// Whatever the budget and the ceiling, each is answered within its budget
// and a margin, an event write of another group beside it waits about one
// budget, and memory stays within the ceiling.
TEST_F(RawStatementTest, StatementsCostlyToPrepareAreAnsweredAtTheirDeadline) {
    for (const char *index : {"group_id", "type", "direction", "ts_started", "node_id", "alias", "archived", "tx_id",
                              "in_progress"}) {
        ASSERT_TRUE(db_.exec(std::string("CREATE INDEX i_") + index + " ON timeline_events(" + index + ");"));
    }
    // As the engine's connection: a write waits for a reader's lock.
    sqlite3_busy_timeout(db_.get(), 45000);
    struct Bounds {
        const char *name;
        uint32_t budgetMs;
        uint64_t ceilingBytes;
    };
    const Bounds bounds[] = {{"default", 1000, 32000000}, {"smallest budget", 1, 32000000},
                             {"largest ceiling", 1000, 2147483647}};
    int written = 0;
    for (const Bounds &bound : bounds) {
        RawQueryLimits limits;
        limits.timeBudgetMs = bound.budgetMs;
        limits.memoryCeilingBytes = bound.ceilingBytes;
        PreparationCostMaker maker(limits.statementLengthLimit(), 20261216 + bound.budgetMs);
        for (int shape = 0; shape < PreparationCostMaker::kShapes; ++shape) {
            const std::string sql = maker.make(static_cast<PreparationCostMaker::Shape>(shape));
            SCOPED_TRACE(std::string(bound.name) + ": " + sql.substr(0, 300));
            ASSERT_LE(sql.size(), limits.statementLengthLimit());
            ASSERT_TRUE(RawStatement::waitUntilNoneEnding(kEndingLimitMs));
            const int64_t heapBefore = sqlite3_memory_used();
            sqlite3_memory_highwater(1);
            int64_t writeMs = -1;
            std::thread writer([this, &writeMs, &written] {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                const auto began = std::chrono::steady_clock::now();
                const std::string id = "w" + std::to_string(++written);
                if (db_.exec("INSERT INTO timeline_events VALUES('" + id + "', 'B', 1, 1, 'n', 0, 0, 0, '', 'n', '" +
                             id + "', 0, '{}', 0, 0);")) {
                    writeMs = msSince(began);
                }
            });
            nlohmann::json records = nlohmann::json::array();
            uint64_t count = 0;
            const auto began = std::chrono::steady_clock::now();
            const RawStatement::Outcome outcome = runRaw(db_.get(), sql, limits, records, count);
            const int64_t answeredMs = msSince(began);
            writer.join();
            EXPECT_LT(answeredMs, bound.budgetMs + kAnswerMarginMs) << outcome.errorMessage;
            EXPECT_GE(writeMs, 0) << "the write beside it failed";
            EXPECT_LT(writeMs, bound.budgetMs + kAnswerMarginMs);
            if (!RawStatement::waitUntilNoneEnding(0)) {
                // Answered without it, the statement still ends on its thread:
                // meanwhile a new one is refused (or runs, once it has ended).
                nlohmann::json more = nlohmann::json::array();
                const RawStatement::Outcome next = runRaw(db_.get(), "SELECT 1 AS one", limits, more, count);
                const std::string refusal = "query refused: an earlier query that ran past its budget is still ending";
                EXPECT_TRUE(next.success || next.errorMessage == refusal) << next.errorMessage;
            }
            EXPECT_TRUE(RawStatement::waitUntilNoneEnding(kEndingLimitMs)) << "still ending";
            EXPECT_LT(sqlite3_memory_highwater(0) - heapBefore,
                      static_cast<int64_t>(std::min<uint64_t>(bound.ceilingBytes, 1000000000)) + kHeapMarginBytes)
                << outcome.errorMessage;
        }
    }
    EXPECT_EQ(db_.count("WHERE group_id = 'B'"), written);
}

}  // namespace

namespace {

// The default VFS, except that opening a file read-only, as a raw
// statement's own connection does, first sleeps for stallMs: a stretch in
// which SQLite neither allocates nor looks at its interrupt, so the
// statement is answered at its deadline and ends on its thread later.
struct StallingVfs {
    static std::atomic<int> stallMs;
    // Looking for a journal, as a connection does each time it begins to
    // read (first when it prepares), waits while this is set.
    static std::atomic<bool> accessHeld;

    static sqlite3_vfs *get() {
        static sqlite3_vfs vfs = [] {
            sqlite3_vfs copy = *sqlite3_vfs_find(nullptr);
            copy.zName = "raw-statement-test-stalling";
            copy.xOpen = open;
            copy.xAccess = access;
            return copy;
        }();
        // SQLite keeps the address: the static copy is what it registers.
        static const int registered = sqlite3_vfs_register(&vfs, 0);
        EXPECT_EQ(registered, SQLITE_OK);
        return &vfs;
    }

    // A store at path opened through this VFS; null when it cannot be.
    static sqlite3 *openStore(const std::string &path) {
        sqlite3 *db = nullptr;
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                            get()->zName) != SQLITE_OK) {
            sqlite3_close_v2(db);
            return nullptr;
        }
        return db;
    }

    static int open(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *file, int flags, int *outFlags) {
        const int ms = stallMs.load();
        if ((flags & SQLITE_OPEN_READONLY) != 0 && ms > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        }
        sqlite3_vfs *real = sqlite3_vfs_find(nullptr);
        return real->xOpen(real, name, file, flags, outFlags);
    }

    static int access(sqlite3_vfs *, const char *name, int flags, int *result) {
        while (accessHeld.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        sqlite3_vfs *real = sqlite3_vfs_find(nullptr);
        return real->xAccess(real, name, flags, result);
    }
};
std::atomic<int> StallingVfs::stallMs{0};
std::atomic<bool> StallingVfs::accessHeld{false};

// Made before, and so destroyed after, the library's own statics: at exit,
// lets a statement held in StallingVfs go on and waits this long for it,
// so that it ends after them.
std::atomic<uint32_t> waitAtExitMs{0};
struct WaitAtExit {
    ~WaitAtExit() {
        StallingVfs::accessHeld = false;
        if (waitAtExitMs.load() > 0) RawStatement::waitUntilNoneEnding(waitAtExitMs.load());
    }
};
WaitAtExit waitAtExit __attribute__((init_priority(101)));

// A statement answered at its deadline that ends a moment later does not
// refuse the next one, which waits for it within its own budget; one still
// ending when that budget is spent is refused with the reason.
TEST(RawStatementEndingTest, NextStatementWaitsWithinItsBudgetForOneStillEnding) {
    ScopedTempDir dir;
    sqlite3 *db = StallingVfs::openStore(dir.file("store.sqlite"));
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE timeline_events(event_id TEXT); INSERT INTO timeline_events VALUES('e');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    const std::string refusal = "query refused: an earlier query that ran past its budget is still ending";
    const auto runWith = [db](uint32_t budgetMs, int64_t &answeredMs) {
        RawQueryLimits limits;
        limits.timeBudgetMs = budgetMs;
        nlohmann::json records = nlohmann::json::array();
        uint64_t count = 0;
        const auto began = std::chrono::steady_clock::now();
        RawStatement::Outcome outcome =
            runRaw(db, "SELECT count(*) AS n FROM timeline_events", limits, records, count);
        answeredMs = msSince(began);
        return outcome;
    };
    const struct {
        const char *name;
        int stallMs;
        uint32_t nextBudgetMs;
        bool nextRuns;
    } cases[] = {
        {"ends within the next one's budget", 600, 3000, true},
        {"still ending when the next one's budget is spent", 4000, 300, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(RawStatement::waitUntilNoneEnding(kEndingLimitMs));
        StallingVfs::stallMs = c.stallMs;
        int64_t answeredMs = 0;
        const RawStatement::Outcome first = runWith(100, answeredMs);
        StallingVfs::stallMs = 0;
        EXPECT_EQ(first.errorMessage, "query stopped: it ran longer than its budget of 100 ms");
        EXPECT_LT(answeredMs, 100 + kAnswerMarginMs);
        const RawStatement::Outcome next = runWith(c.nextBudgetMs, answeredMs);
        EXPECT_LT(answeredMs, c.nextBudgetMs + kAnswerMarginMs);
        if (c.nextRuns) {
            EXPECT_TRUE(next.success) << next.errorMessage;
        } else {
            EXPECT_EQ(next.errorMessage, refusal);
            EXPECT_GE(answeredMs, c.nextBudgetMs - 10);
        }
    }
    EXPECT_TRUE(RawStatement::waitUntilNoneEnding(kEndingLimitMs));
    sqlite3_close(db);
}

// A stop answers a statement of the largest budget at once in whatever phase
// it is, that the engine stopped, and its thread, cut short, ends soon
// after: SQLite's interrupt ends its steps, its account refuses every
// further allocation, its wait for another connection's lock ends, and a
// stretch without any of them (the stalled opening) ends by itself. The line that tells how such a thread ended says it was
// stopped, not that it ran past its budget or its memory.
TEST(RawStatementStopTest, AStopAnswersAtOnceInEveryPhase) {
    ScopedTempDir dir;
    sqlite3 *db = StallingVfs::openStore(dir.file("store.sqlite"));
    ASSERT_NE(db, nullptr);
    std::string schema = "CREATE TABLE timeline_events(event_id TEXT, group_id TEXT, type INT, direction INT, "
                         "ts_started INT, node_id TEXT, alias TEXT, archived INT, tx_id INT, in_progress INT);";
    for (const char *index : {"group_id", "type", "direction", "ts_started", "node_id", "alias", "archived", "tx_id",
                              "in_progress"}) {
        schema += std::string("CREATE INDEX i_") + index + " ON timeline_events(" + index + ");";
    }
    for (int i = 0; i < 30; ++i) {
        const std::string id = std::to_string(i);
        schema += "INSERT INTO timeline_events VALUES('e" + id + "', 'G', 1, 1, " + id + ", 'n', 'a" + id +
                  "', 0, 0, 0);";
    }
    ASSERT_EQ(sqlite3_exec(db, schema.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    RawQueryLimits limits;
    limits.timeBudgetMs = RawQueryLimits::kMaxTimeBudgetMs;
    std::string eightWay = "SELECT count(*) AS n FROM timeline_events t0";
    for (int i = 1; i < 8; ++i) eightWay += ", timeline_events t" + std::to_string(i);
    const std::string count = "SELECT count(*) AS n FROM timeline_events";
    const std::string planned =
        PreparationCostMaker(limits.statementLengthLimit(), 20261216).make(PreparationCostMaker::kJoinPlannedOften);
    LogCapture log;
    const struct {
        const char *name;
        std::string sql;
        // Opening the statement's connection stalls this long.
        int stallMs;
        // A statement answered at its deadline, still ending, goes before.
        bool endingBefore;
        // Another connection holds the store's exclusive lock meanwhile.
        bool locked;
    } cases[] = {
        {"opening its connection", count, 4000, false, false},
        {"waiting for one still ending", count, 4000, true, false},
        {"preparing", planned, 0, false, false},
        {"stepping", eightWay, 0, false, false},
        {"waiting for another connection's lock", count, 0, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(RawStatement::waitUntilNoneEnding(kEndingLimitMs));
        StallingVfs::stallMs = c.stallMs;
        nlohmann::json records = nlohmann::json::array();
        uint64_t rows = 0;
        if (c.endingBefore) {
            RawQueryLimits quick = limits;
            quick.timeBudgetMs = 100;
            EXPECT_FALSE(runRaw(db, count, quick, records, rows).success);
            StallingVfs::stallMs = 0;
        }
        sqlite3 *locker = nullptr;
        if (c.locked) {
            ASSERT_EQ(sqlite3_open(dir.file("store.sqlite").c_str(), &locker), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(locker, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
        }
        const std::unique_ptr<sqlite3, int (*)(sqlite3 *)> closeLocker(locker, sqlite3_close);
        QueryStop stop;
        RawStatement::Outcome outcome;
        std::atomic<int64_t> answeredAtMs{0};
        std::thread caller([&] {
            outcome = runRaw(db, c.sql, limits, records, rows, &stop);
            answeredAtMs = Utils::steadyNowMs();
        });
        // Well into the phase.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const int64_t stoppedAtMs = Utils::steadyNowMs();
        stop.stop();
        caller.join();
        StallingVfs::stallMs = 0;
        EXPECT_EQ(outcome.errorMessage, QueryStop::kAnswer);
        EXPECT_LT(answeredAtMs - stoppedAtMs, kAnswerMarginMs);
        EXPECT_TRUE(RawStatement::waitUntilNoneEnding(kEndingLimitMs)) << "still ending";
    }
    // A statement asked once the stop came is answered so too.
    QueryStop stopped;
    stopped.stop();
    nlohmann::json records = nlohmann::json::array();
    uint64_t rows = 0;
    EXPECT_EQ(runRaw(db, count, limits, records, rows, &stopped).errorMessage, QueryStop::kAnswer);
    sqlite3_close(db);
    size_t endedStopped = 0;
    for (const auto &line : log.lines()) {
        if (line.text.find("answered without its result has ended") == std::string::npos) continue;
        // Only the statement of the short budget, which goes before one case,
        // ran past its budget.
        EXPECT_EQ(line.text.find("budget of " + std::to_string(limits.timeBudgetMs)), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find("needed more than"), std::string::npos) << line.text;
        endedStopped += line.text.find(QueryStop::kAnswer) != std::string::npos ? 1 : 0;
    }
    EXPECT_GT(endedStopped, 0u);
}

// A statement answered at its deadline may still be ending on its thread
// when the process exits, after the library's statics were destroyed: what
// its thread uses then (the registry of LIKE and GLOB's connections, the
// tally of statements still ending) outlives them. The statement is held
// from the moment it prepares until the library's statics are gone, and its
// budget leaves a slow build (ThreadSanitizer) ample time to reach that
// point: cut short before it, the statement would end at once, with nothing
// left to end at exit.
TEST(RawStatementEndingTest, AStatementEndingAtExitEndsCleanly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ScopedTempDir dir;
    const std::string path = dir.file("store.sqlite");
    EXPECT_EXIT(
        {
            // Left open at exit on purpose; held where the leak check looks,
            // whatever the optimiser does with a local.
            static sqlite3 *db = StallingVfs::openStore(path);
            sqlite3_exec(db, "CREATE TABLE timeline_events(event_id TEXT);", nullptr, nullptr, nullptr);
            // Held once its LIKE and GLOB are in place, as it prepares.
            StallingVfs::accessHeld = true;
            RawQueryLimits limits;
            limits.timeBudgetMs = 3000;
            nlohmann::json records = nlohmann::json::array();
            uint64_t count = 0;
            const bool stopped =
                !runRaw(db, "SELECT count(*) AS n FROM timeline_events", limits, records, count).success;
            const bool ending = !RawStatement::waitUntilNoneEnding(0);
            waitAtExitMs = 10000;
            std::exit(!stopped ? 3 : !ending ? 4 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
