#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/engine_fixture.h"
#include "support/scoped_env.h"
#include "support/test_gate.h"
#include "support/wait_until.h"
#include "tavrix/capi/library_frame.h"
#include "timelines/database.h"

extern char **environ;

namespace {

constexpr char kUnexpectedShutdown[] = "database: detected previously unexpected shutdown";
constexpr char kDisabledByEnvironment[] = "database operation has been disabled by environment";
constexpr char kInitializedIn[] = "initialized database in";
constexpr char kCleanupCompleted[] = "database cleanup operation completed in";
// Names the database file of the child test below; the child runs only when
// it is set.
constexpr char kChildDatabaseVariable[] = "TAVRIX_TEST_KILLED_ENGINE_DB";

// A connection of the test's own to a database file.
class TestConnection {
public:
    explicit TestConnection(const std::string &path, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            const char *vfs = nullptr) {
        openResult_ = sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_FULLMUTEX, vfs);
        // The engine's clean-up may hold the file for a moment.
        sqlite3_busy_timeout(db_, 10000);
    }
    // Opened the way a host's raw statements open theirs: the engine
    // connection's file name and VFS, read-only.
    static std::unique_ptr<TestConnection> readerOf(sqlite3 *engineDb) {
        const char *filename = sqlite3_db_filename(engineDb, "main");
        sqlite3_vfs *vfs = nullptr;
        sqlite3_file_control(engineDb, "main", SQLITE_FCNTL_VFS_POINTER, &vfs);
        return std::make_unique<TestConnection>(filename != nullptr ? filename : "", SQLITE_OPEN_READONLY,
                                                vfs != nullptr ? vfs->zName : nullptr);
    }
    ~TestConnection() { sqlite3_close_v2(db_); }
    TestConnection(const TestConnection &) = delete;
    TestConnection &operator=(const TestConnection &) = delete;

    bool exec(const char *sql) { return Database::exec(db_, nullptr, nullptr, sql, nullptr); }
    uint64_t single(const char *sql) {
        uint64_t value = 0;
        EXPECT_TRUE(Database::execForSingleValue(db_, sql, value)) << sql;
        return value;
    }
    std::string value(const std::string &key) {
        std::string value = "<absent>";
        EXPECT_TRUE(Database::getKeyValue(db_, "engine_kv_pairs", key, value, nullptr)) << sqlite3_errmsg(db_);
        return value;
    }
    std::string marker() { return value("shutdown_ok"); }
    bool opened() const { return openResult_ == SQLITE_OK; }

private:
    sqlite3 *db_ = nullptr;
    int openResult_ = SQLITE_ERROR;
};

bool fileExists(const std::string &path) {
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

std::string pagedFileName(const std::string &pid) { return "tavrix-engine-paged-" + pid + ".sqlite"; }

size_t countLinesContaining(const RecordingLogger &logger, const std::string &text) {
    return logger.linesContaining(text).size();
}

class EngineDatabaseTest : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        databaseFile = dir.file("engine.sqlite");
        useFileDatabase(databaseFile);
    }

    void useFileDatabase(const std::string &name) {
        policy.json["database"] = {{"type", 2}, {"fixedFileName", name}};
    }

    // Starts a fresh engine; what the timeline manager was handed is in
    // timelineGiven.
    void startEngine() {
        ASSERT_TRUE(makeEngine());
        ASSERT_TRUE(engine->start());
    }

    std::string databaseFile;
};

TEST_F(EngineDatabaseTest, PathFollowsTheDatabaseType) {
    struct Case {
        nlohmann::json database;
        std::string expected;
    };
    const Case cases[] = {
        {{{"type", 0}}, ":memory:"},
        {{{"type", 7}}, ":memory:"},
        {{{"type", 1}}, dir.file(pagedFileName(std::to_string(getpid())))},
        {{{"type", 2}}, dir.path() + "/tavrix-engine.sqlite"},
        {{{"type", 2}, {"fixedFileName", "bare.sqlite"}}, dir.path() + "/bare.sqlite"},
        {{{"type", 2}, {"fixedFileName", "relative/x.sqlite"}}, "relative/x.sqlite"},
        {{{"type", 2}, {"fixedFileName", "win\\x.sqlite"}}, "win\\x.sqlite"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.database.dump());
        policy.json["database"] = c.database;
        ASSERT_TRUE(makeEngine());
        EXPECT_EQ(engine->databasePath(), c.expected);
    }
}

TEST_F(EngineDatabaseTest, MarkerDecidesMaintenanceAcrossOrderlyStops) {
    startEngine();
    ASSERT_NE(engine->database(), nullptr);
    EXPECT_EQ(timelineGiven->database, engine->database());
    EXPECT_TRUE(timelineGiven->maintenance);
    EXPECT_EQ(countLinesContaining(logger, kUnexpectedShutdown), 0u);
    EXPECT_EQ(countLinesContaining(logger, kInitializedIn), 1u);
    {
        TestConnection connection(databaseFile);
        EXPECT_EQ(connection.marker(), "0");
    }
    engine->stop();
    EXPECT_EQ(engine->database(), nullptr);
    {
        TestConnection connection(databaseFile);
        EXPECT_EQ(connection.marker(), "1");
    }

    // The same engine started again, then a new engine: both trust the marker.
    ASSERT_TRUE(engine->start());
    EXPECT_FALSE(timelineGiven->maintenance);
    startEngine();
    EXPECT_FALSE(timelineGiven->maintenance);
    EXPECT_EQ(countLinesContaining(logger, kUnexpectedShutdown), 0u);
}

// Runs only as the child of the next test: starts an engine on the named file
// and dies without stopping it.
TEST(EngineDatabaseChild, StartsAndIsKilled) {
    const char *file = std::getenv(kChildDatabaseVariable);
    if (file == nullptr) GTEST_SKIP() << "runs only as a child process";
    ScopedTempDir dir;
    TestEnginePolicy policy;
    policy.json["dataDirectory"] = dir.path();
    policy.json["audio"] = {{"hardwareEnabled", false}};
    policy.json["database"] = {{"type", 2}, {"fixedFileName", file}};
    Engine engine;
    ASSERT_TRUE(engine.performInitialization());
    engine.setUserIdentity(policy.identityText().c_str());
    ASSERT_TRUE(engine.setPolicy(policy.text().c_str()));
    ASSERT_TRUE(engine.start());
    ASSERT_NE(engine.database(), nullptr);
    kill(getpid(), SIGKILL);
}

TEST_F(EngineDatabaseTest, KilledEngineIsDetectedAtTheNextStart) {
    // The child is this test program again, running only the test above; the
    // sharding variables of the parent would filter it out.
    std::vector<std::string> environment;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "GTEST_", 6) != 0) environment.emplace_back(*entry);
    }
    environment.push_back(std::string(kChildDatabaseVariable) + "=" + databaseFile);
    std::vector<char *> envp;
    for (auto &entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = "/proc/self/exe";
    std::string filter = "--gtest_filter=EngineDatabaseChild.StartsAndIsKilled";
    char *argv[] = {program.data(), filter.data(), nullptr};

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Keeps the child's test banner out of this test's output.
        const int devNull = open("/dev/null", O_WRONLY);
        if (devNull >= 0) dup2(devNull, STDOUT_FILENO);
        execve(argv[0], argv, envp.data());
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exit status " << WEXITSTATUS(status);
    ASSERT_EQ(WTERMSIG(status), SIGKILL);
    {
        TestConnection connection(databaseFile);
        ASSERT_EQ(connection.marker(), "0");
    }

    startEngine();
    EXPECT_EQ(countLinesContaining(logger, kUnexpectedShutdown), 1u);
    EXPECT_TRUE(timelineGiven->maintenance);
}

TEST_F(EngineDatabaseTest, MemoryDatabasesAlwaysAskForMaintenanceSilently) {
    for (int type : {0, 1}) {
        SCOPED_TRACE(type);
        policy.json["database"] = {{"type", type}};
        // A reader of the previous run keeps its database alive: the next
        // run still starts on a new one.
        std::unique_ptr<TestConnection> previousReader;
        for (int run = 0; run < 2; ++run) {
            startEngine();
            ASSERT_NE(engine->database(), nullptr);
            EXPECT_TRUE(timelineGiven->maintenance);
            previousReader = TestConnection::readerOf(engine->database());
            ASSERT_TRUE(previousReader->opened());
        }
    }
    EXPECT_EQ(countLinesContaining(logger, kUnexpectedShutdown), 0u);
}

TEST_F(EngineDatabaseTest, EveryTypeOpensASecondTimeReadOnly) {
    for (int type : {0, 1, 2}) {
        SCOPED_TRACE(type);
        policy.json["database"]["type"] = type;
        startEngine();
        ASSERT_NE(engine->database(), nullptr);
        ASSERT_TRUE(Database::setKeyValue(engine->database(), "engine_kv_pairs", "probe", "seen", nullptr));
        const auto reader = TestConnection::readerOf(engine->database());
        ASSERT_TRUE(reader->opened());
        EXPECT_EQ(reader->value("probe"), "seen");
        EXPECT_EQ(reader->marker(), "0");
        EXPECT_EQ(reader->single("SELECT COUNT(*) FROM sqlite_master WHERE name = 'timeline_events'"), 1u);
        EXPECT_FALSE(reader->exec("INSERT INTO engine_kv_pairs VALUES ('reader', 'wrote');"));

        // The clean-up (VACUUM) works on each, with the reader open.
        drainSlowIo();
        const size_t cleanups = countLinesContaining(logger, kCleanupCompleted);
        engine->requestDatabaseCleanup();
        housekeep();
        drainSlowIo();
        EXPECT_EQ(countLinesContaining(logger, kCleanupCompleted), cleanups + 1);
        EXPECT_EQ(logger.count("database cleanup failed"), 0u);
        EXPECT_EQ(reader->value("probe"), "seen");
        if (type == 0) {
            // No smaller than ":memory:" was at SQLite's 1 GiB default.
            sqlite3_int64 limit = -1;
            ASSERT_EQ(sqlite3_file_control(engine->database(), "main", SQLITE_FCNTL_SIZE_LIMIT, &limit), SQLITE_OK);
            EXPECT_GT(limit, sqlite3_int64{1} << 31);
        }
        destroyEngine();
    }
}

TEST_F(EngineDatabaseTest, PagedFileLivesInTheDataDirectoryWhileTheEngineRuns) {
    // Pids stay below pid_max, so that one never runs; the parent does.
    std::string deadPid;
    std::ifstream("/proc/sys/kernel/pid_max") >> deadPid;
    ASSERT_FALSE(deadPid.empty());
    const std::string own = dir.file(pagedFileName(std::to_string(getpid())));
    const std::string dead = dir.file(pagedFileName(deadPid));
    const std::string live = dir.file(pagedFileName(std::to_string(getppid())));
    for (const std::string &path : {own, own + "-journal", dead, dead + "-journal", live}) {
        ASSERT_TRUE(writeTextFile(path, "not a database"));
    }

    policy.json["database"] = {{"type", 1}};
    startEngine();
    ASSERT_NE(engine->database(), nullptr);
    EXPECT_EQ(engine->databasePath(), own);
    EXPECT_EQ(std::string(sqlite3_db_filename(engine->database(), "main")), own);
    EXPECT_TRUE(fileExists(own));
    EXPECT_FALSE(fileExists(dead));
    EXPECT_FALSE(fileExists(dead + "-journal"));
    EXPECT_TRUE(fileExists(live));

    engine->stop();
    EXPECT_FALSE(fileExists(own));
    EXPECT_FALSE(fileExists(own + "-journal"));
}

TEST_F(EngineDatabaseTest, EngineWriteWaitsForAReaderInsteadOfFailing) {
    for (int type : {0, 1, 2}) {
        SCOPED_TRACE(type);
        policy.json["database"]["type"] = type;
        startEngine();
        ASSERT_NE(engine->database(), nullptr);
        const auto reader = TestConnection::readerOf(engine->database());
        ASSERT_TRUE(reader->opened());

        std::promise<void> holding;
        std::thread holder([&] {
            // The read transaction keeps the shared lock until COMMIT.
            EXPECT_TRUE(reader->exec("BEGIN;"));
            EXPECT_EQ(reader->value("shutdown_ok"), "0");
            holding.set_value();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_TRUE(reader->exec("COMMIT;"));
        });
        holding.get_future().wait();
        std::string error;
        EXPECT_TRUE(Database::setKeyValue(engine->database(), "engine_kv_pairs", "written", "after the reader",
                                          &error))
            << error;
        holder.join();
        EXPECT_EQ(reader->value("written"), "after the reader");
        destroyEngine();
    }
}

TEST_F(EngineDatabaseTest, ForcedMaintenanceIgnoresAnOrderlyMarker) {
    startEngine();
    engine->stop();
    policy.json["database"]["forceMaintenance"] = true;
    startEngine();
    EXPECT_TRUE(timelineGiven->maintenance);
    EXPECT_EQ(logger.count("forcing database maintenance as per policy"), 1u);
    TestConnection connection(databaseFile);
    EXPECT_EQ(connection.marker(), "0");
}

TEST_F(EngineDatabaseTest, OldTimelineTableGainsTxIdOnce) {
    {
        TestConnection connection(databaseFile);
        ASSERT_TRUE(connection.exec(
            "CREATE TABLE timeline_events( event_id CHAR(38) PRIMARY KEY NOT NULL, group_id CHAR(38) NOT NULL, type INT "
            "NOT NULL, direction INT NOT NULL, this_node_id CHAR(38) NULL, ts_started DATETIME NOT NULL, ts_ended "
            "DATETIME NULL, in_progress BOOL NOT NULL, file_uri TEXT NULL, node_id CHAR(38) NULL, alias CHAR(16) NULL, "
            "rxtx_flags INT NULL, metadata TEXT NULL, archived BOOL NULL);"));
    }
    const char *txIdColumns = "SELECT COUNT(*) FROM pragma_table_info('timeline_events') WHERE name = 'tx_id'";
    for (int run = 0; run < 2; ++run) {
        startEngine();
        ASSERT_NE(engine->database(), nullptr);
        destroyEngine();
        TestConnection connection(databaseFile);
        EXPECT_EQ(connection.single(txIdColumns), 1u);
        EXPECT_EQ(connection.single("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_timeline_events_tx_id'"), 1u);
    }
    EXPECT_EQ(countLinesContaining(logger, "failed to add tx_id column"), 0u);
}

TEST_F(EngineDatabaseTest, FailingIndexLeavesTheEngineWithoutDatabaseAndTheMarkerAlone) {
    {
        // A table holding an index's name makes that index impossible; the
        // marker says the previous run did not stop in order.
        TestConnection connection(databaseFile);
        ASSERT_TRUE(connection.exec("CREATE TABLE idx_timeline_events_type(x INT);"));
        ASSERT_TRUE(connection.exec(
            "CREATE TABLE engine_kv_pairs( key_name CHAR(64) PRIMARY KEY NOT NULL, key_value TEXT);"));
        ASSERT_TRUE(connection.exec("INSERT INTO engine_kv_pairs VALUES ('shutdown_ok', '0');"));
    }
    startEngine();
    EXPECT_EQ(engine->database(), nullptr);
    EXPECT_EQ(timelineGiven->database, nullptr);
    EXPECT_EQ(countLinesContaining(logger, "database: failed to create index 'idx_timeline_events_type' ("), 1u);
    EXPECT_EQ(countLinesContaining(logger, kInitializedIn), 1u);
    EXPECT_TRUE(engine->isRunning());
    housekeep();
    engine->stop();

    TestConnection connection(databaseFile);
    EXPECT_EQ(connection.marker(), "0");
}

TEST_F(EngineDatabaseTest, UnopenableFileLeavesTheEngineWithoutDatabase) {
    useFileDatabase(dir.file("missing-directory/engine.sqlite"));
    startEngine();
    EXPECT_EQ(engine->database(), nullptr);
    EXPECT_EQ(logger.count("zvt_sqlite3_open() failed"), 1u);
    EXPECT_EQ(countLinesContaining(logger, kInitializedIn), 1u);
}

TEST_F(EngineDatabaseTest, DisabledByEnvironmentNeverQueuesCleanup) {
    for (const char *value : {"Y", "N"}) {
        SCOPED_TRACE(value);
        ScopedEnv disable("TAVRIX_DISABLE_DATABASE", value);
        logger.clear();
        ASSERT_TRUE(makeEngine());
        engine->slowIo().setCollectNamedTaskCounts(true);
        ASSERT_TRUE(engine->start());
        housekeep();
        drainSlowIo();
        const bool disabled = std::string(value) == "Y";
        EXPECT_EQ(logger.count(kDisabledByEnvironment), disabled ? 1u : 0u);
        EXPECT_EQ(engine->database() == nullptr, disabled);
        EXPECT_EQ(timelineGiven->database, engine->database());
        EXPECT_EQ(engine->slowIo().getNamedTaskCounts()["cleanDatabase"] > 0, !disabled);
        destroyEngine();
    }
}

TEST_F(EngineDatabaseTest, OneCleanupAtATime) {
    ASSERT_TRUE(makeEngine());
    engine->slowIo().setCollectNamedTaskCounts(true);
    TestGate gate;
    ASSERT_TRUE(engine->slowIo().submit("holdSlowIo", [&gate] { gate.pass(); }));
    gate.waitEntered();
    // The open queues one clean-up behind the held task; the first pass's
    // check finds it still pending.
    ASSERT_TRUE(engine->start());
    housekeep();
    EXPECT_EQ(engine->slowIo().getNamedTaskCounts()["cleanDatabase"], 1u);
    gate.open();
    drainSlowIo();
    EXPECT_EQ(countLinesContaining(logger, kCleanupCompleted), 1u);
    EXPECT_FALSE(engine->isDatabaseCleanupNeeded());

    // The timeline store's request reaches the library's engine.
    LibraryFrame::instance().engine.store(engine.get());
    requestEngineDatabaseCleanup();
    LibraryFrame::instance().engine.store(nullptr);
    EXPECT_TRUE(engine->isDatabaseCleanupNeeded());
    requestEngineDatabaseCleanup();
}

TEST_F(EngineDatabaseTest, KeyValuesWithQuotesRoundTrip) {
    startEngine();
    const std::string key = "it's \"the\" key";
    const std::string value = "a \"quoted\" 'value'; DROP TABLE engine_kv_pairs;";
    ASSERT_TRUE(Database::setKeyValue(engine->database(), "engine_kv_pairs", key, value, nullptr));
    std::string read;
    ASSERT_TRUE(Database::getKeyValue(engine->database(), "engine_kv_pairs", key, read, nullptr));
    EXPECT_EQ(read, value);
    engine->stop();
    TestConnection connection(databaseFile);
    EXPECT_EQ(connection.marker(), "1");
}

} // namespace
