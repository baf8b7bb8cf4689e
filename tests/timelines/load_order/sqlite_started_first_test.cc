// A host that uses SQLite itself and started it before the library's code
// ran: SQLite's allocator cannot be wrapped, and raw statements are bounded
// by SQLite's process-wide heap limit instead. A program of its own, as the
// order of start is the process's.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/task_executor.h"
#include "support/preparation_cost_maker.h"
#include "support/test_certificates.h"
#include "support/timeline_store.h"
#include "timelines/raw_statement.h"
#include "timelines/sqlite_memory_account.h"
#include "timelines/timeline.h"
#include "timelines/timeline_event.h"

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

    RawStatement::Outcome run(const std::string &sql, const RawQueryLimits &limits, int64_t &answeredMs) {
        nlohmann::json records = nlohmann::json::array();
        uint64_t count = 0;
        const auto began = std::chrono::steady_clock::now();
        RawStatement::Outcome outcome =
            RawStatement::run(RawStatement::databaseName(db_.get()), sql, limits, records, count);
        answeredMs = msSince(began);
        return outcome;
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

// The engine's event writes, large rows of a growing in-memory store, meet
// the limit a statement set: each one is stored all the same.
TEST_F(SqliteStartedFirstTest, EveryEventRowIsStoredBesideCostlyStatements) {
    constexpr int kEvents = 60;
    ScopedTempDir dir;
    TaskExecutor writes;
    writes.setName("testWrites");
    writes.start();
    auto *timeline = new Timeline("G", "g");
    timeline->addRef();
    timeline->setStorageDirectory(dir.file("G"));
    timeline->setDatabase(db_.get());
    timeline->setExecutor(&writes);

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

}  // namespace
