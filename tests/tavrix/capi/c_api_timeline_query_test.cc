// Raw timeline queries through the C interface, as a hostile host would send
// them: each must end within its budget and memory, call no function that
// can reach pointers, and never hold an event write back for longer than one
// budget.

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/task_executor.h"
#include "support/host_callback_recorder.h"
#include "support/host_log_lines.h"
#include "support/library_fixture.h"
#include "support/test_certificates.h"
#include "support/test_engine_policy.h"
#include "support/timeline_store.h"
#include "support/wait_until.h"
#include "tavrix.h"
#include "tavrix/capi/api_lifecycle.h"
#include "tavrix/engine/engine.h"
#include "tavrix/engine/engine_globals.h"
#include "tavrix/engine/production_engine_factories.h"
#include "timelines/query_stop.h"
#include "timelines/raw_statement.h"

namespace {

constexpr size_t kSlotEngineStopped = 1;
constexpr size_t kSlotGroupCreated = 7;
constexpr size_t kSlotTimelineEventEnded = 49;
constexpr size_t kSlotTimelineReport = 50;
constexpr int kBudgetMs = 1000;
// Rows of timeline_events: a three-way join gives more than 10,000 rows.
constexpr int kEvents = 22;

// The column joined to itself `times` times (a power of two), as a balanced
// tree of || that stays within the expression depth limit.
std::string joinedCopies(const std::string &column, int times) {
    return times <= 1 ? column : "(" + joinedCopies(column, times / 2) + " || " + joinedCopies(column, times / 2) + ")";
}

std::string columns(const std::string &expression, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += (i == 0 ? "" : ", ") + expression + " AS c" + std::to_string(i);
    return text;
}

class CApiTimelineQueryTest : public LibraryFixture {
protected:
    void SetUp() override {
        LibraryFixture::SetUp();
        setEngineFactoriesProvider(productionEngineFactories);
        policy_.useDirectoryWithManualHousekeeping(dir_.path());
        policy_.useUnsignedTimelinesInMemory();
        policy_.json["timelines"].update(timelineKeys_);
        if (!databaseKeys_.empty()) policy_.json["database"] = databaseKeys_;
        ASSERT_EQ(tavrixInitialize(policy_.text().c_str(), policy_.identityText().c_str(), nullptr), 0);
        ASSERT_EQ(tavrixStart(), 0);
        for (const char *id : {"A", "B"}) ASSERT_EQ(tavrixCreateGroup(groupJson(id).c_str()), 0);
        ASSERT_TRUE(waitUntil([] { return HostCallbackRecorder::instance().eventsOfSlot(kSlotGroupCreated).size() >= 2; }));
    }

    static std::string groupJson(const std::string &id) {
        nlohmann::json json = {{"id", id},
                               {"type", 1},
                               {"interfaceName", "lo"},
                               {"rx", {{"address", "239.7.3.2"}, {"port", 47332}}},
                               {"tx", {{"address", "239.7.3.2"}, {"port", 47332}}},
                               {"txAudio", {{"encoder", 1}, {"framingMs", 20}}},
                               {"audio", {{"enabled", false}}},
                               {"timeline", {{"enabled", true}}}};
        return json.dump();
    }

    static std::vector<std::vector<std::string>> textsOf(size_t slot) {
        std::vector<std::vector<std::string>> texts;
        for (const auto &event : HostCallbackRecorder::instance().eventsOfSlot(slot)) texts.push_back(event.texts);
        return texts;
    }

    // Each statement is judged alone: the one before, answered at its
    // deadline, may still be ending on its thread on a loaded machine.
    static void waitUntilNoStatementEnds() { EXPECT_TRUE(RawStatement::waitUntilNoneEnding(10000)); }

    // Sends the statement as group A's raw query and returns its report.
    static nlohmann::json rawQuery(const std::string &sql) {
        waitUntilNoStatementEnds();
        const size_t before = textsOf(kSlotTimelineReport).size();
        EXPECT_EQ(tavrixQueryGroupTimeline("A", nlohmann::json({{"sql", sql}}).dump().c_str()), 0);
        if (!waitUntil([before] { return textsOf(kSlotTimelineReport).size() > before; },
                       std::chrono::seconds(300))) {
            return nlohmann::json::object();
        }
        return nlohmann::json::parse(textsOf(kSlotTimelineReport)[before][1]);
    }

    // kEvents application events of group A, their rows written.
    void addEvents() {
        for (int i = 0; i < kEvents; ++i) ASSERT_EQ(tavrixAddGroupTimelineEvent("A", "{}", nullptr, 0), 0);
        ASSERT_TRUE(waitUntil([] {
            const nlohmann::json result = rawQuery("SELECT count(*) AS n FROM timeline_events");
            return result.value("success", false) && result.at("records")[0].at("n") == std::to_string(kEvents);
        }));
    }

    // Group B's event written while a statement of group A runs; returns
    // how long the write waited for the connection.
    static std::chrono::milliseconds eventWriteWaitDuring(const std::string &sql) {
        waitUntilNoStatementEnds();
        const size_t reportsBefore = textsOf(kSlotTimelineReport).size();
        EXPECT_EQ(tavrixQueryGroupTimeline("A", nlohmann::json({{"sql", sql}}).dump().c_str()), 0);
        const auto writeBegan = std::chrono::steady_clock::now();
        EXPECT_EQ(tavrixAddGroupTimelineEvent("B", "{}", nullptr, 0), 0);
        std::string eventId;
        EXPECT_TRUE(waitUntil([&] {
            for (const auto &texts : textsOf(kSlotTimelineEventEnded)) {
                if (texts.size() > 1 && texts[0] == "B") eventId = nlohmann::json::parse(texts[1]).at("id");
            }
            return !eventId.empty();
        }));
        EXPECT_TRUE(waitUntil([&] { return HostLogLines::containing("database i/o operation for " + eventId) > 0; },
                              std::chrono::seconds(300)));
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - writeBegan);
        EXPECT_TRUE(waitUntil([&] { return textsOf(kSlotTimelineReport).size() > reportsBefore; },
                              std::chrono::seconds(300)));
        return waited;
    }

    ScopedTempDir dir_;
    TestEnginePolicy policy_;
    // Keys added to the policy's "timelines" section.
    nlohmann::json timelineKeys_ = nlohmann::json::object();
    // The policy's "database" section, when not empty.
    nlohmann::json databaseKeys_ = nlohmann::json::object();
};

// Nested CTEs v1 … vN, each doubling the one before.
std::string doublings(int levels) {
    std::string sql;
    for (int i = 1; i <= levels; ++i) {
        sql += ", v" + std::to_string(i) + "(s) AS (SELECT s||s FROM v" + std::to_string(i - 1) + ")";
    }
    return sql;
}

class CApiTimelineQueryLongBudgetTest : public CApiTimelineQueryTest {
protected:
    CApiTimelineQueryLongBudgetTest() { timelineKeys_ = {{"rawQueryBudgetMs", 60000}}; }
};

// A value of `bytes` bytes of 'a' made by nested CTEs of ||, as table v(s).
std::string longValueTable(size_t bytes) {
    std::string sql = "WITH v1(s) AS (SELECT 'aaaaaaaaaa')";
    size_t length = 10;
    int level = 1;
    while (length * 10 <= bytes) {
        sql += ", v" + std::to_string(level + 1) + "(s) AS (SELECT " + joinedCopies("s", 8) + "||s||s FROM v" +
               std::to_string(level) + ")";
        length *= 10;
        ++level;
    }
    std::string copies = "s";
    for (size_t made = length; made + length <= bytes; made += length) copies += "||s";
    return sql + ", v(s) AS (SELECT " + copies + " AS s FROM v" + std::to_string(level) + ") ";
}

// `terms` matches (s LIKE '%aaa…ab') with a 97-byte pattern over v, summed
// ten to a column.
std::string likeTerms(int terms) {
    const std::string term = "(s LIKE '%" + std::string(95, 'a') + "b')";
    std::string sql = "SELECT ";
    for (int i = 0; i < terms; ++i) {
        sql += i == 0 ? "" : (i % 10 == 0 ? " AS c" + std::to_string(i) + ", " : "+");
        sql += term;
    }
    return sql + " AS c FROM v";
}

// The probes of an attack on the raw query: each is refused or stopped, says
// why, ends within the budget and leaves the memory ceiling (32,000,000
// bytes) standing; ordinary statements work again afterwards. The budget is
// long, so that under a slow build (a thread sanitizer) each reaches the
// bound it is about before the budget ends it.
TEST_F(CApiTimelineQueryLongBudgetTest, HostileStatementsEndWithinTheirBounds) {
    addEvents();
    const std::string threeWay = " FROM timeline_events a, timeline_events b, timeline_events c LIMIT 10000";
    const struct {
        std::string sql;
        std::string error;
    } cases[] = {
        // Quadratic in one function call: ran for 40 s as one step.
        {"SELECT instr(printf('%.*c',2400000,'a'), printf('%.*c',1200000,'a')||'b') AS i",
         "function 'instr' is not allowed"},
        // Ten values just under the old length limit in one row.
        {"SELECT " + columns("printf('%.*c',30000000,'x')", 10), "function 'printf' is not allowed"},
        {"SELECT " + columns("zeroblob(30000000)", 10), "function 'zeroblob' is not allowed"},
        // A value the statement builds with the operator no authorizer sees.
        {"SELECT length(" + joinedCopies("metadata", 4096) + ") AS n FROM timeline_events",
         "query refused: the statement is longer than 20000 bytes"},
        {"WITH v0(s) AS (SELECT metadata FROM timeline_events)" + doublings(14) + " SELECT length(s) AS n FROM v14",
         "query stopped: a value grew past "},
        // Wide rows of empty values: their objects, not their text, take the memory.
        {"SELECT " + columns("''", 399) + threeWay, "too many columns in result set [dberror=1]"},
        {"SELECT " + columns("''", 64) + threeWay, "query stopped: its result grew past 8000000 bytes"},
        // Hands out a library address, and writes a pointer from the statement.
        {"SELECT fts3_tokenizer('simple') AS p", "function 'fts3_tokenizer' is not allowed"},
        {"SELECT fts3_tokenizer('simple', x'4141414141414141') AS p", "function 'fts3_tokenizer' is not allowed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sql.substr(0, 120));
        const int64_t heapBefore = sqlite3_memory_used();
        sqlite3_memory_highwater(1);
        const nlohmann::json result = rawQuery(c.sql);
        ASSERT_TRUE(result.contains("success")) << "no report";
        EXPECT_FALSE(result.at("success").get<bool>()) << result.dump().substr(0, 300);
        EXPECT_EQ(result.value("errorMessage", "").rfind(c.error, 0), 0u) << result.value("errorMessage", "");
        EXPECT_FALSE(result.contains("records"));
        // The time the bounds leave plus a margin a loaded two-core machine keeps.
        EXPECT_LT(result.at("execMs").get<double>(), kBudgetMs + 5000.0);
        EXPECT_LT(sqlite3_memory_highwater(0) - heapBefore, 64000000);
    }
    const nlohmann::json plain =
        rawQuery("SELECT count(*) AS n, max(length(metadata)) > 0 AS m, upper('a') AS u FROM timeline_events");
    ASSERT_TRUE(plain.value("success", false)) << plain.dump();
    EXPECT_EQ(plain.at("records"), nlohmann::json::parse(R"([{"m":"1","n":"22","u":"A"}])"));
    EXPECT_EQ(TestEnginePolicy::abortCount(), 0);
}

// A 64-way self-join of a CTE SQLite does not materialise, with 400
// equality terms on indexed columns in a balanced AND tree, planned once for
// each of 20 scalar subqueries: SQLite 3.40 takes seconds to prepare it,
// looking at neither its interrupt nor the time.
std::string joinPlannedOften() {
    static const char *const indexed[] = {"group_id", "type",  "direction",   "ts_started", "node_id",
                                          "alias",    "archived", "tx_id", "in_progress", "event_id"};
    std::vector<std::string> terms;
    uint32_t x = 1;
    for (int k = 0; k < 400; ++k) {
        x = x * 1103515245u + 12345u;
        x &= 0x7fffffffu;
        const std::string column = indexed[(x >> 4) % 10];
        terms.push_back("t" + std::to_string((x >> 8) % 64) + "." + column + " = t" + std::to_string((x >> 16) % 64) +
                        "." + column);
    }
    // Halves joined pairwise, so the tree stays within the depth limit.
    while (terms.size() > 1) {
        std::vector<std::string> joined;
        for (size_t i = 0; i + 1 < terms.size(); i += 2) {
            joined.push_back("(" + terms[i] + " AND " + terms[i + 1] + ")");
        }
        if (terms.size() % 2 == 1) joined.push_back(terms.back());
        terms.swap(joined);
    }
    std::string sql = "WITH t AS NOT MATERIALIZED (SELECT * FROM timeline_events), j AS NOT MATERIALIZED (SELECT "
                      "t0.event_id AS x FROM t t0";
    for (int i = 1; i < 64; ++i) sql += ", t t" + std::to_string(i);
    sql += " WHERE " + terms[0] + ") SELECT (SELECT count(*) FROM j)";
    for (int i = 1; i < 20; ++i) sql += " + (SELECT count(*) FROM j)";
    return sql + " AS n";
}

// The attack probes that ran for minutes or took gigabytes: a row of many
// LIKEs over a long value (SQLite looks at its interrupt only between rows),
// statements that take long to prepare or to plan, and a result whose
// control bytes the report writes six times as long. Each ends within about its budget
// and its ceiling, and a write of another group waits about one budget.
TEST_F(CApiTimelineQueryTest, AttackProbesEndWithinTheBudgetAndTheCeiling) {
    addEvents();
    std::string caseOfMany = "SELECT CASE event_id";
    for (int i = 0; i < 240000; ++i) caseOfMany += " WHEN " + std::to_string(i) + " THEN " + std::to_string(i);
    caseOfMany += " END AS c FROM timeline_events";
    std::string controlBytes;
    for (int i = 0; i < 3000; ++i) controlBytes += "01";
    const std::string wideControl = "WITH a(s) AS (SELECT CAST(x'" + controlBytes + "' AS TEXT)), b(s) AS (SELECT " +
                                    joinedCopies("s", 8) + " FROM a) SELECT " + columns("b.s", 16) +
                                    " FROM b, timeline_events t, timeline_events u LIMIT 16";
    const std::string stopped = "query stopped: ";
    const struct {
        std::string sql;
        std::string error;  // the error, or its start
    } cases[] = {
        {longValueTable(400000) + likeTerms(160), stopped},
        {longValueTable(400000) + likeTerms(40), stopped},
        {joinPlannedOften(), "query stopped: it ran longer than its budget of 1000 ms"},
        {caseOfMany, "query refused: the statement is longer than 20000 bytes"},
        {"SELECT '" + std::string(9900000, 'x') + "' AS x", "query refused: the statement is longer than 20000 bytes"},
        // 16 rows of 16 columns of 24,000 control bytes: 6.1 MB counted as
        // they are, 37 MB as the report writes them.
        {wideControl, "query stopped: its result grew past 8000000 bytes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sql.substr(0, 160));
        const int64_t heapBefore = sqlite3_memory_used();
        sqlite3_memory_highwater(1);
        const auto began = std::chrono::steady_clock::now();
        const nlohmann::json result = rawQuery(c.sql);
        const auto tookMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
        ASSERT_TRUE(result.contains("success")) << "no report";
        EXPECT_FALSE(result.at("success").get<bool>()) << result.dump().substr(0, 300);
        EXPECT_EQ(result.value("errorMessage", "").rfind(c.error, 0), 0u) << result.value("errorMessage", "");
        // The budget and a margin a loaded two-core machine under the
        // sanitizers keeps; unbounded, these ran for 9 to 111 s.
        EXPECT_LT(result.at("execMs").get<double>(), 2 * kBudgetMs + 1000.0);
        // From the call to the report: the encoding and reading of a 9.9 MB
        // query text on both sides too, slow under a thread sanitizer.
        EXPECT_LT(tookMs, 2 * kBudgetMs + 15000);
        // The ceiling and the store the statement's connection reads, with a
        // margin; unbounded, the first took 1.8 GB.
        EXPECT_LT(sqlite3_memory_highwater(0) - heapBefore, 32000000 + 8000000 + 8000000);
    }
    // A write waits for a statement's reading lock at most, never for its
    // preparation.
    for (const std::string &sql : {longValueTable(400000) + likeTerms(160), joinPlannedOften()}) {
        const auto waited = eventWriteWaitDuring(sql);
        EXPECT_LT(waited.count(), 2 * kBudgetMs + 3000);
    }
    EXPECT_EQ(TestEnginePolicy::abortCount(), 0);
}

// The policy's raw query keys reach the engine through tavrixInitialize,
// which reads the host's policy and writes it again for the engine.
class CApiTimelineQueryLimitsTest : public CApiTimelineQueryTest {
protected:
    CApiTimelineQueryLimitsTest() {
        timelineKeys_ = {{"rawQueryBudgetMs", 100},
                         {"rawQueryMaxRows", 5},
                         {"rawQueryMaxResultBytes", 2000},
                         {"rawQueryMemoryCeilingBytes", 640000}};
    }
};

TEST_F(CApiTimelineQueryLimitsTest, RawQueryKeysOfThePolicyApply) {
    addEvents();
    const std::string sixWay = "SELECT count(*) AS n FROM timeline_events a, timeline_events b, timeline_events c, "
                               "timeline_events d, timeline_events e, timeline_events f";
    const std::string outOfTime = "query stopped: it ran longer than its budget of 100 ms";
    const struct {
        std::string sql;
        std::string error;
    } cases[] = {
        {sixWay, outOfTime},
        {"SELECT event_id AS id FROM timeline_events", "query stopped: it returned more than 5 rows"},
        {"SELECT metadata AS m FROM timeline_events LIMIT 5", "query stopped: its result grew past 2000 bytes"},
        // A 640,000-byte ceiling leaves 10,000 bytes to a value.
        {"SELECT length(" + joinedCopies("metadata", 64) + ") AS n FROM timeline_events",
         "query stopped: a value grew past 10000 bytes"},
        {"SELECT '" + std::string(2000, 'x') + "' AS x", "query refused: the statement is longer than 2000 bytes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sql.substr(0, 160));
        // A loaded machine may spend the 100 ms before SQLite reaches the
        // bound a case shows: such a run is tried again, a few times.
        nlohmann::json result;
        for (int attempt = 0; attempt < 5; ++attempt) {
            result = rawQuery(c.sql);
            ASSERT_TRUE(result.contains("success")) << "no report";
            // Every attempt, the ones tried again included, ends within the
            // budget and a margin.
            EXPECT_LT(result.at("execMs").get<double>(), 100 + 1000.0) << "attempt " << attempt;
            if (c.error == outOfTime || result.value("errorMessage", "") != outOfTime) break;
        }
        EXPECT_EQ(result.value("errorMessage", ""), c.error);
    }
    const auto waited = eventWriteWaitDuring(sixWay);
    EXPECT_LT(waited.count(), 100 + 3000);
}

// Queries wait on a queue of their own, and a waiting event write goes ahead
// of the next one: with 20 queries queued, each running to its budget, a
// write of another group waits for one of them, not for all.
TEST_F(CApiTimelineQueryTest, EventWriteWaitsForAtMostOneQueuedQuery) {
    addEvents();
    const std::string sixWay = "SELECT count(*) AS n FROM timeline_events a, timeline_events b, timeline_events c, "
                               "timeline_events d, timeline_events e, timeline_events f";
    const size_t reportsBefore = textsOf(kSlotTimelineReport).size();
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(tavrixQueryGroupTimeline("A", nlohmann::json({{"sql", sixWay}}).dump().c_str()), 0);
    }
    const auto writeBegan = std::chrono::steady_clock::now();
    ASSERT_EQ(tavrixAddGroupTimelineEvent("B", "{}", nullptr, 0), 0);
    std::string eventId;
    ASSERT_TRUE(waitUntil([&] {
        for (const auto &texts : textsOf(kSlotTimelineEventEnded)) {
            if (texts.size() > 1 && texts[0] == "B") eventId = nlohmann::json::parse(texts[1]).at("id");
        }
        return !eventId.empty();
    }));
    ASSERT_TRUE(waitUntil([&] { return HostLogLines::containing("database i/o operation for " + eventId) > 0; },
                          std::chrono::seconds(60)));
    const auto writeWaitedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - writeBegan).count();
    // One budget and a margin a loaded two-core machine keeps, against the
    // twenty budgets of a write queued behind every query.
    EXPECT_LT(writeWaitedMs, 10 * kBudgetMs);

    ASSERT_TRUE(waitUntil([&] { return textsOf(kSlotTimelineReport).size() > reportsBefore; }));
    const nlohmann::json first = nlohmann::json::parse(textsOf(kSlotTimelineReport)[reportsBefore][1]);
    EXPECT_EQ(first.value("errorMessage", ""), "query stopped: it ran longer than its budget of 1000 ms");
    EXPECT_EQ(TestEnginePolicy::abortCount(), 0);
}

// A stop or a shutdown while a raw statement of the largest budget waits
// for the queued writes, is prepared or steps: engineMainQ, which runs the
// stop under its watchdog, waits for none of them, so no hang is reported
// and the stop takes about its usual time, not the statement's 30 s. The
// watchdog aborts on a hang here, as by default (the test's hook counts it).
enum class StatementPhase { kWaitingForWrites, kPreparing, kStepping };

struct StopDuringStatementCase {
    const char *name;
    StatementPhase phase;
    bool shutdown;
};

void PrintTo(const StopDuringStatementCase &c, std::ostream *out) { *out << c.name; }

class CApiTimelineQueryStopTest : public CApiTimelineQueryTest,
                                  public ::testing::WithParamInterface<StopDuringStatementCase> {
protected:
    CApiTimelineQueryStopTest() {
        timelineKeys_ = {{"rawQueryBudgetMs", 30000}};
        policy_.json["internals"]["watchdog"]["abortOnHang"] = true;
    }
};

TEST_P(CApiTimelineQueryStopTest, StopDuringARawStatementWaitsForNone) {
    const StopDuringStatementCase &c = GetParam();
    addEvents();
    // Steps for minutes: 22 to the eighth rows.
    const std::string eightWay = "SELECT count(*) AS n FROM timeline_events a, timeline_events b, timeline_events c, "
                                 "timeline_events d, timeline_events e, timeline_events f, timeline_events g, "
                                 "timeline_events h";
    waitUntilNoStatementEnds();
    const int abortsBefore = TestEnginePolicy::abortCount();
    if (c.phase == StatementPhase::kWaitingForWrites) {
        // The writes queue holds the query back for a moment, less than the
        // watchdog calls a hang.
        Engine *engine = engineGlobals().engine.load();
        ASSERT_NE(engine, nullptr);
        engine->slowIo().submit("testHold", [] { std::this_thread::sleep_for(std::chrono::milliseconds(800)); });
    }
    const std::string sql = c.phase == StatementPhase::kPreparing ? joinPlannedOften() : eightWay;
    ASSERT_EQ(tavrixQueryGroupTimeline("A", nlohmann::json({{"sql", sql}}).dump().c_str()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(c.phase == StatementPhase::kWaitingForWrites ? 300 : 1500));
    const size_t stoppedBefore = HostCallbackRecorder::instance().eventsOfSlot(kSlotEngineStopped).size();
    const auto stopBegan = std::chrono::steady_clock::now();
    if (c.shutdown) {
        EXPECT_EQ(tavrixShutdown(), 0);
    } else {
        EXPECT_EQ(tavrixStop(), 0);
        EXPECT_TRUE(waitUntil(
            [stoppedBefore] {
                return HostCallbackRecorder::instance().eventsOfSlot(kSlotEngineStopped).size() > stoppedBefore;
            },
            std::chrono::seconds(60)));
    }
    const auto stopMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopBegan).count();
    // A loaded two-core machine under the sanitizers, against the 30 s the
    // statement had left.
    EXPECT_LT(stopMs, 8000);
    EXPECT_EQ(HostLogLines::containing("detected hang"), 0u) << HostLogLines::all().substr(0, 4000);
    EXPECT_EQ(TestEnginePolicy::abortCount(), abortsBefore);
    // Cut short, the statement's thread is gone soon after.
    EXPECT_TRUE(RawStatement::waitUntilNoneEnding(10000));
}

INSTANTIATE_TEST_SUITE_P(
    Phases, CApiTimelineQueryStopTest,
    ::testing::Values(StopDuringStatementCase{"StopWaitingForWrites", StatementPhase::kWaitingForWrites, false},
                      StopDuringStatementCase{"StopPreparing", StatementPhase::kPreparing, false},
                      StopDuringStatementCase{"StopStepping", StatementPhase::kStepping, false},
                      StopDuringStatementCase{"ShutdownWaitingForWrites", StatementPhase::kWaitingForWrites, true},
                      StopDuringStatementCase{"ShutdownPreparing", StatementPhase::kPreparing, true},
                      StopDuringStatementCase{"ShutdownStepping", StatementPhase::kStepping, true}),
    [](const ::testing::TestParamInfo<StopDuringStatementCase> &info) { return std::string(info.param.name); });

// A stop or a shutdown while the timelines' long work goes on: the work
// ends off engineMainQ, so no task there lasts as long as its watchdog calls
// a hang (each task that does is named in the slow-task line, its threshold
// set to that time). The watchdog aborts on a hang, as by default (the
// test's hook counts it).
class CApiTimelineLongWorkStopTest : public CApiTimelineQueryTest {
protected:
    CApiTimelineLongWorkStopTest() {
        auto &watchdog = policy_.json["internals"]["watchdog"];
        watchdog["abortOnHang"] = true;
        watchdog["slowExecutionThresholdMs"] = TaskExecutor::kMinHangDetectionMs;
    }

    static size_t longMainQueueTasks() { return HostLogLines::containing("exceeded slow execution threshold"); }

    static size_t stoppedEvents() { return HostCallbackRecorder::instance().eventsOfSlot(kSlotEngineStopped).size(); }

    // Stops (or shuts down) the engine and returns how long the call and the
    // stop took; judges that engineMainQ never hung meanwhile. A stop runs
    // whileStopping once tavrixStop has returned.
    int64_t stopAndJudge(bool shutdown, const std::function<void()> &whileStopping = nullptr) {
        const size_t longBefore = longMainQueueTasks();
        const int abortsBefore = TestEnginePolicy::abortCount();
        const size_t stoppedBefore = stoppedEvents();
        const auto began = std::chrono::steady_clock::now();
        if (shutdown) {
            EXPECT_EQ(tavrixShutdown(), 0);
        } else {
            EXPECT_EQ(tavrixStop(), 0);
            if (whileStopping) whileStopping();
            EXPECT_TRUE(waitUntil([stoppedBefore] { return stoppedEvents() > stoppedBefore; },
                                  std::chrono::seconds(300)));
        }
        const int64_t tookMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
        EXPECT_EQ(longMainQueueTasks(), longBefore) << HostLogLines::all().substr(0, 4000);
        EXPECT_EQ(HostLogLines::containing("detected hang"), 0u);
        EXPECT_EQ(TestEnginePolicy::abortCount(), abortsBefore);
        return tookMs;
    }

    // Makes group A again on the started engine and judges that its store
    // holds `rows` event rows.
    void expectRowsOfGroupA(int rows) {
        const size_t createdBefore = HostCallbackRecorder::instance().eventsOfSlot(kSlotGroupCreated).size();
        ASSERT_EQ(tavrixCreateGroup(groupJson("A").c_str()), 0);
        ASSERT_TRUE(waitUntil([createdBefore] {
            return HostCallbackRecorder::instance().eventsOfSlot(kSlotGroupCreated).size() > createdBefore;
        }));
        const nlohmann::json result = rawQuery("SELECT count(*) AS n FROM timeline_events");
        ASSERT_TRUE(result.value("success", false)) << result.dump();
        EXPECT_EQ(result.at("records")[0].at("n"), std::to_string(rows));
    }
};

class CApiTimelineBuiltQueryStopTest : public CApiTimelineLongWorkStopTest,
                                       public ::testing::WithParamInterface<bool> {};

// A built query over a group of large events reads for many seconds: a stop
// or a shutdown ends it at once. A stop answers it, and the query queued
// behind it, before onEngineStopped (the host asked before the stop).
TEST_P(CApiTimelineBuiltQueryStopTest, StopDuringABuiltQueryWaitsForNone) {
    const bool shutdown = GetParam();
    constexpr int kRows = 120;
    ASSERT_EQ(tavrixAddGroupTimelineEvent("A", textsArrayJson(300000).c_str(), nullptr, 0), 0);
    ASSERT_TRUE(waitUntil([] {
        const nlohmann::json result = rawQuery("SELECT count(*) AS n FROM timeline_events");
        return result.value("success", false) && result.at("records")[0].at("n") == "1";
    }));
    // The event's row again and again, as the store keeps it, each its own.
    Engine *engine = engineGlobals().engine.load();
    ASSERT_NE(engine, nullptr);
    sqlite3 *db = engine->database();
    ASSERT_NE(db, nullptr);
    const std::string copies = copyEventRowsSql(kRows - 1);
    ASSERT_EQ(sqlite3_exec(db, copies.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);

    const size_t reportsBefore = textsOf(kSlotTimelineReport).size();
    ASSERT_EQ(tavrixQueryGroupTimeline("A", R"({"maxCount":0})"), 0);
    ASSERT_TRUE(waitUntil([db] { return builtQueryReading(db); }, std::chrono::seconds(60)));
    ASSERT_EQ(tavrixQueryGroupTimeline("A", R"({"maxCount":1})"), 0);
    const int64_t stopMs = stopAndJudge(shutdown);
    // A loaded two-core machine under the sanitizers, against the many
    // seconds the query had left.
    EXPECT_LT(stopMs, 8000);
    if (shutdown) return;  // a shutdown delivers no event still queued
    std::vector<std::string> answers;
    size_t reports = 0;
    for (const HostCallbackRecorder::Event &event : HostCallbackRecorder::instance().events()) {
        if (event.slot == kSlotEngineStopped) break;
        if (event.slot != kSlotTimelineReport || ++reports <= reportsBefore) continue;
        ASSERT_GE(event.texts.size(), 2u);
        EXPECT_EQ(event.texts[0], "A");
        answers.push_back(nlohmann::json::parse(event.texts[1], nullptr, false).value("errorMessage", ""));
    }
    EXPECT_EQ(answers, std::vector<std::string>(2, QueryStop::kAnswer));
}

INSTANTIATE_TEST_SUITE_P(Calls, CApiTimelineBuiltQueryStopTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "Shutdown" : "Stop");
                         });

// Events written to a database file, so that what the stop stored is what
// the next start reads (no rebuild from the event files: the last stop was
// orderly).
class CApiTimelineQueuedWritesStopTest : public CApiTimelineLongWorkStopTest {
protected:
    CApiTimelineQueuedWritesStopTest() { databaseKeys_ = {{"type", 2}, {"fixedFileName", "events.sqlite"}}; }

    // Holds slowIo in a task, so that event writes queue up behind it, until
    // the returned function opens it (or 50 s have passed).
    static std::function<void()> holdSlowIo(Engine &engine) {
        struct Gate {
            std::mutex mutex;
            std::condition_variable cv;
            bool open = false;
        };
        auto gate = std::make_shared<Gate>();
        engine.slowIo().submit("testGate", [gate] {
            std::unique_lock<std::mutex> lock(gate->mutex);
            gate->cv.wait_for(lock, std::chrono::seconds(50), [&gate] { return gate->open; });
        });
        return [gate] {
            std::lock_guard<std::mutex> lock(gate->mutex);
            gate->open = true;
            gate->cv.notify_all();
        };
    }
};

// Large event writes queued for seconds when the stop comes: the stop waits
// for every one of them, off engineMainQ, and the next start finds all.
TEST_F(CApiTimelineQueuedWritesStopTest, StopWithQueuedWritesStoresEveryRow) {
    constexpr int kWrites = 400;
    const std::vector<uint8_t> blob(100000, 0x5a);
    Engine *engine = engineGlobals().engine.load();
    ASSERT_NE(engine, nullptr);
    // The writes queue up behind a gate until every event has ended.
    const std::function<void()> openGate = holdSlowIo(*engine);
    const size_t endedBefore = textsOf(kSlotTimelineEventEnded).size();
    for (int i = 0; i < kWrites; ++i) {
        ASSERT_EQ(tavrixAddGroupTimelineEvent("A", "{}", blob.data(), blob.size()), 0);
    }
    // The gate opens by itself before slowIo's watchdog would call it a hang.
    const bool allEnded = waitUntil(
        [endedBefore] { return textsOf(kSlotTimelineEventEnded).size() >= endedBefore + kWrites; },
        std::chrono::seconds(120));
    openGate();
    ASSERT_TRUE(allEnded);
    stopAndJudge(false);

    const size_t rebuildsBefore = HostLogLines::containing("rebuilding timeline database");
    ASSERT_EQ(tavrixStart(), 0);
    expectRowsOfGroupA(kWrites);
    EXPECT_EQ(HostLogLines::containing("rebuilding timeline database"), rebuildsBefore);
}

// A stop that waits for its writes past a probe of slowIo's watchdog (here
// its shortest cycle, a probe every 4 s and a hang 2 s after one, for the
// 180 s and 60 s an engine starts it with): slowIo refuses new tasks while
// the stop waits, the probe among them, and a probe the queue refused is no
// hang, however long the wait.
TEST_F(CApiTimelineQueuedWritesStopTest, StopWaitingPastAWatchdogProbeIsNoHang) {
    constexpr int kWrites = 8;
    const std::vector<uint8_t> blob(100000, 0x5a);
    Engine *engine = engineGlobals().engine.load();
    ASSERT_NE(engine, nullptr);
    TaskExecutor &slowIo = engine->slowIo();
    const std::function<void()> openGate = holdSlowIo(*engine);
    const size_t endedBefore = textsOf(kSlotTimelineEventEnded).size();
    for (int i = 0; i < kWrites; ++i) {
        ASSERT_EQ(tavrixAddGroupTimelineEvent("A", "{}", blob.data(), blob.size()), 0);
    }
    const bool allEnded = waitUntil(
        [endedBefore] { return textsOf(kSlotTimelineEventEnded).size() >= endedBefore + kWrites; });
    if (!allEnded) openGate();
    ASSERT_TRUE(allEnded);

    stopAndJudge(false, [&] {
        // slowIo refuses tasks from the moment the stop begins to wait for
        // the writes, which the gate holds.
        EXPECT_TRUE(waitUntil([&] { return !slowIo.isAcceptingTasks(); }));
        TaskExecutor::WatchdogSettings shortest;
        shortest.intervalMs = 4000;
        shortest.hangDetectionMs = TaskExecutor::kMinHangDetectionMs;
        shortest.abortOnHang = true;
        slowIo.stopWatchdog();
        slowIo.startWatchdog(&shortest);
        // Past the first probe's detection time.
        EXPECT_FALSE(waitUntil([] { return HostLogLines::containing("detected hang") > 0; },
                               std::chrono::milliseconds(7500)));
        openGate();
    });

    ASSERT_EQ(tavrixStart(), 0);
    EXPECT_EQ(slowIo.getWatchdogSettings().intervalMs, 180000) << "a start brings slowIo's own cycle back";
    expectRowsOfGroupA(kWrites);
}

// Event rows that another connection's read transaction kept out while the
// engine ran (it held the database's lock past the engine connection's wait,
// here 200 ms instead of 45 s), then let go before the stop: each event whose
// write returned 0 is answered after the next start, whether the store wrote
// its row again while it ran (a housekeeping pass after the lock went) or the
// clean stop left the database marked as in use, so that the start rebuilt
// the rows from the event files.
struct FailedRowCase {
    const char *name;
    bool shutdown;
    bool housekeepingPass;
};

void PrintTo(const FailedRowCase &c, std::ostream *os) { *os << c.name; }

class CApiTimelineFailedRowTest : public CApiTimelineLongWorkStopTest,
                                  public ::testing::WithParamInterface<FailedRowCase> {
protected:
    CApiTimelineFailedRowTest() { databaseKeys_ = {{"type", 2}, {"fixedFileName", "events.sqlite"}}; }

    // The ids of group A's events that have ended.
    static std::vector<std::string> endedIdsOfGroupA() {
        std::vector<std::string> ids;
        for (const auto &texts : textsOf(kSlotTimelineEventEnded)) {
            if (texts.size() > 1 && texts[0] == "A") ids.push_back(nlohmann::json::parse(texts[1]).at("id"));
        }
        return ids;
    }
};

TEST_P(CApiTimelineFailedRowTest, AnEventWhoseRowFailedIsAnsweredAfterTheNextStart) {
    const FailedRowCase &c = GetParam();
    constexpr int kStored = 2;
    constexpr int kKeptOut = 3;
    Engine *engine = engineGlobals().engine.load();
    ASSERT_NE(engine, nullptr);
    sqlite3 *db = engine->database();
    ASSERT_NE(db, nullptr);
    for (int i = 0; i < kStored; ++i) ASSERT_EQ(tavrixAddGroupTimelineEvent("A", "{}", nullptr, 0), 0);
    ASSERT_TRUE(waitUntil([] {
        const nlohmann::json result = rawQuery("SELECT count(*) AS n FROM timeline_events");
        return result.value("success", false) && result.at("records")[0].at("n") == std::to_string(kStored);
    }));

    sqlite3_busy_timeout(db, 200);
    sqlite3 *reader = nullptr;
    ASSERT_EQ(sqlite3_open_v2(sqlite3_db_filename(db, "main"), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM timeline_events;", nullptr, nullptr, nullptr),
              SQLITE_OK);
    for (int i = 0; i < kKeptOut; ++i) ASSERT_EQ(tavrixAddGroupTimelineEvent("A", "{}", nullptr, 0), 0);
    // Each write has been tried (and failed) once its line is there.
    ASSERT_TRUE(waitUntil([] { return endedIdsOfGroupA().size() >= kStored + kKeptOut; }));
    for (const std::string &id : endedIdsOfGroupA()) {
        EXPECT_TRUE(waitUntil([&id] { return HostLogLines::containing("database i/o operation for " + id) > 0; },
                              std::chrono::seconds(120)));
    }
    EXPECT_EQ(sqlite3_exec(reader, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(reader);
    if (c.housekeepingPass) {
        ASSERT_TRUE(engine->engineMainQ().submitAndWait("performHousekeeping", [engine] {
            engine->performHousekeeping();
        }));
        ASSERT_TRUE(engine->slowIo().submitAndWait("drainSlowIo", [] {}));
        const nlohmann::json result = rawQuery("SELECT count(*) AS n FROM timeline_events");
        EXPECT_EQ(result.value("records", nlohmann::json::array()).dump(),
                  nlohmann::json::array({{{"n", std::to_string(kStored + kKeptOut)}}}).dump())
            << "the rows are not written again while the engine runs";
    }

    const size_t rebuildsBefore = HostLogLines::containing("rebuilding timeline database");
    stopAndJudge(c.shutdown);
    if (c.shutdown) {
        ASSERT_EQ(tavrixInitialize(policy_.text().c_str(), policy_.identityText().c_str(), nullptr), 0);
    }
    ASSERT_EQ(tavrixStart(), 0);
    expectRowsOfGroupA(kStored + kKeptOut);
    // Rows written again need no rebuild; rows missing at the stop do.
    EXPECT_EQ(HostLogLines::containing("rebuilding timeline database"), rebuildsBefore + (c.housekeepingPass ? 0 : 1));
}

INSTANTIATE_TEST_SUITE_P(Ends, CApiTimelineFailedRowTest,
                         ::testing::Values(FailedRowCase{"Stop", false, false}, FailedRowCase{"Shutdown", true, false},
                                           FailedRowCase{"StopAfterAHousekeepingPass", false, true}),
                         [](const ::testing::TestParamInfo<FailedRowCase> &info) {
                             return std::string(info.param.name);
                         });

// The start-up rebuild of a store of large event files (after an unclean
// stop, or forced as here) holds no task of engineMainQ, and reads every file.
class CApiTimelineRebuildTest : public CApiTimelineLongWorkStopTest {
protected:
    CApiTimelineRebuildTest() { databaseKeys_ = {{"type", 2}, {"fixedFileName", "events.sqlite"}}; }
};

TEST_F(CApiTimelineRebuildTest, StartUpRebuildHoldsNoTaskOfTheMainQueue) {
    constexpr int kFiles = 80;
    const std::string attachment = textsArrayJson(300000);
    const size_t endedBefore = textsOf(kSlotTimelineEventEnded).size();
    for (int i = 0; i < kFiles; ++i) ASSERT_EQ(tavrixAddGroupTimelineEvent("A", attachment.c_str(), nullptr, 0), 0);
    ASSERT_TRUE(waitUntil([endedBefore] { return textsOf(kSlotTimelineEventEnded).size() >= endedBefore + kFiles; },
                          std::chrono::seconds(120)));
    ASSERT_EQ(tavrixShutdown(), 0);

    policy_.json["database"]["forceMaintenance"] = true;
    const size_t longBefore = longMainQueueTasks();
    const size_t rebuildsBefore = HostLogLines::containing("rebuilding timeline database");
    ASSERT_EQ(tavrixInitialize(policy_.text().c_str(), policy_.identityText().c_str(), nullptr), 0);
    ASSERT_EQ(tavrixStart(), 0);
    // The rebuild is over when the start returns, but its lines reach the
    // host through the notification queue, later.
    const std::string rebuiltLine = "rebuilt timeline database of " + std::to_string(kFiles) + " events";
    EXPECT_TRUE(waitUntil([&rebuiltLine] { return HostLogLines::containing(rebuiltLine) > 0; }));
    EXPECT_EQ(HostLogLines::containing("rebuilding timeline database"), rebuildsBefore + 1);
    EXPECT_EQ(longMainQueueTasks(), longBefore) << HostLogLines::all().substr(0, 4000);
    // The line names the thread that rebuilt: none of the watched queues.
    const std::vector<std::string> lines = HostLogLines::snapshot();
    const auto rebuilt = std::find_if(lines.rbegin(), lines.rend(), [&rebuiltLine](const std::string &line) {
        return line.find(rebuiltLine) != std::string::npos;
    });
    ASSERT_NE(rebuilt, lines.rend());
    EXPECT_EQ(rebuilt->find("engineMainQ"), std::string::npos) << *rebuilt;
    EXPECT_EQ(rebuilt->find("slowIo"), std::string::npos) << *rebuilt;
    expectRowsOfGroupA(kFiles);
    EXPECT_EQ(HostLogLines::containing("detected hang"), 0u);
}

}  // namespace
