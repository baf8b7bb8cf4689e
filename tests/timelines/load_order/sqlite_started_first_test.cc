// A host that uses SQLite itself and started it before the library's code
// ran: SQLite's allocator cannot be wrapped, and raw statements are bounded
// by SQLite's process-wide heap limit instead. A program of its own, as the
// order of start is the process's.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/engine_policy_timelines.h"
#include "foundation/i_logger.h"
#include "foundation/task_executor.h"
#include "foundation/utils_files.h"
#include "foundation/utils_time.h"
#include "support/log_capture.h"
#include "support/preparation_cost_maker.h"
#include "support/test_certificates.h"
#include "support/timeline_store.h"
#include "timelines/query_stop.h"
#include "timelines/raw_statement.h"
#include "timelines/sqlite_heap_limit.h"
#include "timelines/sqlite_memory_account.h"
#include "timelines/timeline.h"
#include "timelines/timeline_event.h"
#include "timelines/timeline_manager.h"

namespace {

// Before every ordinary static initializer, the library's wrapping of the
// allocator included; and an allocation, as a host's use would make.
__attribute__((constructor(101))) void startSqliteAsTheHost() {
    sqlite3_initialize();
    sqlite3_free(sqlite3_malloc(64));
}

// What an answer may come past the budget: the caller waits a tenth of a
// second for the statement, and a loaded two-core machine under the
// sanitizers may wake it late.
constexpr int64_t kAnswerMarginMs = 1000;
// How long after its answer a statement's thread may take to end: it frees
// what it made, under the sanitizers. Without the lowered limit it ran on
// for tens of seconds.
constexpr uint32_t kEndedWithinMs = 3000;

int64_t msSince(std::chrono::steady_clock::time_point began) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
}

class SqliteStartedFirstTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Otherwise the fallback would not be what runs.
        ASSERT_FALSE(SqliteMemoryAccount::installed());
        // Nor would a statement of the case before still hold its limit.
        ASSERT_TRUE(RawStatement::waitUntilNoneEnding(60000));
        for (int i = 0; i < 30; ++i) {
            const std::string id = std::to_string(i);
            ASSERT_TRUE(db_.exec("INSERT INTO timeline_events VALUES('e" + id + "', 'S', 1, 1, 'n', " + id + ", " +
                                 id + ", 0, '', 'n', 'alias" + id + "', 0, '{}', 0, 0);"));
        }
        // The planner weighs each index for each copy of the table.
        for (const char *index : {"group_id", "type", "direction", "ts_started", "node_id", "alias", "archived",
                                  "tx_id", "in_progress"}) {
            ASSERT_TRUE(db_.exec(std::string("CREATE INDEX i_") + index + " ON timeline_events(" + index + ");"));
        }
        // As the engine's connection: a write waits for a reader's lock.
        sqlite3_busy_timeout(db_.get(), 45000);
    }

    // Group G's timeline on this store, its writes on `writes` (started here).
    Timeline *recordingTimeline(const ScopedTempDir &dir, TaskExecutor &writes) {
        writes.setName("testWrites");
        writes.start(ThreadClass::normal);
        auto *timeline = new Timeline("G", "g");
        timeline->addRef();
        timeline->setStorageDirectory(dir.file("G"));
        timeline->setDatabase(db_.get());
        timeline->setExecutor(&writes);
        return timeline;
    }

    RawStatement::Outcome run(const std::string &sql, const RawQueryLimits &limits, int64_t &answeredMs) {
        nlohmann::json records = nlohmann::json::array();
        uint64_t count = 0;
        const auto began = std::chrono::steady_clock::now();
        RawStatement::Outcome outcome =
            RawStatement::run(RawStatement::databaseName(db_.get()), sql, limits, records, count);
        answeredMs = msSince(began);
        return outcome;
    }

    // The planner then weighs many more ways into each copy of the table:
    // a join planned often takes tens of seconds to prepare, light in memory.
    void addCompositeIndexes() {
        const char *const composite[] = {"group_id, type",  "type, direction",    "direction, ts_started",
                                         "node_id, alias",  "alias, archived",    "tx_id, in_progress",
                                         "group_id, node_id", "type, tx_id"};
        for (size_t i = 0; i < std::size(composite); ++i) {
            ASSERT_TRUE(
                db_.exec("CREATE INDEX c" + std::to_string(i) + " ON timeline_events(" + composite[i] + ");"));
        }
    }

    TimelineTestDatabase db_;
};

// A statement SQLite is still preparing at its deadline fails its next
// allocation, as the limit falls to what the heap holds: its thread ends
// about when its caller is answered, and the next statement runs. Without
// that, only the limit raised by the ceiling ended it, tens of seconds later
// for a large ceiling.
TEST_F(SqliteStartedFirstTest, AStatementAnsweredAtItsDeadlineEndsAndTheNextOneRuns) {
    constexpr uint32_t kBudgetMs = 1000;
    const struct {
        const char *name;
        PreparationCostMaker::Shape shape;
        uint64_t ceilingBytes;
    } cases[] = {
        {"join planned often", PreparationCostMaker::kJoinPlannedOften, 32000000},
        {"parse tree copied at each level", PreparationCostMaker::kChainUsedTwice, 32000000},
        {"parse tree copied at each level, large ceiling", PreparationCostMaker::kChainUsedTwice, 1000000000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RawQueryLimits limits;
        limits.timeBudgetMs = kBudgetMs;
        limits.memoryCeilingBytes = c.ceilingBytes;
        PreparationCostMaker maker(limits.statementLengthLimit(), 20261216);
        ASSERT_TRUE(RawStatement::waitUntilNoneEnding(60000));
        int64_t answeredMs = 0;
        const RawStatement::Outcome costly = run(maker.make(c.shape), limits, answeredMs);
        EXPECT_LT(answeredMs, kBudgetMs + kAnswerMarginMs) << costly.errorMessage;
        EXPECT_TRUE(RawStatement::waitUntilNoneEnding(kEndedWithinMs)) << "its thread still runs";
        const RawStatement::Outcome next = run("SELECT count(*) AS n FROM timeline_events", limits, answeredMs);
        EXPECT_TRUE(next.success) << next.errorMessage;
        EXPECT_LT(answeredMs, kBudgetMs + kAnswerMarginMs);
    }
}

// The shared in-memory stores, reached through a VFS of their own whose
// read-only openings (a raw statement's connection) first sleep
// openingStallMs: a statement opened so begins to wait for a lock late in
// its budget.
struct SlowOpeningMemdb {
    static std::atomic<int> openingStallMs;

    static const char *name() {
        static sqlite3_vfs vfs = [] {
            sqlite3_vfs copy = *sqlite3_vfs_find("memdb");
            copy.zName = "slow-opening-memdb";
            copy.xOpen = open;
            return copy;
        }();
        // SQLite keeps the address: the static copy is what it registers.
        static const int registered = sqlite3_vfs_register(&vfs, 0);
        EXPECT_EQ(registered, SQLITE_OK);
        return vfs.zName;
    }

    static int open(sqlite3_vfs *, sqlite3_filename file, sqlite3_file *opened, int flags, int *outFlags) {
        const int ms = openingStallMs.load();
        if ((flags & SQLITE_OPEN_READONLY) != 0 && (flags & SQLITE_OPEN_MAIN_DB) != 0 && ms > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        }
        sqlite3_vfs *memdb = sqlite3_vfs_find("memdb");
        return memdb->xOpen(memdb, file, opened, flags, outFlags);
    }
};
std::atomic<int> SlowOpeningMemdb::openingStallMs{0};

// A statement that waits for a lock another connection holds (a host's
// exclusive transaction) is cut at its deadline, or at a stop, like any
// other: its wait ends then, and with it its thread and the lowered limit
// that fails every SQLite allocation of the process, the host's included.
// Left to SQLite's busy timeout, the wait would go on for a whole budget
// from its own beginning: past the deadline by as long as the statement
// took to reach the lock (its slow opening here), or to the budget's end
// after a stop.
TEST_F(SqliteStartedFirstTest, AStatementWaitingForALockEndsAtItsCut) {
    // A wait of a whole budget from the end of so slow an opening would end
    // well past the time the statement's thread is given after the cut.
    constexpr int kSlowOpeningMs = 4000;
    static_assert(kSlowOpeningMs >= static_cast<int>(kEndedWithinMs) + 1000,
                  "the slow opening must outlast the thread's bound");
    const struct {
        const char *name;
        uint32_t budgetMs;
        // A stop comes this long after the statement begins; 0 for none.
        int stopAfterMs;
        // The statement's connection takes this long to open.
        int openingStallMs;
        const char *answer;
    } cases[] = {
        {"its deadline, reached as it waits after a slow opening", 5000, 0, kSlowOpeningMs,
         "query stopped: it ran longer than its budget of 5000 ms"},
        {"a stop, with the largest budget", RawQueryLimits::kMaxTimeBudgetMs, 500, 0, QueryStop::kAnswer},
    };
    const RawStatement::DatabaseName name{RawStatement::databaseName(db_.get()).file, SlowOpeningMemdb::name()};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(RawStatement::waitUntilNoneEnding(60000));
        SlowOpeningMemdb::openingStallMs = c.openingStallMs;
        sqlite3 *host = nullptr;
        ASSERT_EQ(sqlite3_open_v2(name.file.c_str(), &host, SQLITE_OPEN_READWRITE, name.vfs.c_str()), SQLITE_OK);
        const std::unique_ptr<sqlite3, int (*)(sqlite3 *)> closed(host, sqlite3_close);
        ASSERT_EQ(sqlite3_exec(host, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);

        RawQueryLimits limits;
        limits.timeBudgetMs = c.budgetMs;
        QueryStop stop;
        RawStatement::Outcome outcome;
        nlohmann::json records = nlohmann::json::array();
        uint64_t count = 0;
        const int64_t beganMs = Utils::steadyNowMs();
        std::atomic<int64_t> answeredAtMs{0};
        std::thread caller([&] {
            outcome = RawStatement::run(name, "SELECT count(*) AS n FROM timeline_events", limits, records, count,
                                        &stop);
            answeredAtMs = Utils::steadyNowMs();
        });
        int64_t cutAtMs = beganMs + c.budgetMs;
        if (c.stopAfterMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.stopAfterMs));
            cutAtMs = Utils::steadyNowMs();
            stop.stop();
        }
        caller.join();
        EXPECT_EQ(outcome.errorMessage, c.answer);
        EXPECT_LT(answeredAtMs - cutAtMs, kAnswerMarginMs);
        EXPECT_TRUE(RawStatement::waitUntilNoneEnding(kEndedWithinMs)) << "its thread still waits for the lock";
        const int64_t endedAtMs = Utils::steadyNowMs();
        EXPECT_LT(endedAtMs - cutAtMs, kAnswerMarginMs + kEndedWithinMs);
        // The host's SQLite works again once the statement has ended.
        void *allocated = sqlite3_malloc(64);
        EXPECT_NE(allocated, nullptr);
        sqlite3_free(allocated);
        EXPECT_EQ(sqlite3_exec(host, "ROLLBACK;", nullptr, nullptr, nullptr), SQLITE_OK);
        SlowOpeningMemdb::openingStallMs = 0;
    }
}

// The host uses SQLite beside costly statements of several threads all the
// while: it keeps blobs of 2 MB in an in-memory database of its own,
// deleting the oldest and adding one every few milliseconds, and records
// events, whose rows the engine writes; the statements that fail free what
// they took. A statement answered at its deadline ends about then all the
// same, as what anyone frees makes no room for it, and a limit it puts in
// place after its caller cut it short is lowered too: otherwise a join
// planned often over composite indexes, light in memory, may prepare on for
// tens of seconds, and the statements after it wait their whole budget and
// are refused as one still ends. The host's own limits come back as it set
// them.
TEST_F(SqliteStartedFirstTest, AStatementEndsAtItsDeadlineWhileTheHostUsesSqlite) {
    constexpr uint32_t kBudgetMs = 1500;
    constexpr int64_t kHostHard = 200000000;
    constexpr int64_t kHostSoft = 100000000;
    constexpr int kHostBlobs = 8;
    addCompositeIndexes();
    sqlite3_hard_heap_limit64(kHostHard);
    sqlite3_soft_heap_limit64(kHostSoft);
    std::atomic<bool> using_{true};
    std::atomic<int> stored{0};
    std::thread host([&] {
        const std::vector<uint8_t> blob(2000000, 0x33);
        sqlite3 *own = nullptr;
        sqlite3_open(":memory:", &own);
        // A deletion gives its pages back to the heap.
        sqlite3_exec(own, "PRAGMA auto_vacuum=FULL; CREATE TABLE blobs(id INTEGER PRIMARY KEY, b BLOB);", nullptr,
                     nullptr, nullptr);
        for (int held = 0; using_.load();) {
            if (held >= kHostBlobs &&
                sqlite3_exec(own, "DELETE FROM blobs WHERE id = (SELECT min(id) FROM blobs);", nullptr, nullptr,
                             nullptr) == SQLITE_OK) {
                --held;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            sqlite3_stmt *insert = nullptr;
            if (sqlite3_prepare_v2(own, "INSERT INTO blobs(b) VALUES(?)", -1, &insert, nullptr) == SQLITE_OK &&
                sqlite3_bind_blob(insert, 1, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC) ==
                    SQLITE_OK &&
                sqlite3_step(insert) == SQLITE_DONE) {
                ++held;
                ++stored;
            }
            sqlite3_finalize(insert);
        }
        sqlite3_close(own);
    });
    ScopedTempDir dir;
    TaskExecutor writes;
    Timeline *timeline = recordingTimeline(dir, writes);
    std::thread recorder([&] {
        const std::vector<uint8_t> blob(200000, 0x5a);
        while (using_.load()) {
            TimelineEvent *event = timeline->beginEvent(TimelineEvent::kTypeApplication, TimelineEvent::kKindMetadata,
                                                        TimelineEvent::kDirectionTx, 0);
            event->setBlobAttachment(blob.data(), blob.size());
            event->end();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    RawQueryLimits limits;
    limits.timeBudgetMs = kBudgetMs;
    // Large: the host's limit is what the statement's stops at.
    limits.memoryCeilingBytes = 1000000000;
    const std::string refusal = "query refused: an earlier query that ran past its budget is still ending";
    constexpr int kAskers = 6;
    constexpr int64_t kAskingMs = 10000;
    std::atomic<int> refused{0};
    std::atomic<int> late{0};
    std::atomic<int> asked{0};
    std::vector<std::thread> askers;
    const int64_t until = Utils::steadyNowMs() + kAskingMs;
    for (int a = 0; a < kAskers; ++a) {
        askers.emplace_back([&, a] {
            PreparationCostMaker maker(limits.statementLengthLimit(), 20261218 + a);
            for (int i = 0; Utils::steadyNowMs() < until; ++i) {
                const auto shape = (a + i) % 2 == 0 ? PreparationCostMaker::kJoinPlannedOften
                                                    : PreparationCostMaker::kChainUsedTwice;
                int64_t answeredMs = 0;
                const RawStatement::Outcome costly = run(maker.make(shape), limits, answeredMs);
                ++asked;
                if (costly.errorMessage == refusal) ++refused;
                if (answeredMs >= kBudgetMs + kAnswerMarginMs) ++late;
            }
        });
    }
    for (std::thread &asker : askers) asker.join();
    EXPECT_TRUE(RawStatement::waitUntilNoneEnding(kEndedWithinMs)) << "a statement's thread still runs";
    EXPECT_EQ(refused.load(), 0) << "of " << asked.load();
    EXPECT_EQ(late.load(), 0) << "of " << asked.load();
    using_ = false;
    host.join();
    recorder.join();
    writes.submitAndWait("drained", [] {});
    writes.stop();
    timeline->release();
    EXPECT_GT(stored.load(), kHostBlobs);
    EXPECT_TRUE(RawStatement::waitUntilNoneEnding(60000));
    EXPECT_EQ(sqlite3_hard_heap_limit64(-1), kHostHard);
    EXPECT_EQ(sqlite3_soft_heap_limit64(-1), kHostSoft);
    sqlite3_hard_heap_limit64(0);
    sqlite3_soft_heap_limit64(0);
}

// The engine's event writes, large rows of a growing in-memory store, meet
// the limit a statement set: each one is stored all the same.
TEST_F(SqliteStartedFirstTest, EveryEventRowIsStoredBesideCostlyStatements) {
    constexpr int kEvents = 60;
    ScopedTempDir dir;
    TaskExecutor writes;
    Timeline *timeline = recordingTimeline(dir, writes);

    std::atomic<bool> writing{true};
    std::atomic<int> statements{0};
    std::thread asker([&] {
        RawQueryLimits limits;
        PreparationCostMaker maker(limits.statementLengthLimit(), 20261217);
        for (int i = 0; writing.load(); ++i) {
            const auto shape = i % 2 == 0 ? PreparationCostMaker::kChainUsedTwice
                                          : PreparationCostMaker::kJoinPlannedOften;
            // Their times are judged above: here the writes are.
            int64_t answeredMs = 0;
            run(maker.make(shape), limits, answeredMs);
            ++statements;
        }
    });
    // About 1 MB of row each: the blob is stored as hexadecimal text.
    const std::vector<uint8_t> blob(500000, 0x5a);
    for (int i = 0; i < kEvents; ++i) {
        TimelineEvent *event = timeline->beginEvent(TimelineEvent::kTypeApplication, TimelineEvent::kKindMetadata,
                                                    TimelineEvent::kDirectionTx, 0);
        event->setBlobAttachment(blob.data(), blob.size());
        event->end();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    writes.submitAndWait("drained", [] {});
    writing = false;
    asker.join();
    EXPECT_TRUE(RawStatement::waitUntilNoneEnding(kEndedWithinMs)) << "a statement's thread still runs";
    EXPECT_GT(statements.load(), 1);
    EXPECT_EQ(db_.count("WHERE group_id = 'G'"), kEvents);
    writes.stop();
    timeline->release();
}

// The engine's start-up rebuild of its event rows, beside a raw statement's
// heap limit: lowered, as while an answered statement's thread still ends
// (a restart right after one), or in force with less room than the rows
// take. Neither fails it: it is made again with the host's own limit, the
// store keeps its database, and its rows answer queries. One that the host's
// own limit fails leaves the store without its database, and says so.
TEST(SqliteStartedFirstRebuildTest, TheRebuildIsNotFailedByAStatementsLimit) {
    constexpr int kEvents = 24;
    enum Limit { kLowered, kInForce, kHostsOwn };
    const struct {
        const char *name;
        Limit limit;
        bool kept;
    } cases[] = {
        {"a statement's limit lowered, its thread still ending", kLowered, true},
        {"a statement's limit in force, the rows more than its room", kInForce, true},
        {"the host's own limit too low", kHostsOwn, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(RawStatement::waitUntilNoneEnding(60000));
        ScopedTempDir dir;
        ASSERT_TRUE(Utils::makeDirectories(dir.file("G").c_str(), 0700));
        // Half a megabyte of metadata each: 12 MB of rows, past the room of
        // a statement's limit (its reserve, for a ceiling of 0).
        for (int i = 0; i < kEvents; ++i) {
            const std::string id = "e" + std::to_string(i);
            writeTextFile(dir.file("G/" + id + ".json"), "{\"tavrixEvent\":{\"direction\":0,\"groupId\":\"G\",\"id\":\"" +
                                                             id + "\",\"started\":1,\"type\":3}}" +
                                                             std::string(500000, ' '));
        }
        TimelineTestDatabase db;
        ConfigurationObjects::EnginePolicyTimelines policy;
        policy.storageRoot = dir.path();
        TimelineManager manager;
        ASSERT_TRUE(manager.configure(&policy, db.get(), true));
        LogCapture log;
        {
            std::optional<ScopedHeapLimit> limit;
            if (c.limit == kLowered || c.limit == kInForce) limit.emplace(0, Utils::steadyNowMs());
            if (c.limit == kLowered) limit->lower();
            if (c.limit == kHostsOwn) sqlite3_hard_heap_limit64(sqlite3_memory_used() + 4000000);
            manager.start();
        }
        sqlite3_hard_heap_limit64(0);
        sqlite3_soft_heap_limit64(0);
        EXPECT_EQ(manager.database() != nullptr, c.kept);
        if (c.kept) {
            EXPECT_EQ(db.count(), kEvents);
            RawQueryLimits limits;
            nlohmann::json records = nlohmann::json::array();
            uint64_t count = 0;
            const RawStatement::Outcome outcome =
                RawStatement::run(RawStatement::databaseName(db.get()), "SELECT count(*) AS n FROM timeline_events",
                                  limits, records, count);
            ASSERT_TRUE(outcome.success) << outcome.errorMessage;
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].value("n", ""), std::to_string(kEvents));
        } else {
            bool said = false;
            for (const auto &line : log.lines()) {
                said = said || (line.level <= kLogError && line.tag == "TimelineManager" &&
                                line.text.find("cannot use its database") != std::string::npos);
            }
            EXPECT_TRUE(said) << "the host was not told";
        }
        manager.stop();
    }
}

}  // namespace
