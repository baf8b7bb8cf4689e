#include "timelines/timeline.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "config/json_text_reader.h"
#include "foundation/i_logger.h"
#include "foundation/repeated_line_throttle.h"
#include "foundation/task_executor.h"
#include "platform/held_folder.h"
#include "support/deep_json.h"
#include "support/descriptors_used_up.h"
#include "support/log_capture.h"
#include "support/test_certificates.h"
#include "support/timeline_store.h"
#include "support/wait_until.h"
#include "timelines/query_stop.h"
#include "timelines/timeline_event.h"

namespace {

// The column joined to itself `times` times (a power of two), as a balanced
// tree of || that stays within the expression depth limit.
std::string joinedCopies(const std::string &column, int times) {
    return times <= 1 ? column : "(" + joinedCopies(column, times / 2) + " || " + joinedCopies(column, times / 2) + ")";
}

constexpr char kFiveWayJoin[] =
    "SELECT count(*) AS n FROM timeline_events a, timeline_events b, timeline_events c, timeline_events d, "
    "timeline_events e";

class TimelineQueryTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (Timeline *timeline : {g1_, g2_}) {
            timeline->addRef();
            timeline->setStorageDirectory(dir_.file(timeline->groupId()));
            timeline->setDatabase(db_.get());
            timeline->setNotifier(&notifier_);
        }
        // G1: 60 committed events started at 1000, 1001, ... (the 7th by
        // "O'Brien", the 8th by a name that looks like SQL), one event in
        // progress; G2: one committed event.
        for (int i = 0; i < 60; ++i) {
            const std::string alias = i == 7 ? "O'Brien" : i == 8 ? "x' OR '1'='1" : "A" + std::to_string(i % 3);
            add(g1_, 1000 + i, alias, true);
        }
        add(g1_, 5000, "LIVE", false);
        add(g2_, 1500, "OTHER", true);
    }
    void TearDown() override {
        if (open_ != nullptr) open_->release();
        g1_->release();
        g2_->release();
    }

    void add(Timeline *timeline, uint64_t started, const std::string &alias, bool end) {
        TimelineEvent *event = timeline->beginEvent(1, 6, 1 + started % 2, 0);
        event->setStarted(started);
        event->setAlias(alias);
        if (end) {
            event->end();
        } else {
            event->addRef();
            ASSERT_TRUE(event->save());
            open_ = event;
        }
    }

    nlohmann::json query(const char *text) { return nlohmann::json::parse(g1_->query(text)); }

    static std::vector<uint64_t> startTimes(const nlohmann::json &result) {
        std::vector<uint64_t> times;
        for (const auto &event : result.at("events")) times.push_back(event.at("started"));
        return times;
    }

    ScopedTempDir dir_;
    TimelineTestDatabase db_;
    RecordingTimelineNotifier notifier_;
    Timeline *g1_ = new Timeline("G1", "one");
    Timeline *g2_ = new Timeline("G2", "two");
    TimelineEvent *open_ = nullptr;
};

TEST_F(TimelineQueryTest, BuiltQueries) {
    const struct {
        const char *query;
        size_t count;
        uint64_t first;  // started of the first event delivered (0: none)
        uint64_t last;
    } cases[] = {
        {nullptr, 50, 1059, 1010},
        {"", 50, 1059, 1010},
        {"{}", 50, 1000, 1049},
        {"{\"maxCount\":0}", 60, 1000, 1059},
        {"{\"maxCount\":0,\"onlyCommitted\":false}", 61, 1000, 5000},
        {"{\"onlyAlias\":\"O'Brien\"}", 1, 1007, 1007},
        {"{\"onlyAlias\":\"x' OR '1'='1\"}", 1, 1008, 1008},
        {"{\"onlyAlias\":\"y' OR '1'='1\"}", 0, 0, 0},
        {"{\"onlyAlias\":\"nobody\"}", 0, 0, 0},
        {"{\"onlyDirection\":2,\"maxCount\":0}", 30, 1001, 1059},
        {"{\"startedOnOrAfter\":1055,\"mostRecentFirst\":true}", 5, 1059, 1055},
        {"not json", 50, 1059, 1010},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.query != nullptr ? c.query : "(null)");
        const nlohmann::json result = query(c.query);
        ASSERT_TRUE(result.at("success").get<bool>());
        EXPECT_EQ(result.at("count"), c.count);
        EXPECT_TRUE(result.contains("execMs"));
        EXPECT_FALSE(result.contains("records"));
        const std::vector<uint64_t> times = startTimes(result);
        ASSERT_EQ(times.size(), c.count);
        if (c.count == 0) {
            EXPECT_EQ(result.at("events"), nlohmann::json::array());
            EXPECT_FALSE(result.contains("started"));
            EXPECT_FALSE(result.contains("ended"));
            continue;
        }
        EXPECT_EQ(times.front(), c.first);
        EXPECT_EQ(times.back(), c.last);
        EXPECT_EQ(result.at("started"), std::min(c.first, c.last));
    }
}

// A value SQLite refuses to bind (past the connection's length limit) fails
// the query: left unbound, it would compare as NULL and the query would
// answer "no events" as if it had looked.
TEST_F(TimelineQueryTest, AValueThatCannotBeBoundFailsTheQuery) {
    const int lengthBefore = sqlite3_limit(db_.get(), SQLITE_LIMIT_LENGTH, 1000);
    const nlohmann::json result = query(("{\"onlyAlias\":\"" + std::string(2000, 'a') + "\"}").c_str());
    sqlite3_limit(db_.get(), SQLITE_LIMIT_LENGTH, lengthBefore);
    EXPECT_FALSE(result.at("success").get<bool>()) << result.dump();
    EXPECT_FALSE(result.contains("events"));
}

TEST_F(TimelineQueryTest, UnreadableQueryTextIsLoggedAndTheDefaultsApply) {
    LogCapture log;
    const nlohmann::json result = query("{\"maxCount\":");
    EXPECT_EQ(result.at("count"), 50);
    EXPECT_TRUE(log.has(kLogError, "Timeline", "cannot deserialize query parameters"));
}

TEST_F(TimelineQueryTest, RawStatementsOnlyRead) {
    const int64_t rows = db_.count();
    const std::string attached = dir_.file("attached.db");
    const struct {
        std::string sql;
        bool success;
    } cases[] = {
        {"SELECT alias, tx_id FROM timeline_events WHERE alias = 'O''Brien'", true},
        {"SELECT COUNT(*) AS n, upper(group_id) AS g FROM timeline_events GROUP BY group_id ORDER BY g", true},
        {"DELETE FROM timeline_events", false},
        {"SELECT 1; DELETE FROM timeline_events", false},
        {"SELECT 1; SELECT 2", false},
        {"ATTACH DATABASE '" + attached + "' AS other", false},
        {"PRAGMA query_only = OFF", false},
        {"PRAGMA table_info(timeline_events)", false},
        {"SELECT * FROM engine_kv_pairs", false},
        {"SELECT * FROM sqlite_master", false},
        {"UPDATE timeline_events SET alias = 'x'", false},
        {"CREATE TABLE t(a)", false},
        {"BEGIN", false},
        {"SELECT load_extension('x')", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sql);
        nlohmann::json request = {{"sql", c.sql}};
        const nlohmann::json result = query(request.dump().c_str());
        EXPECT_EQ(result.at("success").get<bool>(), c.success) << result.dump();
        EXPECT_TRUE(result.contains("execMs"));
        if (!c.success) {
            EXPECT_FALSE(result.at("errorMessage").get<std::string>().empty());
            EXPECT_FALSE(result.contains("records"));
        }
    }
    const nlohmann::json first = query(nlohmann::json({{"sql", cases[0].sql}}).dump().c_str());
    EXPECT_EQ(first.at("records"), nlohmann::json::parse("[{\"alias\":\"O'Brien\",\"tx_id\":\"0\"}]"));
    const nlohmann::json grouped = query(nlohmann::json({{"sql", cases[1].sql}}).dump().c_str());
    EXPECT_EQ(grouped.at("records"), nlohmann::json::parse("[{\"g\":\"G1\",\"n\":\"61\"},{\"g\":\"G2\",\"n\":\"1\"}]"));
    EXPECT_EQ(db_.count(), rows);
    EXPECT_FALSE(fileExists(attached));
    // Writes work again afterwards: the read-only switch was only for the statement.
    EXPECT_TRUE(db_.exec("UPDATE timeline_events SET archived = 0;"));
}

// Only functions cheap in one call may run; the first refused one is named.
TEST_F(TimelineQueryTest, RawStatementsCallOnlyCheapFunctions) {
    const std::string obrien = " FROM timeline_events WHERE alias = 'O''Brien'";
    const struct {
        std::string sql;
        const char *answer;  // the one record's "v", or the error
        bool success;
    } cases[] = {
        {"SELECT json_extract(metadata, '$.tavrixEvent.alias') AS v" + obrien, "O'Brien", true},
        {"SELECT metadata ->> '$.tavrixEvent.alias' AS v" + obrien, "O'Brien", true},
        {"SELECT group_concat(upper(substr(alias, 1, 1)), '') AS v" + obrien + " AND alias LIKE 'o%'", "O", true},
        {"SELECT strftime('%Y', ts_started / 1000, 'unixepoch') AS v" + obrien, "1970", true},
        {"SELECT instr(alias, 'B') AS v" + obrien, "function 'instr' is not allowed", false},
        {"SELECT length(printf('%.*c', 1000, 'a')) AS v", "function 'printf' is not allowed", false},
        {"SELECT replace(alias, 'a', 'b') AS v" + obrien, "function 'replace' is not allowed", false},
        {"SELECT trim(alias, 'O') AS v" + obrien, "function 'trim' is not allowed", false},
        {"SELECT hex(zeroblob(10)) AS v", "function 'hex' is not allowed", false},
        {"SELECT fts3_tokenizer('simple') AS v", "function 'fts3_tokenizer' is not allowed", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sql);
        const nlohmann::json result = query(nlohmann::json({{"sql", c.sql}}).dump().c_str());
        ASSERT_EQ(result.at("success").get<bool>(), c.success) << result.dump();
        if (c.success) {
            EXPECT_EQ(result.at("records"), nlohmann::json::array({{{"v", c.answer}}}));
        } else {
            EXPECT_EQ(result.at("errorMessage"), c.answer);
        }
    }
}

// A raw statement stops at the first bound it passes, says which, and
// leaves no records behind; what it takes of memory stays near the ceiling.
// Only the budget's own case has a short budget: under a slow build (a
// thread sanitizer) the others would otherwise reach it first.
// The text filled up to `bytes` bytes.
std::string padded(const std::string &text, size_t bytes) { return text + std::string(bytes - text.size(), 'x'); }

TEST_F(TimelineQueryTest, RawStatementsStopAtTheirLimits) {
    RawQueryLimits limits;
    limits.maxRows = 100;
    limits.maxResultBytes = 40000;
    const std::string joinTwo = "FROM timeline_events a, timeline_events b";
    const struct {
        std::string sql;
        uint32_t budgetMs;
        const char *error;  // empty: within every bound; a prefix of the error
        uint64_t ceilingBytes = 4000000;
    } cases[] = {
        // 256 metadata texts joined pass what one value may take.
        {"SELECT length(" + joinedCopies("metadata", 256) + ") AS n FROM timeline_events", 60000,
         "query stopped: a value grew past "},
        {"SELECT a.event_id AS id " + joinTwo, 60000, "query stopped: it returned more than 100 rows"},
        {"SELECT a.metadata AS m, b.metadata AS n " + joinTwo + " LIMIT 100", 60000,
         "query stopped: its result grew past 40000 bytes"},
        // A sorter holds every row, none of them long.
        {"SELECT count(*) AS n FROM (SELECT a.metadata || b.metadata AS m " + joinTwo + " GROUP BY m)", 60000,
         "query stopped: it needed more than 200000 bytes of memory", 200000},
        {kFiveWayJoin, 100, "query stopped: it ran longer than its budget of 100 ms"},
        {"SELECT a.event_id AS id " + joinTwo + " LIMIT 100", 60000, ""},
        // The text's limit is its length as the host gave it: 20 bytes per
        // ms of budget.
        {padded("SELECT a.event_id AS id " + joinTwo + " LIMIT 100 --", 20000), 1000, ""},
        {padded("SELECT a.event_id AS id " + joinTwo + " LIMIT 100 --", 20001), 1000,
         "query refused: the statement is longer than 20000 bytes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sql.substr(0, 200));
        limits.timeBudgetMs = c.budgetMs;
        limits.memoryCeilingBytes = c.ceilingBytes;
        g1_->setRawQueryLimits(limits);
        const int64_t heapBefore = sqlite3_memory_used();
        sqlite3_memory_highwater(1);
        const nlohmann::json result = query(nlohmann::json({{"sql", c.sql}}).dump().c_str());
        EXPECT_LT(sqlite3_memory_highwater(0) - heapBefore, 2 * static_cast<int64_t>(limits.memoryCeilingBytes));
        const bool within = *c.error == '\0';
        ASSERT_EQ(result.at("success").get<bool>(), within) << result.dump().substr(0, 300);
        if (within) {
            EXPECT_EQ(result.at("count"), 100);
        } else {
            EXPECT_EQ(result.at("errorMessage").get<std::string>().rfind(c.error, 0), 0u) << result.dump();
            EXPECT_FALSE(result.contains("records"));
        }
    }
}

// However high the memory ceiling and the budget, one value stays short
// enough for one call of LIKE to end well within a budget.
TEST_F(TimelineQueryTest, AHighMemoryCeilingKeepsValuesShort) {
    RawQueryLimits limits;
    limits.memoryCeilingBytes = 1000000000;
    limits.timeBudgetMs = 600000;
    g1_->setRawQueryLimits(limits);
    const nlohmann::json result = query(
        nlohmann::json({{"sql", "WITH v(s) AS (SELECT group_concat(metadata, '') FROM timeline_events) "
                                "SELECT length(" + joinedCopies("s", 128) + ") AS n FROM v"}})
            .dump()
            .c_str());
    EXPECT_EQ(result.at("errorMessage"), "query stopped: a value grew past 1000000 bytes") << result.dump();
}

// A write made while a long statement runs waits at most for the
// statement's reading lock, which its budget ends, not for the statement
// to end by itself.
TEST_F(TimelineQueryTest, EventWriteWaitsNoLongerThanARawStatementsBudget) {
    RawQueryLimits limits;
    limits.timeBudgetMs = 300;
    g1_->setRawQueryLimits(limits);
    // As the engine's connection: a write waits for a reader's lock.
    sqlite3_busy_timeout(db_.get(), 45000);
    nlohmann::json result;
    std::thread reader([&] { result = query(nlohmann::json({{"sql", kFiveWayJoin}}).dump().c_str()); });
    // Well into the statement's run.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto writeBegan = std::chrono::steady_clock::now();
    add(g2_, 2000, "DURING", true);
    const auto writeWaited = std::chrono::steady_clock::now() - writeBegan;
    reader.join();
    EXPECT_FALSE(result.at("success").get<bool>());
    EXPECT_EQ(result.at("errorMessage"), "query stopped: it ran longer than its budget of 300 ms");
    EXPECT_EQ(db_.count("WHERE alias = 'DURING'"), 1);
    // The budget plus a margin a loaded two-core machine keeps.
    EXPECT_LT(writeWaited, std::chrono::milliseconds(300) + std::chrono::seconds(15));
}

// Queries have a queue of their own, so a query asked for right after an
// event ended must not overtake the event's row write still queued on the
// write queue.
TEST(TimelineQueueTest, AQueryAnswersWithTheEventsEndedBeforeIt) {
    ScopedTempDir dir;
    TimelineTestDatabase db;
    TaskExecutor writes;
    TaskExecutor queries;
    writes.setName("testWrites");
    writes.setCollectNamedTaskCounts(true);
    queries.setName("testQueries");
    writes.start(ThreadClass::normal);
    queries.start(ThreadClass::normal);
    auto *timeline = new Timeline("G", "g");
    timeline->addRef();
    timeline->setStorageDirectory(dir.file("G"));
    timeline->setDatabase(db.get());
    timeline->setExecutor(&writes);
    timeline->setQueryExecutor(&queries);

    // The write queue is held, with the event's row ("save") behind the
    // hold, until the query has answered or queued a turn of its own there.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    writes.submit("hold", [released] { released.wait(); });
    TimelineEvent *event = timeline->beginEvent(3, 6, 0, 0);
    event->end();
    std::promise<std::string> answer;
    std::future<std::string> answered = answer.get_future();
    queries.submit("query", [&] { answer.set_value(timeline->query("{}")); });
    EXPECT_TRUE(waitUntil([&] {
        return answered.wait_for(std::chrono::seconds(0)) == std::future_status::ready ||
               writes.getNamedTaskCounts().size() > 2;
    }));
    release.set_value();
    const nlohmann::json result = nlohmann::json::parse(answered.get());
    EXPECT_EQ(result.at("count"), 1) << result.dump();

    queries.stop();
    writes.stop();
    timeline->release();
}

// A query waiting for the writes queued before it is answered at once when
// the engine stops, whatever its budget, and so is one asked afterwards.
TEST(TimelineQueueTest, AStopAnswersAQueryWaitingForTheQueuedWrites) {
    TimelineTestDatabase db;
    TaskExecutor writes;
    TaskExecutor queries;
    writes.setName("testWrites");
    queries.setName("testQueries");
    writes.start(ThreadClass::normal);
    queries.start(ThreadClass::normal);
    auto *timeline = new Timeline("G", "g");
    timeline->addRef();
    timeline->setDatabase(db.get());
    timeline->setExecutor(&writes);
    timeline->setQueryExecutor(&queries);
    auto stop = std::make_shared<QueryStop>();
    timeline->setQueryStop(stop);
    RawQueryLimits limits;
    limits.timeBudgetMs = RawQueryLimits::kMaxTimeBudgetMs;
    timeline->setRawQueryLimits(limits);

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    writes.submit("hold", [released] { released.wait(); });
    const std::string sql = nlohmann::json({{"sql", "SELECT count(*) AS n FROM timeline_events"}}).dump();
    std::promise<std::string> answer;
    std::future<std::string> answered = answer.get_future();
    queries.submit("query", [&] { answer.set_value(timeline->query(sql.c_str())); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto stoppedAt = std::chrono::steady_clock::now();
    stop->stop();
    // The budget and the writes' hold, against a margin a loaded two-core
    // machine keeps.
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - stoppedAt, std::chrono::seconds(5));
    const nlohmann::json result = nlohmann::json::parse(answered.get());
    EXPECT_EQ(result.value("errorMessage", ""), QueryStop::kAnswer) << result.dump();
    release.set_value();
    const nlohmann::json later = nlohmann::json::parse(timeline->query(sql.c_str()));
    EXPECT_EQ(later.value("errorMessage", ""), QueryStop::kAnswer) << later.dump();

    queries.stop();
    writes.stop();
    timeline->release();
}

// The rows a built query's statement has handed out on the connection
// (SQLITE_TRACE_ROW, counted on the stepping thread under the connection's
// mutex), for as long as it lives.
class BuiltQueryRows {
public:
    explicit BuiltQueryRows(sqlite3 *db) : db_(db) { sqlite3_trace_v2(db_, SQLITE_TRACE_ROW, &BuiltQueryRows::row, this); }
    ~BuiltQueryRows() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
    BuiltQueryRows(const BuiltQueryRows &) = delete;
    BuiltQueryRows &operator=(const BuiltQueryRows &) = delete;
    int64_t count() const { return rows_.load(); }

private:
    static int row(unsigned, void *context, void *statement, void *) {
        static const char kBuilt[] = "SELECT metadata FROM timeline_events WHERE group_id";
        const char *sql = sqlite3_sql(static_cast<sqlite3_stmt *>(statement));
        if (sql != nullptr && std::strncmp(sql, kBuilt, sizeof kBuilt - 1) == 0) {
            static_cast<BuiltQueryRows *>(context)->rows_.fetch_add(1);
        }
        return 0;
    }
    sqlite3 *db_;
    std::atomic<int64_t> rows_{0};
};

// A built query over a large group, stopped while it reads: answered at
// once as a raw statement the stop ended, having taken no row past the one
// in hand (a query that let the stop wait for its end would take the
// seconds of rows left), and an event row written by another thread on the
// same connection, after the stop while the stopped query still runs, is
// not interrupted with it. The test holds the connection's mutex (a
// recursive one) across the stop and the write, so the query cannot take
// another step, nor end, in between; it writes the row itself, as the row
// writer does inside its own lock, since the engine takes that lock before
// the connection's, never after.
TEST(TimelineQueueTest, AStopEndsABuiltQueryReadingRows) {
    ScopedTempDir dir;
    TimelineTestDatabase db;
    auto *timeline = new Timeline("G", "g");
    timeline->addRef();
    timeline->setStorageDirectory(dir.file("G"));
    timeline->setDatabase(db.get());
    auto stop = std::make_shared<QueryStop>();
    timeline->setQueryStop(stop);
    const auto addEvent = [timeline] {
        TimelineEvent *event = timeline->beginEvent(TimelineEvent::kTypeApplication, TimelineEvent::kKindMetadata,
                                                    TimelineEvent::kDirectionNone, 0);
        event->addRef();
        event->setJsonAttachment(textsArrayJson(200000));
        TimelineEvent::endAndRelease(event);
    };
    addEvent();
    ASSERT_EQ(db.count(), 1);
    ASSERT_TRUE(db.exec(copyEventRowsSql(150)));
    ASSERT_EQ(db.count(), 151);

    BuiltQueryRows rows(db.get());
    std::future<std::string> answered =
        std::async(std::launch::async, [timeline] { return timeline->query("{\"maxCount\":0}"); });
    ASSERT_TRUE(waitUntil([&db] { return builtQueryReading(db.get()); }, std::chrono::seconds(60)));
    sqlite3_mutex *connection = sqlite3_db_mutex(db.get());
    sqlite3_mutex_enter(connection);
    const bool readingAtTheStop = builtQueryReading(db.get());
    const int64_t rowsAtTheStop = rows.count();
    stop->stop();
    TimelineEvent::Row row;
    row.eventId = "written-after-the-stop";
    row.groupId = "G";
    row.type = TimelineEvent::kTypeApplication;
    row.metadata = "{}";
    int inserted = SQLITE_OK;
    const bool rowWritten = TimelineEvent::insertRow(db.get(), "INSERT OR REPLACE", row, &inserted);
    const bool readingAfterTheWrite = builtQueryReading(db.get());
    const int64_t written = db.count();
    sqlite3_mutex_leave(connection);
    EXPECT_TRUE(readingAtTheStop);
    EXPECT_TRUE(readingAfterTheWrite);
    EXPECT_TRUE(rowWritten) << "database error " << inserted;
    EXPECT_EQ(written, 152) << "the write made while the stopped query ran was lost";
    // Rows were left to read, so that one more than the row in hand would
    // show.
    EXPECT_LT(rowsAtTheStop + 1, 151);
    // A bound a loaded two-core machine under the sanitizers keeps for the
    // one row in hand; what the stop must end is counted below.
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // The step the query may have been waiting in when the stop came hands
    // it one more row, which it reads; then it sees the stop.
    EXPECT_LE(rows.count() - rowsAtTheStop, 1) << "rows read after the stop";
    const nlohmann::json result = nlohmann::json::parse(answered.get());
    EXPECT_FALSE(result.value("success", true));
    EXPECT_EQ(result.value("errorMessage", ""), QueryStop::kAnswer) << result.dump().substr(0, 300);
    EXPECT_FALSE(result.contains("events"));
    EXPECT_EQ(db.count(), 152);
    timeline->release();
}

// A raw statement never waits for the engine's connection, whose mutex the
// engine's long work (a VACUUM, a rebuild, a deletion waiting for its lock)
// holds: asked while another thread holds it, it is answered within its
// budget and margin.
TEST_F(TimelineQueryTest, ARawStatementDoesNotWaitForTheEnginesConnection) {
    RawQueryLimits limits;
    limits.timeBudgetMs = 300;
    g1_->setRawQueryLimits(limits);
    std::promise<void> held;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::thread holder([&] {
        sqlite3_mutex_enter(sqlite3_db_mutex(db_.get()));
        held.set_value();
        released.wait_for(std::chrono::seconds(20));
        sqlite3_mutex_leave(sqlite3_db_mutex(db_.get()));
    });
    held.get_future().wait();
    const auto began = std::chrono::steady_clock::now();
    const std::string sql = nlohmann::json({{"sql", "SELECT count(*) AS n FROM timeline_events"}}).dump();
    const nlohmann::json result = query(sql.c_str());
    const auto took = std::chrono::steady_clock::now() - began;
    release.set_value();
    holder.join();
    EXPECT_TRUE(result.value("success", false)) << result.dump();
    // The budget and a margin a loaded two-core machine keeps.
    EXPECT_LT(took, std::chrono::milliseconds(300 + 2000));
}

TEST_F(TimelineQueryTest, EventsNotifyAndAnUnreadableRowIsSkipped) {
    ASSERT_TRUE(db_.exec("UPDATE timeline_events SET metadata = '{broken' WHERE alias = 'O''Brien';"));
    LogCapture log;
    const nlohmann::json result = query("{\"maxCount\":0}");
    EXPECT_EQ(result.at("count"), 59);
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(notifier_.notes("ended").size(), 61u);
    EXPECT_EQ(notifier_.notes("ended")[0].groupId, "G1");

    Timeline bare("G9", "nine");
    const nlohmann::json failed = nlohmann::json::parse(bare.query(nullptr));
    EXPECT_FALSE(failed.at("success").get<bool>());
}

// Rows as an older store or a damaged file may hold them: an attachment
// nested 100,000 levels is skipped like any row that is not JSON, with its
// line; one of 256 levels (the stored document two more) is read back whole.
TEST_F(TimelineQueryTest, StoredMetadataNestedTooDeepIsSkipped) {
    const auto document = [](uint64_t started, const std::string &attachment) {
        return R"({"tavrixEvent":{"id":"e)" + std::to_string(started) + R"(","type":3,"started":)" +
               std::to_string(started) + R"(,"jsonAttachment":)" + attachment + "}}";
    };
    const std::string kept = deepJson(ConfigurationObjects::kMaxJsonDepth, DeepJsonShape::objects);
    const std::vector<std::pair<uint64_t, std::string>> rows = {
        {1001, document(1001, deepJson(100000, DeepJsonShape::arrays))},
        {1002, document(1002, deepJson(100000, DeepJsonShape::objects))},
        {1003, document(1003, kept)},
    };
    for (const auto &row : rows) {
        ASSERT_TRUE(db_.exec("UPDATE timeline_events SET metadata = '" + row.second +
                             "' WHERE ts_started = " + std::to_string(row.first) + ";"));
    }
    LogCapture log;
    const nlohmann::json result = query("{\"maxCount\":0}");
    EXPECT_EQ(result.at("count"), 58);
    EXPECT_EQ(log.lines().size(), 2u);
    size_t found = 0;
    for (const nlohmann::json &event : result.at("events")) {
        if (event.at("id") != "e1003") continue;
        ++found;
        EXPECT_TRUE(event.at("jsonAttachment") == nlohmann::json::parse(kept));
    }
    EXPECT_EQ(found, 1u);
}

// Every event of a group asks for its folder while it cannot be had: a
// process out of descriptors says so, with the system's reason, in one
// line per window however many events meet it (not "no folder that can be
// entered", and not a line per event), and the first event once
// descriptors are back makes the folder.
TEST(TimelineFolderTest, AFolderThatCannotBeHadForWantOfDescriptorsIsSaidOncePerWindow) {
    ScopedTempDir dir;
    LogCapture log;
    auto *timeline = new Timeline("G", "g");
    timeline->addRef();
    const std::string folder = dir.file("store/G");
    timeline->setStorageDirectory(folder);
    constexpr int kEvents = 4000;
    const auto began = std::chrono::steady_clock::now();
    {
        DescriptorsUsedUp usedUp(1);
        ASSERT_TRUE(usedUp.made());
        for (int i = 0; i < kEvents; ++i) {
            timeline->removeEvent(timeline->beginEvent(TimelineEvent::kTypeApplication,
                                                       TimelineEvent::kKindMetadata,
                                                       TimelineEvent::kDirectionNone, 0));
        }
    }
    const auto windows = static_cast<size_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - began)
                                                 .count() /
                                             RepeatedLineThrottle::kDefaultWindowMs);
    std::vector<RecordingLogger::Line> lines;
    for (const RecordingLogger::Line &line : log.lines()) {
        if (line.text.find("timeline directory") != std::string::npos) lines.push_back(line);
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_LE(lines.size(), windows + 1);
    EXPECT_EQ(lines[0].level, kLogError);
    EXPECT_EQ(lines[0].text, "cannot create timeline directory '" + folder + "' for now: cannot resolve '" + folder +
                                 "': " + std::strerror(EMFILE) +
                                 " (the system is short of descriptors or memory; the next use tries again)");
    struct stat status {};
    EXPECT_NE(::stat(folder.c_str(), &status), 0);

    timeline->removeEvent(timeline->beginEvent(TimelineEvent::kTypeApplication, TimelineEvent::kKindMetadata,
                                               TimelineEvent::kDirectionNone, 0));
    EXPECT_EQ(::stat(folder.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    timeline->release();
}

int staleFolderLook(int, struct stat *) {
    errno = ESTALE;
    return -1;
}
int interruptedFolderLook(int, struct stat *) {
    errno = EINTR;
    return -1;
}

// On NFS a folder another client removed cannot be looked at (ESTALE)
// rather than showing no links: that is taken for removed, and the folder is
// made again for the file; a look that fails for a passing reason (EINTR)
// keeps the folder held, and the file of that event is not written.
TEST(TimelineFolderTest, AFolderRemovedElsewhereOnNfsIsMadeAgain) {
    const struct {
        const char *what;
        HeldFolder::StatusLook look;
        bool written;
    } cases[] = {{"stale", staleFolderLook, true}, {"interrupted", interruptedFolderLook, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScopedTempDir dir;
        auto *timeline = new Timeline("G", "g");
        timeline->addRef();
        const std::string folder = dir.file("G");
        timeline->setStorageDirectory(folder);
        TimelineEvent *event = timeline->beginEvent(TimelineEvent::kTypeApplication, TimelineEvent::kKindMetadata,
                                                    TimelineEvent::kDirectionNone, 0);
        event->addRef();
        event->setJsonAttachment("{\"n\":1}");
        ASSERT_EQ(::rmdir(folder.c_str()), 0);
        HeldFolder::setStatusLookForTesting(c.look);
        event->end();
        HeldFolder::setStatusLookForTesting(nullptr);
        const std::string file = folder + "/" + event->id() + ".json";
        event->release();
        struct stat status {};
        EXPECT_EQ(::stat(file.c_str(), &status) == 0, c.written) << file;
        timeline->release();
    }
}

}  // namespace
