// A host that puts in an allocator of its own after the library wrapped
// SQLite's at load (SQLite takes one before it initialises, or after
// sqlite3_shutdown): raw statements must see that their accounts count
// nothing and be bounded by SQLite's heap limit instead. A program of its
// own, as the allocator is the process's.

#include <gtest/gtest.h>

#include <malloc.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "support/preparation_cost_maker.h"
#include "support/timeline_store.h"
#include "timelines/raw_statement.h"
#include "timelines/sqlite_memory_account.h"

namespace {

// The host's allocator: the C library's, without the library's wrapper.
void *hostMalloc(int bytes) { return std::malloc(static_cast<size_t>(bytes)); }
void hostFree(void *block) { std::free(block); }
void *hostRealloc(void *block, int bytes) { return std::realloc(block, static_cast<size_t>(bytes)); }
int hostSize(void *block) { return block != nullptr ? static_cast<int>(malloc_usable_size(block)) : 0; }
int hostRoundup(int bytes) { return (bytes + 7) & ~7; }
int hostInit(void *) { return SQLITE_OK; }
void hostShutdown(void *) {}

bool wrappedAtLoad = false;
bool hostAllocatorTaken = false;

// SQLite's heap may grow, beyond the ceiling, by its reserve for the
// process's other connections and the pages the statement reads.
constexpr int64_t kHeapMarginBytes = 12000000;
constexpr int64_t kAnswerMarginMs = 1000;
// How long after its answer a statement's thread may take to end: it frees
// what it made, under the sanitizers.
constexpr uint32_t kEndedWithinMs = 3000;

int64_t msSince(std::chrono::steady_clock::time_point began) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
}

// Statements that SQLite's allocations alone bound while they are prepared:
// a parse tree copied at every level, a join planned many times.
TEST(SqliteAllocatorReplacedTest, StatementsAreBoundedWithoutTheWrapper) {
    ASSERT_TRUE(wrappedAtLoad) << "the library did not wrap the allocator at load";
    ASSERT_TRUE(hostAllocatorTaken);
    EXPECT_FALSE(SqliteMemoryAccount::installed());
    // Should a statement go unbounded, it stops here instead of at the
    // machine's memory.
    sqlite3_hard_heap_limit64(int64_t{600} << 20);

    TimelineTestDatabase db;
    for (const char *index : {"group_id", "type", "direction", "ts_started", "node_id", "alias"}) {
        ASSERT_TRUE(db.exec(std::string("CREATE INDEX i_") + index + " ON timeline_events(" + index + ");"));
    }
    for (int i = 0; i < 30; ++i) {
        const std::string id = std::to_string(i);
        ASSERT_TRUE(db.exec("INSERT INTO timeline_events VALUES('e" + id + "', 'G', 1, 1, 'n', " + id + ", " + id +
                            ", 0, '', 'n', 'a" + id + "', 0, '{}', 0, 0);"));
    }
    RawQueryLimits limits;
    limits.timeBudgetMs = 1000;
    limits.memoryCeilingBytes = 4000000;
    PreparationCostMaker maker(limits.statementLengthLimit(), 20261216);
    for (const auto shape : {PreparationCostMaker::kChainUsedTwice, PreparationCostMaker::kJoinPlannedOften}) {
        const std::string sql = maker.make(shape);
        SCOPED_TRACE(sql.substr(0, 300));
        ASSERT_TRUE(RawStatement::waitUntilNoneEnding(60000));
        const int64_t heapBefore = sqlite3_memory_used();
        sqlite3_memory_highwater(1);
        nlohmann::json records = nlohmann::json::array();
        uint64_t count = 0;
        const auto began = std::chrono::steady_clock::now();
        const RawStatement::Outcome outcome =
            RawStatement::run(RawStatement::databaseName(db.get()), sql, limits, records, count);
        EXPECT_LT(msSince(began), limits.timeBudgetMs + kAnswerMarginMs) << outcome.errorMessage;
        EXPECT_TRUE(RawStatement::waitUntilNoneEnding(kEndedWithinMs)) << "its thread still runs";
        EXPECT_LT(sqlite3_memory_highwater(0) - heapBefore,
                  static_cast<int64_t>(limits.memoryCeilingBytes) + kHeapMarginBytes)
            << outcome.errorMessage;
    }
    EXPECT_TRUE(RawStatement::waitUntilNoneEnding(60000));
    sqlite3_hard_heap_limit64(0);
}

// The probe an allocation makes tells nothing when a heap limit refuses it
// (the host's, or a statement's lowered one): the wrapper is then not taken
// to be in, and the statement is bounded by the heap limit, not by an
// account that would count nothing.
TEST(SqliteAllocatorReplacedTest, ARefusedProbeIsNotTakenForTheWrapper) {
    ASSERT_TRUE(hostAllocatorTaken);
    sqlite3_hard_heap_limit64(1);
    const bool installed = SqliteMemoryAccount::installed();
    sqlite3_hard_heap_limit64(0);
    sqlite3_soft_heap_limit64(0);
    EXPECT_FALSE(installed);
}

}  // namespace

int main(int argc, char **argv) {
    // The library's wrapper is in (an allocation on an account is counted)
    // until the host replaces it, as a host may before initialising SQLite.
    wrappedAtLoad = SqliteMemoryAccount::installed();
    sqlite3_shutdown();
    static const sqlite3_mem_methods host = {hostMalloc, hostFree,  hostRealloc, hostSize,
                                             hostRoundup, hostInit, hostShutdown, nullptr};
    hostAllocatorTaken = sqlite3_config(SQLITE_CONFIG_MALLOC, &host) == SQLITE_OK && sqlite3_initialize() == SQLITE_OK;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
