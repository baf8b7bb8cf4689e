/*
 * Exercises the static helpers of Database against real SQLite connections: running statements,
 * reading a single number, and storing and reading key-value pairs. Most tests use the fixture's
 * in-memory database, which starts with an empty key-value table, while the last one needs a file
 * so that it can close and reopen it. Failures are checked as closely as results: what the error
 * text says, which SQLite code it ends with, and whether the caller's output is left alone or set
 * to zero.
 */
#include "timelines/database.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/recording_logger.h"
#include "support/test_certificates.h"

namespace {

using ::testing::EndsWith;

const char *const kCreateKvTable =
    "CREATE TABLE IF NOT EXISTS engine_kv_pairs( key_name CHAR(64) PRIMARY KEY NOT NULL, key_value TEXT);";
const char *const kTable = "engine_kv_pairs";

sqlite3 *openConnection(const std::string &name, int flags) {
    sqlite3 *db = nullptr;
    // SQLite usually hands out a handle even when opening fails, so it has to be closed on that
    // path as well. SQLITE_OPEN_FULLMUTEX serializes the calls on the connection, which the test
    // with several threads relies on.
    if (sqlite3_open_v2(name.c_str(), &db, flags | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

uint64_t rowCount(sqlite3 *db) {
    // Starts at a number no test expects, so a helper that did not write the count would be
    // noticed.
    uint64_t count = 99;
    EXPECT_TRUE(Database::execForSingleValue(db, "SELECT COUNT(*) FROM engine_kv_pairs;", count));
    return count;
}

class DatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        logger_.install();
        // An in-memory database belongs to its connection and disappears when that is closed, so
        // no rows pass from one test to the next.
        db_ = openConnection(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        ASSERT_NE(db_, nullptr);
        std::string error;
        ASSERT_TRUE(Database::exec(db_, nullptr, nullptr, kCreateKvTable, &error)) << error;
    }
    void TearDown() override { sqlite3_close(db_); }

    RecordingLogger logger_;
    sqlite3 *db_ = nullptr;
};

TEST_F(DatabaseTest, KeysAndValuesHoldingQuotesRoundTripWithoutChangingTheStatement) {
    // The strings with a nul inside are built with an explicit length, 3 + 1 + 3 = 7 and 3 + 1 + 5
    // = 9, because a plain literal would end at the nul.
    const struct {
        std::string key;
        std::string value;
    } cases[] = {
        {"shutdown_ok", "1"},
        {"double", "say \"hi\""},
        {"single", "it's"},
        {"both \" and '", "\"'\"'"},
        {"injection", "x\"); DROP TABLE engine_kv_pairs; --"},
        {"injection2", "x'); DELETE FROM engine_kv_pairs; --"},
        {"empty", ""},
        {std::string("nul\0key", 7), std::string("nul\0value", 9)},
    };
    for (const auto &c : cases) {
        std::string error;
        ASSERT_TRUE(Database::setKeyValue(db_, kTable, c.key, c.value, &error)) << error;
    }
    // Read back only after all pairs are stored, so a key that had overwritten another or run as
    // SQL would show. The row count then confirms one row for each pair.
    for (const auto &c : cases) {
        std::string read = "unset";
        ASSERT_TRUE(Database::getKeyValue(db_, kTable, c.key, read, nullptr));
        EXPECT_EQ(read, c.value) << c.key;
    }
    EXPECT_EQ(rowCount(db_), sizeof(cases) / sizeof(cases[0]));
}

TEST_F(DatabaseTest, MissingKeyLeavesValueUnchangedAndNullReadsEmpty) {
    std::string value = "before";
    std::string error = "untouched";
    // A missing key is a success that leaves the output alone, so a caller can put its default
    // there first. A stored NULL is different: the row exists, and it reads as an empty string.
    EXPECT_TRUE(Database::getKeyValue(db_, kTable, "absent", value, &error));
    EXPECT_EQ(value, "before");
    EXPECT_EQ(error, "untouched");

    ASSERT_TRUE(Database::exec(db_, nullptr, nullptr,
                               "INSERT INTO engine_kv_pairs (key_name, key_value) VALUES ('n', NULL);", nullptr));
    EXPECT_TRUE(Database::getKeyValue(db_, kTable, "n", value, nullptr));
    EXPECT_EQ(value, "");
}

TEST_F(DatabaseTest, SettingAKeyTwiceKeepsOneRowWithTheLastValue) {
    ASSERT_TRUE(Database::setKeyValue(db_, kTable, "shutdown_ok", "0", nullptr));
    ASSERT_TRUE(Database::setKeyValue(db_, kTable, "shutdown_ok", "1", nullptr));
    std::string value;
    ASSERT_TRUE(Database::getKeyValue(db_, kTable, "shutdown_ok", value, nullptr));
    EXPECT_EQ(value, "1");
    EXPECT_EQ(rowCount(db_), 1u);
}

TEST_F(DatabaseTest, CreatingTheTableAgainKeepsOneTableAndItsRows) {
    ASSERT_TRUE(Database::setKeyValue(db_, kTable, "kept", "yes", nullptr));
    ASSERT_TRUE(Database::exec(db_, nullptr, nullptr, kCreateKvTable, nullptr));
    uint64_t tables = 0;
    ASSERT_TRUE(Database::execForSingleValue(
        db_, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'engine_kv_pairs';", tables));
    EXPECT_EQ(tables, 1u);
    std::string value;
    ASSERT_TRUE(Database::getKeyValue(db_, kTable, "kept", value, nullptr));
    EXPECT_EQ(value, "yes");
}

TEST_F(DatabaseTest, SingleValueReadsTheFirstColumnOfTheFirstRowOrZero) {
    const struct {
        const char *sql;
        uint64_t expected;
    } cases[] = {
        {"SELECT 42;", 42},
        {"SELECT 9223372036854775807;", 9223372036854775807ull},
        {"SELECT NULL;", 0},
        {"SELECT 1 WHERE 0;", 0},
        {"SELECT COUNT(*) AS the_count FROM pragma_table_info('engine_kv_pairs') WHERE name = 'key_value'", 1},
        {"SELECT COUNT(*) AS the_count FROM pragma_table_info('engine_kv_pairs') WHERE name = 'tx_id'", 0},
        {"SELECT 5 UNION ALL SELECT 6;", 5},
    };
    for (const auto &c : cases) {
        // Set to 77 so that the expected zeros must have been written by the helper.
        uint64_t value = 77;
        EXPECT_TRUE(Database::execForSingleValue(db_, c.sql, value)) << c.sql;
        EXPECT_EQ(value, c.expected) << c.sql;
    }
}

int countRowsThenStop(void *argument, int, char **, char **) {
    ++*static_cast<int *>(argument);
    // A nonzero return makes sqlite3_exec stop and report SQLITE_ABORT, which Database::exec must
    // not pass on as a failure.
    return 1;
}

TEST_F(DatabaseTest, ExecTreatsACallbackThatStopsEarlyAsSuccess) {
    int rows = 0;
    EXPECT_TRUE(Database::exec(db_, countRowsThenStop, &rows, "SELECT 1 UNION ALL SELECT 2;", nullptr));
    EXPECT_EQ(rows, 1);
}

TEST_F(DatabaseTest, InvalidSqlFailsWithTheDatabaseMessageAndCode) {
    std::string error;
    EXPECT_FALSE(Database::exec(db_, nullptr, nullptr, "SELEC nonsense;", &error));
    EXPECT_THAT(error, EndsWith(" [dberror=1]"));
    // There must be some message in front of the code, not the code alone.
    EXPECT_GT(error.size(), std::string(" [dberror=1]").size());

    uint64_t value = 5;
    EXPECT_FALSE(Database::execForSingleValue(db_, "SELECT FROM;", value));
    // On failure the single value is set to 0, unlike the string of getKeyValue below, which keeps
    // what it held.
    EXPECT_EQ(value, 0u);

    error.clear();
    std::string read = "before";
    EXPECT_FALSE(Database::getKeyValue(db_, "no_such_table", "k", read, &error));
    EXPECT_THAT(error, EndsWith(" [dberror=1]"));
    EXPECT_EQ(read, "before");
}

// The statements of another thread on the same connection (the engine's
// clean-up runs beside its marks) never put their message in place of that
// of a helper's failure: each failure names its own error, every time.
TEST_F(DatabaseTest, AFailureNamesItsOwnErrorWhileAnotherThreadUsesTheConnection) {
    // The trigger makes every insert fail with a text of its own and SQLite's constraint code 19,
    // so the expected error is known to the letter.
    ASSERT_TRUE(Database::exec(db_, nullptr, nullptr,
                               "CREATE TRIGGER refuse BEFORE INSERT ON engine_kv_pairs "
                               "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;",
                               nullptr));
    std::atomic<bool> done{false};
    std::vector<std::thread> others;
    for (int i = 0; i < 2; ++i) {
        // SQLite keeps one last error per connection. A successful SELECT between a helper's
        // failure and its look at the message would replace that message.
        others.emplace_back([this, &done] {
            while (!done.load()) Database::exec(db_, nullptr, nullptr, "SELECT 1;", nullptr);
        });
    }
    // Collects the distinct wrong messages, so a failure prints each once and not up to 4000
    // times.
    std::set<std::string> wrong;
    for (int i = 0; i < 2000; ++i) {
        std::string error;
        // Two kinds of failure are tried: this one happens while the statement runs, the missing
        // table below already when it is prepared. Both checks are EXPECT, since leaving the test
        // with unjoined threads would end the process.
        EXPECT_FALSE(Database::setKeyValue(db_, kTable, "k", "v", &error));
        if (error != "refused by the test [dberror=19]") wrong.insert(error);
        std::string value;
        error.clear();
        EXPECT_FALSE(Database::getKeyValue(db_, "no_such_table", "k", value, &error));
        if (error != "no such table: no_such_table [dberror=1]") wrong.insert(error);
    }
    // Has to come before the joins, because the threads loop until they see it.
    done = true;
    for (std::thread &other : others) other.join();
    EXPECT_THAT(wrong, ::testing::IsEmpty());
}

TEST_F(DatabaseTest, TableNamesOtherThanPlainIdentifiersAreRefused) {
    // A table name cannot be bound as a parameter and becomes part of the SQL text, so the helpers
    // check it first. Refused here are an empty name, one with a second statement, one with a
    // quote and one that starts with a digit. Code 21 is SQLITE_MISUSE.
    for (const std::string table : {"", "engine_kv_pairs; DROP TABLE engine_kv_pairs", "a\"b", "1abc"}) {
        std::string error;
        std::string value;
        EXPECT_FALSE(Database::setKeyValue(db_, table, "k", "v", &error)) << table;
        EXPECT_THAT(error, EndsWith(" [dberror=21]"));
        EXPECT_FALSE(Database::getKeyValue(db_, table, "k", value, nullptr)) << table;
    }
    EXPECT_FALSE(logger_.linesContaining("invalid table name").empty());
    EXPECT_EQ(rowCount(db_), 0u);
}

TEST(DatabaseBadConnectionTest, NullConnectionFailsAndLogs) {
    RecordingLogger logger;
    logger.install();
    std::string error;
    std::string value = "before";
    uint64_t number = 3;
    EXPECT_FALSE(Database::exec(nullptr, nullptr, nullptr, "SELECT 1;", &error));
    EXPECT_EQ(error, "no database connection [dberror=21]");
    EXPECT_FALSE(Database::getKeyValue(nullptr, kTable, "k", value, nullptr));
    EXPECT_EQ(value, "before");
    EXPECT_FALSE(Database::setKeyValue(nullptr, kTable, "k", "v", nullptr));
    EXPECT_FALSE(Database::execForSingleValue(nullptr, "SELECT 1;", number));
    EXPECT_EQ(number, 0u);
    // One log line for each of the four calls, including those that were given no error string.
    EXPECT_EQ(logger.count("no database connection"), 4u);
}

TEST(DatabaseBadConnectionTest, ClosedAndReadOnlyConnectionsFail) {
    RecordingLogger logger;
    logger.install();
    ScopedTempDir dir;
    const std::string path = dir.file("engine.sqlite");

    // The owner nulls its handle when it closes the connection.
    sqlite3 *db = openConnection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(Database::exec(db, nullptr, nullptr, kCreateKvTable, nullptr));
    ASSERT_TRUE(Database::setKeyValue(db, kTable, "shutdown_ok", "1", nullptr));
    // sqlite3_close returns SQLITE_BUSY while a prepared statement is still open, so this also
    // shows that the helpers have finalized theirs.
    ASSERT_EQ(sqlite3_close(db), SQLITE_OK);
    db = nullptr;
    EXPECT_FALSE(Database::setKeyValue(db, kTable, "shutdown_ok", "0", nullptr));

    db = openConnection(path, SQLITE_OPEN_READONLY);
    ASSERT_NE(db, nullptr);
    std::string error;
    EXPECT_FALSE(Database::setKeyValue(db, kTable, "shutdown_ok", "0", &error));
    // Code 8 is SQLITE_READONLY. Reading still works on such a connection and finds the value
    // stored before the file was closed.
    EXPECT_THAT(error, EndsWith(" [dberror=8]"));
    std::string value;
    EXPECT_TRUE(Database::getKeyValue(db, kTable, "shutdown_ok", value, nullptr));
    EXPECT_EQ(value, "1");
    sqlite3_close(db);
}

}  // namespace
