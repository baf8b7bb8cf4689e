#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/repeated_line_throttle.h"
#include "platform/machine_lock.h"
#include "support/child_test_case.h"
#include "support/engine_fixture.h"
#include "support/opener_fixtures.h"
#include "support/returned_in_time.h"
#include "support/rollback_journal.h"
#include "support/scoped_env.h"
#include "support/test_gate.h"
#include "support/wait_until.h"
#include "tavrix/capi/library_frame.h"
#include "tavrix/engine/database_in_use_mark.h"
#include "tavrix/engine/paged_database_file.h"
#include "tavrix/engine/production_timeline_manager.h"
#include "timelines/timeline.h"
#include "timelines/timeline_event.h"
#include "timelines/database.h"
#include "timelines/raw_query_limits.h"
#include "timelines/raw_statement.h"

namespace {

constexpr char kUnexpectedShutdown[] = "database: detected previously unexpected shutdown";
constexpr char kDisabledByEnvironment[] = "database operation has been disabled by environment";
constexpr char kInitializedIn[] = "initialized database in";
constexpr char kCleanupCompleted[] = "database cleanup operation completed in";
// Names the database file of the child test below; the child runs only when
// it is set.
constexpr char kChildDatabaseVariable[] = "TAVRIX_TEST_KILLED_ENGINE_DB";
// "<token>|<data directory>|<folder of the ready and go files>" for the child
// that holds a paged database; it runs only when this is set.
constexpr char kHolderVariable[] = "TAVRIX_TEST_PAGED_HOLDER";
// The paged database's folders, "tavrix-engine-paged-" and six letters or digits.
constexpr char kPagedFolderPrefix[] = "tavrix-engine-paged-";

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

unsigned modeOf(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string textOf(const std::string &path) {
    const std::vector<uint8_t> bytes = readBinaryFile(path);
    return std::string(bytes.begin(), bytes.end());
}

// The first column of the first row of a query on the connection, or
// "<error: …>".
std::string firstText(sqlite3 *db, const char *sql) {
    sqlite3_stmt *statement = nullptr;
    std::string text;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK || sqlite3_step(statement) != SQLITE_ROW) {
        text = std::string("<error: ") + sqlite3_errmsg(db) + ">";
    } else if (const unsigned char *value = sqlite3_column_text(statement, 0)) {
        text = reinterpret_cast<const char *>(value);
    }
    sqlite3_finalize(statement);
    return text;
}

// A policy for an engine of a child or of a test's own, beside the fixture's.
void useStandalonePolicy(TestEnginePolicy &policy, const std::string &dataDirectory, const nlohmann::json &database) {
    policy.json["dataDirectory"] = dataDirectory;
    policy.json["audio"] = {{"hardwareEnabled", false}};
    policy.json["database"] = database;
}

bool startStandaloneEngine(Engine &engine, const TestEnginePolicy &policy) {
    if (!engine.performInitialization()) return false;
    engine.setUserIdentity(policy.identityText().c_str());
    return engine.setPolicy(policy.text().c_str()) && engine.start();
}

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

    // Starts a fresh engine with the real timeline store (rows and event
    // files) in place of the recording one.
    void startEngineWithTimelineStore() {
        destroyEngine();
        EngineFactories factories;
        factories.makeTimelineManager = makeProductionTimelineManager;
        engine = std::make_unique<Engine>(std::move(factories));
        ASSERT_TRUE(engine->performInitialization());
        engine->setUserIdentity(policy.identityText().c_str());
        ASSERT_TRUE(engine->setPolicy(policy.text().c_str()));
        ASSERT_TRUE(engine->start());
    }

    // Records that many application events on group G of the running engine
    // (their files are written at once, their rows on slowIo).
    void recordEvents(int count) {
        Timeline *timeline = nullptr;
        ASSERT_TRUE(engine->engineMainQ().submitAndWait(
            "acquireGroupTimeline", [&] { timeline = engine->acquireGroupTimeline("G", "g"); }));
        ASSERT_NE(timeline, nullptr);
        for (int i = 0; i < count; ++i) {
            TimelineEvent *event = timeline->beginEvent(TimelineEvent::kTypeApplication,
                                                        TimelineEvent::kKindMetadata, TimelineEvent::kDirectionNone, 0);
            event->addRef();
            TimelineEvent::endAndRelease(event);
        }
        timeline->release();
    }

    // One run of the real timeline store that records three events in a
    // fixed store of its own, named after the case, with no event files
    // from an earlier case; the engine is stopped after it.
    void recordThreeEventsInANewStore(const std::string &name) {
        logger.clear();
        databaseFile = dir.file(name + ".sqlite");
        useFileDatabase(databaseFile);
        std::error_code ignored;
        std::filesystem::remove_all(dir.file("timelines"), ignored);
        startEngineWithTimelineStore();
        recordEvents(3);
        engine->stop();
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
        // The folder where each open makes its file.
        {{{"type", 1}}, dir.path()},
        {{{"type", 2}}, dir.path() + "/tavrix-engine.sqlite"},
        {{{"type", 2}, {"fixedFileName", "bare.sqlite"}}, dir.path() + "/bare.sqlite"},
        {{{"type", 2}, {"fixedFileName", "relative/x.sqlite"}}, "relative/x.sqlite"},
        // A backslash is a character of the name, not a separator.
        {{{"type", 2}, {"fixedFileName", "win\\x.sqlite"}}, dir.path() + "/win\\x.sqlite"},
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

// The mark beside the file lives while the engine runs, and goes at an
// orderly stop with every row, whatever is at its name: a link there is
// removed, never followed, and what it leads to stays as it was.
TEST_F(EngineDatabaseTest, TheMarkBesideTheFileLivesWhileTheEngineRunsAndIsNeverFollowed) {
    const std::string besideMark = databaseFile + ".in-use";
    startEngine();
    EXPECT_TRUE(fileExists(besideMark));
    EXPECT_EQ(modeOf(besideMark), 0600u);
    engine->stop();
    EXPECT_FALSE(fileExists(besideMark));

    ScopedTempDir elsewhere;
    const std::string target = elsewhere.file("target");
    ASSERT_TRUE(writeTextFile(target, "untouched"));
    std::filesystem::create_symlink(target, besideMark);
    startEngine();
    EXPECT_TRUE(timelineGiven->maintenance);
    EXPECT_TRUE(std::filesystem::is_symlink(besideMark));
    engine->stop();
    EXPECT_FALSE(std::filesystem::is_symlink(besideMark));
    EXPECT_EQ(textOf(target), "untouched");
}

// A start that was to rebuild the timeline rows (the previous run, whose
// timeline store used the database, was killed) but ran no timeline store
// leaves the rows as suspect as it found them: its stop keeps the database
// marked in use, so that a start with timelines rebuilds them.
TEST_F(EngineDatabaseTest, ARebuildNoTimelineStoreRanIsStillDue) {
    startEngine();
    engine->stop();
    // What the killed run leaves: its "0", and the mark its timeline store
    // made beside the file.
    ASSERT_TRUE(TestConnection(databaseFile).exec("UPDATE engine_kv_pairs SET key_value = '0' "
                                                  "WHERE key_name = 'shutdown_ok';"));
    ASSERT_TRUE(writeTextFile(databaseFile + ".in-use", ""));
    for (const bool enabled : {false, true}) {
        SCOPED_TRACE(enabled ? "with timelines" : "without timelines");
        policy.json["timelines"]["enabled"] = enabled;
        timelineGiven->maintenance = false;
        startEngine();
        EXPECT_EQ(countLinesContaining(logger, kUnexpectedShutdown), enabled ? 2u : 1u);
        engine->stop();
        EXPECT_EQ(TestConnection(databaseFile).marker(), enabled ? "1" : "0");
        EXPECT_EQ(fileExists(databaseFile + ".in-use"), !enabled);
    }
    EXPECT_TRUE(timelineGiven->maintenance);
}

// A run without a timeline store (the daemon's engine always runs so) misses
// no row: a new store, one stopped in order and one whose run of that kind
// was killed are each recorded as stopped in order, with no mark beside the
// file at any time, and a start with timelines then trusts them.
TEST_F(EngineDatabaseTest, AStoreNoTimelineStoreUsedIsRecordedAsStoppedInOrder) {
    const std::string besideMark = databaseFile + ".in-use";
    policy.json["timelines"]["enabled"] = false;
    const struct {
        const char *previousEnd;
        bool killed;
    } runs[] = {{"a new store", false}, {"an orderly stop", false}, {"a killed run", true}};
    for (const auto &run : runs) {
        SCOPED_TRACE(run.previousEnd);
        if (run.killed) {
            ASSERT_TRUE(TestConnection(databaseFile).exec("UPDATE engine_kv_pairs SET key_value = '0' "
                                                          "WHERE key_name = 'shutdown_ok';"));
        }
        startEngine();
        ASSERT_NE(engine->database(), nullptr);
        EXPECT_FALSE(fileExists(besideMark));
        engine->stop();
        EXPECT_EQ(TestConnection(databaseFile).marker(), "1");
        EXPECT_FALSE(fileExists(besideMark));
    }
    EXPECT_EQ(countLinesContaining(logger, kUnexpectedShutdown), 1u);
    EXPECT_EQ(countLinesContaining(logger, "timeline rows are incomplete"), 0u);
    EXPECT_EQ(countLinesContaining(logger, "of a database in use"), 0u);

    policy.json["timelines"]["enabled"] = true;
    timelineGiven->maintenance = true;
    startEngine();
    EXPECT_FALSE(timelineGiven->maintenance);
    EXPECT_TRUE(fileExists(besideMark));
    engine->stop();
    EXPECT_FALSE(fileExists(besideMark));
}

constexpr char kRowsIncomplete[] =
    "database: the timeline rows are incomplete (2 event rows could not be written): the database is not marked as "
    "stopped in order, so the next start rebuilds them from the event files";

// A stop while the timeline store lacks rows of its event files leaves the
// database marked as in use, so that the next start rebuilds them.
TEST_F(EngineDatabaseTest, MissingTimelineRowsKeepTheDatabaseMarkedInUse) {
    timelineGiven->missingRows = "2 event rows could not be written";
    startEngine();
    engine->stop();
    EXPECT_EQ(TestConnection(databaseFile).marker(), "0");
    EXPECT_EQ(countLinesContaining(logger, kRowsIncomplete), 1u);

    timelineGiven->missingRows.clear();
    startEngine();
    EXPECT_TRUE(timelineGiven->maintenance);
    engine->stop();
    EXPECT_EQ(TestConnection(databaseFile).marker(), "1");
    EXPECT_EQ(countLinesContaining(logger, kRowsIncomplete), 1u);
}

// What makes the mark beside the database fail, while a test sets it.
int noSpaceForTheMark(int, const char *, int, mode_t) {
    errno = ENOSPC;
    return -1;
}

// Puts a failing maker of the mark beside the database in place while it
// lives.
struct FailingInUseMark {
    FailingInUseMark() { DatabaseInUseMark::setCreateFunctionForTesting(&noSpaceForTheMark); }
    ~FailingInUseMark() { DatabaseInUseMark::setCreateFunctionForTesting(nullptr); }
    FailingInUseMark(const FailingInUseMark &) = delete;
    FailingInUseMark &operator=(const FailingInUseMark &) = delete;
};

// A start that cannot mark its database in use (here a trigger refuses the
// mark) would leave an unclean end, or a stop with rows missing, the previous
// run's "1": it marks the database while it runs, or else at the stop, and
// the mark beside the file tells the next start to rebuild whatever the
// database holds. Only when neither can be written does the stop say that
// the next start may not rebuild. The stop makes the mark beside the file
// again where it went while the engine ran.
TEST_F(EngineDatabaseTest, AMarkOfADatabaseInUseThatFailedIsWrittenLater) {
    const struct {
        const char *name;
        bool housekeepingPass;
        bool refusedAtTheStop;
        bool markBesideFails;
        const char *marker;
        bool nextStartRebuilds;
        bool markRemovedWhileRunning = false;
    } cases[] = {
        {"marked by a housekeeping pass", true, false, false, "0", true},
        {"marked by the stop", false, false, false, "0", true},
        {"marked beside the file only", false, true, false, "1", true},
        {"never marked", false, true, true, "1", false},
        {"marked beside the file, which went while it ran", false, true, false, "1", true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        logger.clear();
        databaseFile = dir.file(std::string(c.name) + ".sqlite");
        const std::string besideMark = databaseFile + ".in-use";
        useFileDatabase(databaseFile);
        {
            TestConnection connection(databaseFile);
            ASSERT_TRUE(connection.exec(
                "CREATE TABLE engine_kv_pairs( key_name CHAR(64) PRIMARY KEY NOT NULL, key_value TEXT);"
                "INSERT INTO engine_kv_pairs VALUES ('shutdown_ok', '1');"
                "CREATE TRIGGER refuse_in_use BEFORE INSERT ON engine_kv_pairs WHEN NEW.key_value = '0' "
                "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;"));
        }
        timelineGiven->missingRows = "2 event rows could not be written";
        std::unique_ptr<FailingInUseMark> failingMark;
        if (c.markBesideFails) failingMark = std::make_unique<FailingInUseMark>();
        startEngine();
        ASSERT_NE(engine->database(), nullptr);
        EXPECT_EQ(countLinesContaining(logger, "database: cannot mark the database in use (refused by the test "
                                               "[dberror=19]): the engine marks it again while it runs"),
                  1u);
        EXPECT_EQ(countLinesContaining(logger, "database: cannot make the mark '" + besideMark +
                                                   "' of a database in use (No space left on device): the engine "
                                                   "makes it again while it runs"),
                  c.markBesideFails ? 1u : 0u);
        EXPECT_EQ(fileExists(besideMark), !c.markBesideFails);
        EXPECT_EQ(timelineGiven->missingRowsRecorded, !c.markBesideFails);
        EXPECT_EQ(TestConnection(databaseFile).marker(), "1");
        if (!c.refusedAtTheStop) {
            ASSERT_TRUE(TestConnection(databaseFile).exec("DROP TRIGGER refuse_in_use;"));
        }
        if (c.markRemovedWhileRunning) {
            ASSERT_TRUE(std::filesystem::remove(besideMark));
        }
        if (c.housekeepingPass) {
            housekeep();
            drainSlowIo();
            EXPECT_EQ(TestConnection(databaseFile).marker(), "0");
            EXPECT_EQ(countLinesContaining(logger, "database: marked the database in use"), 1u);
        }
        engine->stop();
        EXPECT_EQ(TestConnection(databaseFile).marker(), c.marker);
        const std::string closingLine =
            c.markBesideFails
                ? "database: the timeline rows are incomplete (2 event rows could not be written) and neither the "
                  "database (refused by the test [dberror=19]) nor the mark '" +
                      besideMark +
                      "' beside it (No space left on device) can be marked in use: the next start may find the mark "
                      "of an orderly stop and not rebuild them; start it with \"forceMaintenance\""
                : std::string(kRowsIncomplete);
        EXPECT_EQ(countLinesContaining(logger, closingLine), 1u);
        EXPECT_EQ(fileExists(besideMark), !c.markBesideFails);
        failingMark.reset();

        timelineGiven->missingRows.clear();
        startEngine();
        EXPECT_EQ(timelineGiven->maintenance, c.nextStartRebuilds);
        destroyEngine();
    }
}

// Called with each connection the engine opens while a test sets it.
void waitBrieflyForLocks(sqlite3 *connection) { sqlite3_busy_timeout(connection, 100); }
void refuseEveryWrite(sqlite3 *connection) {
    sqlite3_exec(connection, "PRAGMA query_only = 1;", nullptr, nullptr, nullptr);
}

struct ScopedDatabaseOpenedHook {
    explicit ScopedDatabaseOpenedHook(Engine::DatabaseOpenedHook hook) {
        Engine::setDatabaseOpenedHookForTesting(hook);
    }
    ~ScopedDatabaseOpenedHook() { Engine::setDatabaseOpenedHookForTesting(nullptr); }
    ScopedDatabaseOpenedHook(const ScopedDatabaseOpenedHook &) = delete;
    ScopedDatabaseOpenedHook &operator=(const ScopedDatabaseOpenedHook &) = delete;
};

// With the real timeline store: a run whose database takes none of its writes
// (another connection's read transaction from before the start to after the
// stop, or a database that refuses every write, as a read-only file does)
// loses none of its event rows: the next start, with nothing in the way,
// rebuilds them from the event files, though the database still holds the
// previous run's mark of an orderly stop.
TEST_F(EngineDatabaseTest, RowsADatabaseRefusedAreRebuiltAtTheNextStart) {
    const struct {
        const char *name;
        Engine::DatabaseOpenedHook hook;
        bool readerHoldsItsLock;
    } cases[] = {
        {"a reader's lock held from before the start to after the stop", &waitBrieflyForLocks, true},
        {"a database that refuses every write", &refuseEveryWrite, false},
    };
    policy.json["timelines"] = {{"enabled", true}, {"disableSigningAndVerification", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        recordThreeEventsInANewStore(c.name);
        EXPECT_EQ(TestConnection(databaseFile).single("SELECT COUNT(*) FROM timeline_events;"), 3u);

        {
            const ScopedDatabaseOpenedHook hook(c.hook);
            TestConnection reader(databaseFile);
            if (c.readerHoldsItsLock) {
                ASSERT_TRUE(reader.exec("BEGIN;"));
                EXPECT_EQ(reader.marker(), "1");
            }
            startEngineWithTimelineStore();
            recordEvents(4);
            engine->stop();
            if (c.readerHoldsItsLock) {
                ASSERT_TRUE(reader.exec("COMMIT;"));
            }
        }
        EXPECT_EQ(TestConnection(databaseFile).single("SELECT COUNT(*) FROM timeline_events;"), 3u);
        EXPECT_EQ(TestConnection(databaseFile).marker(), "1");
        EXPECT_EQ(countLinesContaining(logger, "it is written again while the engine runs, or rebuilt from its file "
                                               "at the next start"),
                  4u);
        EXPECT_EQ(countLinesContaining(logger, "database: the timeline rows are incomplete (4 event rows could not be "
                                               "written): the database is not marked as stopped in order, so the "
                                               "next start rebuilds them from the event files"),
                  1u);

        startEngineWithTimelineStore();
        EXPECT_EQ(countLinesContaining(logger, "database: found the mark '" + databaseFile + ".in-use' of a database "
                                               "in use"),
                  1u);
        engine->stop();
        EXPECT_EQ(TestConnection(databaseFile).single("SELECT COUNT(*) FROM timeline_events;"), 7u);
        EXPECT_FALSE(fileExists(databaseFile + ".in-use"));
        destroyEngine();
    }
}

// A store named through a link has its mark beside the file the link leads
// to, in the folder judged, not beside the link: the store named by its real
// path finds the mark its linked name's run left, and the other way round.
TEST_F(EngineDatabaseTest, TheMarkLiesBesideTheFileTheNameLeadsTo) {
    ScopedTempDir elsewhere;
    const std::string real = elsewhere.file("real.sqlite");
    const std::string linked = dir.file("linked.sqlite");
    std::filesystem::create_symlink(real, linked);
    const std::string names[] = {linked, real, linked};
    for (size_t run = 0; run < std::size(names); ++run) {
        SCOPED_TRACE(names[run]);
        logger.clear();
        useFileDatabase(names[run]);
        // Rows missing at each stop; the database then says nothing of it,
        // so that only the mark tells the next start.
        timelineGiven->missingRows = "2 event rows could not be written";
        startEngine();
        ASSERT_NE(engine->database(), nullptr);
        EXPECT_TRUE(fileExists(real + ".in-use"));
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(linked + ".in-use")));
        if (run > 0) {
            EXPECT_TRUE(timelineGiven->maintenance);
            EXPECT_EQ(countLinesContaining(logger, "database: found the mark '" + real + ".in-use' of a database in use"),
                      1u);
        }
        engine->stop();
        EXPECT_TRUE(fileExists(real + ".in-use"));
        ASSERT_TRUE(TestConnection(real).exec("UPDATE engine_kv_pairs SET key_value = '1' "
                                              "WHERE key_name = 'shutdown_ok';"));
    }
}

// The answer of the real timeline store to a query of group G's events.
nlohmann::json queryGroupG(Engine &engine) {
    Timeline *timeline = nullptr;
    EXPECT_TRUE(engine.engineMainQ().submitAndWait("acquireGroupTimeline",
                                                   [&] { timeline = engine.acquireGroupTimeline("G", "g"); }));
    if (timeline == nullptr) return nlohmann::json::object();
    const std::string answer = timeline->query("{}");
    timeline->release();
    return nlohmann::json::parse(answer);
}

// A database that takes no writes (a read-only file or folder; here a
// connection that refuses every write) keeps serving the rows it holds: a
// run that missed none stops in order though "1" cannot be written, and the
// next start does not rebuild; rows a run did miss stay due, their rebuild
// is left to a start that can write (a rebuild would only fail and leave the
// store without any row), and that start rebuilds them.
TEST_F(EngineDatabaseTest, ADatabaseThatTakesNoWritesServesTheRowsItHolds) {
    constexpr char kRebuildStaysDue[] =
        "database: the database takes no writes, so the timeline store serves the rows it holds without rebuilding "
        "them; their rebuild stays due until a start can write the database";
    const struct {
        const char *name;
        int eventsWhileReadOnly;
        bool rebuildDue;
    } cases[] = {
        {"no row missed", 0, false},
        {"rows missed", 4, true},
    };
    policy.json["timelines"] = {{"enabled", true}, {"disableSigningAndVerification", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        recordThreeEventsInANewStore(c.name);
        {
            const ScopedDatabaseOpenedHook hook(&refuseEveryWrite);
            startEngineWithTimelineStore();
            recordEvents(c.eventsWhileReadOnly);
            engine->stop();
            EXPECT_EQ(fileExists(databaseFile + ".in-use"), c.rebuildDue);

            logger.clear();
            startEngineWithTimelineStore();
            const nlohmann::json answer = queryGroupG(*engine);
            EXPECT_TRUE(answer.value("success", false)) << answer.dump();
            EXPECT_EQ(answer.value("count", 0), 3) << answer.dump();
            EXPECT_EQ(countLinesContaining(logger, "the timeline store cannot use its database"), 0u);
            EXPECT_EQ(countLinesContaining(logger, "rebuilding timeline database"), 0u);
            EXPECT_EQ(countLinesContaining(logger, kRebuildStaysDue), c.rebuildDue ? 1u : 0u);
            engine->stop();
            EXPECT_EQ(fileExists(databaseFile + ".in-use"), c.rebuildDue);
        }
        logger.clear();
        startEngineWithTimelineStore();
        EXPECT_EQ(countLinesContaining(logger, "rebuilding timeline database"), c.rebuildDue ? 1u : 0u);
        engine->stop();
        EXPECT_EQ(TestConnection(databaseFile).single("SELECT COUNT(*) FROM timeline_events;"),
                  3u + static_cast<unsigned>(c.eventsWhileReadOnly));
        EXPECT_EQ(TestConnection(databaseFile).marker(), "1");
        EXPECT_FALSE(fileExists(databaseFile + ".in-use"));
        destroyEngine();
    }
}

// Runs only as the child of the next test: starts an engine on the named file
// and dies without stopping it.
TEST(EngineDatabaseChild, StartsAndIsKilled) {
    const char *file = std::getenv(kChildDatabaseVariable);
    if (file == nullptr) GTEST_SKIP() << "runs only as a child process";
    ScopedTempDir dir;
    TestEnginePolicy policy;
    useStandalonePolicy(policy, dir.path(), {{"type", 2}, {"fixedFileName", file}});
    Engine engine;
    ASSERT_TRUE(startStandaloneEngine(engine, policy));
    ASSERT_NE(engine.database(), nullptr);
    kill(getpid(), SIGKILL);
}

TEST_F(EngineDatabaseTest, KilledEngineIsDetectedAtTheNextStart) {
    // The child's test banner stays out of this test's output.
    const pid_t child = startChildTestCase("EngineDatabaseChild.StartsAndIsKilled",
                                           std::string(kChildDatabaseVariable) + "=" + databaseFile, "");
    ASSERT_GE(child, 0);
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

TEST_F(EngineDatabaseTest, PagedFileIsTheEnginesOwnAndOnlyUnheldLeftoversGo) {
    // Folders as engines leave them: one whose engine died (its lock held by
    // nobody), one whose engine runs (its lock held here), and a link to a
    // folder elsewhere that only looks dead.
    ScopedTempDir elsewhere;
    const std::string dead = dir.file(std::string(kPagedFolderPrefix) + "dead00");
    const std::string live = dir.file(std::string(kPagedFolderPrefix) + "live00");
    const std::string linked = elsewhere.file("target");
    std::vector<std::string> folders = {dead, live, linked};
    // Another user's folder, which is never this engine's to judge.
    const std::string others = dir.file(std::string(kPagedFolderPrefix) + "other0");
    if (geteuid() == 0) folders.push_back(others);
    for (const std::string &folder : folders) {
        ASSERT_TRUE(std::filesystem::create_directory(folder));
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
        ASSERT_TRUE(writeTextFile(folder + "/engine.sqlite", "not a database"));
        ASSERT_TRUE(writeTextFile(folder + "/engine.sqlite-journal", "not a journal"));
        // Leaves the lock file, held by nobody.
        MachineLock lock;
        std::string error;
        ASSERT_EQ(lock.acquire("engine", folder, error), MachineLock::kAcquired) << error;
    }
    MachineLock liveLock;
    std::string error;
    ASSERT_EQ(liveLock.acquire("engine", live, error), MachineLock::kAcquired) << error;
    std::filesystem::create_directory_symlink(linked, dir.file(std::string(kPagedFolderPrefix) + "link00"));
    if (geteuid() == 0) {
        ASSERT_EQ(chown(others.c_str(), 65534, 65534), 0);
    }

    policy.json["database"] = {{"type", 1}};
    startEngine();
    ASSERT_NE(engine->database(), nullptr);
    const std::string own = sqlite3_db_filename(engine->database(), "main");
    const std::filesystem::path folder = std::filesystem::path(own).parent_path();
    EXPECT_EQ(folder.parent_path().string(), dir.path());
    EXPECT_EQ(folder.filename().string().rfind(kPagedFolderPrefix, 0), 0u) << own;
    EXPECT_EQ(modeOf(own), 0600u);
    EXPECT_EQ(modeOf(folder.string()), 0700u);
    EXPECT_FALSE(fileExists(dead));
    for (const std::string &kept : folders) {
        if (kept != dead) {
            EXPECT_TRUE(fileExists(kept + "/engine.sqlite")) << kept;
        }
    }

    // A second engine of this process on the same directory makes a file of
    // its own; neither sees the other's rows.
    TestEnginePolicy secondPolicy;
    useStandalonePolicy(secondPolicy, dir.path(), {{"type", 1}});
    Engine second;
    ASSERT_TRUE(startStandaloneEngine(second, secondPolicy));
    ASSERT_NE(second.database(), nullptr);
    const std::string secondFile = sqlite3_db_filename(second.database(), "main");
    EXPECT_NE(secondFile, own);
    ASSERT_TRUE(Database::setKeyValue(engine->database(), "engine_kv_pairs", "owner", "first", nullptr));
    ASSERT_TRUE(Database::setKeyValue(second.database(), "engine_kv_pairs", "owner", "second", nullptr));
    EXPECT_EQ(TestConnection::readerOf(engine->database())->value("owner"), "first");
    EXPECT_EQ(TestConnection::readerOf(second.database())->value("owner"), "second");
    second.stop();
    EXPECT_FALSE(fileExists(std::filesystem::path(secondFile).parent_path()));
    EXPECT_TRUE(fileExists(own));

    engine->stop();
    EXPECT_FALSE(fileExists(folder));
    EXPECT_TRUE(fileExists(live + "/engine.sqlite"));
}

// Runs only as a child of the next test, in a pid namespace of its own: starts
// an engine with a paged database in the given data directory, writes its
// token there, says where its file is, and once told to end checks that its
// rows are still its own, read by the file's name as raw statements read them.
TEST(EngineDatabaseChild, HoldsAPagedDatabaseUntilTold) {
    const char *arguments = std::getenv(kHolderVariable);
    if (arguments == nullptr) GTEST_SKIP() << "runs only as a child process";
    std::vector<std::string> parts;
    std::stringstream stream(arguments);
    for (std::string part; std::getline(stream, part, '|');) parts.push_back(part);
    ASSERT_EQ(parts.size(), 3u) << arguments;
    const std::string &token = parts[0];
    const std::string &syncDirectory = parts[2];
    TestEnginePolicy policy;
    useStandalonePolicy(policy, parts[1], {{"type", 1}});
    Engine engine;
    ASSERT_TRUE(startStandaloneEngine(engine, policy));
    ASSERT_NE(engine.database(), nullptr);
    ASSERT_TRUE(Database::setKeyValue(engine.database(), "engine_kv_pairs", "owner", token, nullptr));
    const std::string file = sqlite3_db_filename(engine.database(), "main");
    const std::string ready = syncDirectory + "/ready-" + token;
    ASSERT_TRUE(writeTextFile(ready + ".new", file));
    std::filesystem::rename(ready + ".new", ready);
    ASSERT_TRUE(waitUntil([&] { return fileExists(syncDirectory + "/go"); }, std::chrono::seconds(120)));

    EXPECT_TRUE(fileExists(file));
    const auto reader = TestConnection::readerOf(engine.database());
    ASSERT_TRUE(reader->opened());
    EXPECT_EQ(reader->value("owner"), token);
    std::string owner;
    EXPECT_TRUE(Database::getKeyValue(engine.database(), "engine_kv_pairs", "owner", owner, nullptr));
    EXPECT_EQ(owner, token);
    engine.stop();
}

// Hosts sharing one data directory, two of them each pid 1 of a pid namespace
// of its own (a pid there names nothing here, or the same number as the
// other's): each keeps its own file and rows, and a start removes only the
// folder of the one that was killed.
TEST_F(EngineDatabaseTest, PagedFilesStayApartAcrossPidNamespaces) {
    if (geteuid() != 0) GTEST_SKIP() << "making a pid namespace and mounting its /proc needs root";
    policy.json["database"] = {{"type", 1}};
    startEngine();
    ASSERT_NE(engine->database(), nullptr);
    ASSERT_TRUE(Database::setKeyValue(engine->database(), "engine_kv_pairs", "owner", "parent", nullptr));

    ScopedTempDir sync;
    const std::vector<std::string> tokens = {"first", "second"};
    std::vector<std::unique_ptr<ChildProcess>> holders;
    std::vector<std::string> files;
    for (const std::string &token : tokens) {
        const std::string output = sync.file("output-" + token);
        const pid_t pid = startChildTestCase(
            "EngineDatabaseChild.HoldsAPagedDatabaseUntilTold",
            std::string(kHolderVariable) + "=" + token + "|" + dir.path() + "|" + sync.path(), output, true);
        if (pid < 0) GTEST_SKIP() << "cannot make a pid namespace: " << std::strerror(errno);
        holders.push_back(std::make_unique<ChildProcess>(pid));
        ChildProcess &holder = *holders.back();
        int status = 0;
        bool ended = false;
        const std::string ready = sync.file("ready-" + token);
        ASSERT_TRUE(waitUntil([&] { return fileExists(ready) || (ended = holder.ended(status)); },
                              std::chrono::seconds(120)));
        if (ended && WIFEXITED(status) && WEXITSTATUS(status) == kNoPidNamespaceExit) {
            GTEST_SKIP() << "cannot mount a /proc of a pid namespace's own";
        }
        ASSERT_FALSE(ended) << token << " ended early (status " << status << "):\n" << textOf(output);
        files.push_back(textOf(ready));
    }
    EXPECT_NE(files[0], files[1]);

    const std::string own = sqlite3_db_filename(engine->database(), "main");
    EXPECT_TRUE(fileExists(own));
    {
        const auto reader = TestConnection::readerOf(engine->database());
        ASSERT_TRUE(reader->opened()) << "the file of this process's engine is gone";
        EXPECT_EQ(reader->value("owner"), "parent");
    }

    // The second holder dies with its engine running: its folder is a
    // leftover, which the next start here removes; the first holder's stays.
    holders[1]->kill9();
    ASSERT_TRUE(fileExists(files[1]));
    engine->stop();
    ASSERT_TRUE(engine->start());
    ASSERT_NE(engine->database(), nullptr);
    EXPECT_FALSE(fileExists(std::filesystem::path(files[1]).parent_path()));
    EXPECT_TRUE(fileExists(files[0]));

    ASSERT_TRUE(writeTextFile(sync.file("go"), ""));
    const int status = holders[0]->wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the first holder failed (status " << status << "):\n" << textOf(sync.file("output-first"));
}

// Another user who may write the data directory (open to all here, like
// /tmp) cannot put a rollback journal where SQLite looks for the engine's:
// SQLite would play it back into the file at the next read.
TEST_F(EngineDatabaseTest, AnotherUsersJournalNeverReachesThePagedFile) {
    if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
    policy.json["database"] = {{"type", 1}};
    startEngine();
    ASSERT_NE(engine->database(), nullptr);
    ASSERT_TRUE(Database::setKeyValue(engine->database(), "engine_kv_pairs", "probe", "genuine", nullptr));
    const std::string file = sqlite3_db_filename(engine->database(), "main");

    // A journal whose pages say "forged": taken from a copy of the file while
    // a transaction changes that row again.
    ScopedTempDir work;
    const std::string copy = work.file("copy.sqlite");
    ASSERT_TRUE(std::filesystem::copy_file(file, copy));
    std::vector<uint8_t> journal;
    {
        TestConnection connection(copy);
        ASSERT_TRUE(connection.exec("UPDATE engine_kv_pairs SET key_value = 'forged' WHERE key_name = 'probe';"));
        ASSERT_TRUE(connection.exec("PRAGMA synchronous=OFF;"));
        ASSERT_TRUE(connection.exec("BEGIN; UPDATE engine_kv_pairs SET key_value = 'x' WHERE key_name = 'probe';"));
        journal = readBinaryFile(copy + "-journal");
        ASSERT_TRUE(connection.exec("ROLLBACK;"));
    }
    ASSERT_FALSE(journal.empty());

    // Planted as nobody (65534), where SQLite looks for the file's journal.
    const std::string journalPath = file + "-journal";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const bool asNobody = setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
        const int fd = asNobody ? open(journalPath.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644) : -1;
        const bool written = fd >= 0 && write(fd, journal.data(), journal.size()) == ssize_t(journal.size());
        _exit(written ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const bool planted = WIFEXITED(status) && WEXITSTATUS(status) == 0;

    std::string value;
    EXPECT_TRUE(Database::getKeyValue(engine->database(), "engine_kv_pairs", "probe", value, nullptr));
    EXPECT_EQ(value, "genuine") << (planted ? "uid 65534 planted a journal beside the file" : "");
    EXPECT_EQ(firstText(engine->database(), "PRAGMA integrity_check;"), "ok");
    EXPECT_TRUE(Database::setKeyValue(engine->database(), "engine_kv_pairs", "after", "written", nullptr));
}

// What flock(2) answers in the tests below: an error, or EINTR that many
// times before the real flock(2) answers.
std::atomic<int> flockError{ENOLCK};
std::atomic<int> flockInterruptions{0};

int failingFlock(int fd, int operation) {
    if (flockError.load() == EINTR && flockInterruptions.fetch_sub(1) <= 0) return ::flock(fd, operation);
    errno = flockError.load();
    return -1;
}

// Restores the real flock(2) when the test ends, however it ends.
struct FailingFlock {
    explicit FailingFlock(int error, int interruptions = 0) {
        flockError = error;
        flockInterruptions = interruptions;
        MachineLock::setFlockFunctionForTesting(&failingFlock);
    }
    ~FailingFlock() { MachineLock::setFlockFunctionForTesting(nullptr); }
    FailingFlock(const FailingFlock &) = delete;
    FailingFlock &operator=(const FailingFlock &) = delete;
};

// Works in `directory` while it lives (nowhere else when empty), then
// where it worked before.
class ScopedWorkingDirectory {
public:
    explicit ScopedWorkingDirectory(const std::string &directory) : before_(std::filesystem::current_path()) {
        if (!directory.empty()) std::filesystem::current_path(directory);
    }
    ~ScopedWorkingDirectory() {
        std::error_code ignored;
        std::filesystem::current_path(before_, ignored);
    }
    ScopedWorkingDirectory(const ScopedWorkingDirectory &) = delete;
    ScopedWorkingDirectory &operator=(const ScopedWorkingDirectory &) = delete;

private:
    std::filesystem::path before_;
};

std::vector<std::string> pagedFoldersIn(const std::string &directory) {
    std::vector<std::string> found;
    std::error_code error;
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(kPagedFolderPrefix, 0) == 0) found.push_back(name);
    }
    return found;
}

// Where no lock can be taken, no folder is ever told from a live one: a start
// leaves none behind, says why, telling a file system that gives no locks
// from a lock that failed for another reason (naming its errno), and runs
// without a database as for a file that cannot be opened. An interrupted
// flock is tried again.
TEST_F(EngineDatabaseTest, PagedDatabaseWhereLocksFailLeavesNothingBehind) {
    policy.json["database"] = {{"type", 1}};
    const struct {
        int error;
        // The reason the line gives after "database: cannot make the paged
        // database file (", up to the folder; null when the database is made.
        const char *reason;
        const char *errnoName;
    } cases[] = {
        {ENOLCK, "no lock can be taken in '", ""},
        {EOPNOTSUPP, "no lock can be taken in '", ""},
        {EIO, "the lock of a new folder in '", " [EIO]"},
        {EMFILE, "the lock of a new folder in '", " [EMFILE]"},
        {ENFILE, "the lock of a new folder in '", " [ENFILE]"},
        {EINTR, nullptr, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::strerror(c.error));
        logger.clear();
        {
            FailingFlock failing(c.error, 3);
            for (int start = 0; start < 2; ++start) {
                startEngine();
                EXPECT_TRUE(engine->isRunning());
                if (c.reason == nullptr) {
                    ASSERT_NE(engine->database(), nullptr);
                    EXPECT_EQ(pagedFoldersIn(dir.path()).size(), 1u);
                } else {
                    EXPECT_EQ(engine->database(), nullptr);
                    EXPECT_EQ(timelineGiven->database, nullptr);
                    EXPECT_EQ(pagedFoldersIn(dir.path()), std::vector<std::string>{}) << "after start " << start;
                }
                destroyEngine();
                flockInterruptions = 3;
            }
        }
        const auto lines = logger.linesContaining("database: cannot make the paged database file (");
        if (c.reason == nullptr) {
            EXPECT_EQ(lines.size(), 0u) << lines[0].text;
            continue;
        }
        ASSERT_EQ(lines.size(), 2u) << logger.count("database:");
        EXPECT_NE(lines[0].text.find(std::string("database: cannot make the paged database file (") + c.reason +
                                     dir.path() + "'"),
                  std::string::npos)
            << lines[0].text;
        EXPECT_NE(lines[0].text.find(std::string(std::strerror(c.error)) + c.errnoName), std::string::npos)
            << lines[0].text;

        // Locks that work again: the next start has its database there.
        startEngine();
        ASSERT_NE(engine->database(), nullptr);
        EXPECT_EQ(pagedFoldersIn(dir.path()).size(), 1u);
        destroyEngine();
        EXPECT_EQ(pagedFoldersIn(dir.path()), std::vector<std::string>{});
    }
}

// The folders of a case of the folder tests below: "parent", and in it
// "data", the folder judged; when `linked`, "data" lies in "elsewhere"
// instead and is reached through the link "parent/data", owned by
// `linkOwner` (0: this process's user). "data" is not made when `withData`
// is false. Their modes and owners are given by giveModesAndOwners, once
// the case has put what it needs in them.
void makeCaseFolders(const std::string &parent, const std::string &real, bool linked, bool withData,
                     uid_t linkOwner) {
    ASSERT_TRUE(std::filesystem::create_directories(withData ? real : parent));
    if (linked) {
        ASSERT_TRUE(std::filesystem::create_directory(parent));
        ASSERT_TRUE(plantLink(parent + "/data", real, linkOwner != 0 ? linkOwner : geteuid()));
    }
}

// Modes and owners (0: as made) of "data" (where it was made: `dataMode`
// not 0) and of "parent".
void giveModesAndOwners(const std::string &parent, unsigned parentMode, uid_t parentOwner, const std::string &real,
                        unsigned dataMode, uid_t dataOwner) {
    if (dataMode != 0) {
        ASSERT_EQ(chmod(real.c_str(), dataMode), 0);
        if (dataOwner != 0) {
            ASSERT_EQ(chown(real.c_str(), dataOwner, dataOwner), 0);
        }
    }
    ASSERT_EQ(chmod(parent.c_str(), parentMode), 0);
    if (parentOwner != 0) {
        ASSERT_EQ(chown(parent.c_str(), parentOwner, parentOwner), 0);
    }
}

// A folder that other users may write and that has no sticky bit lets any of
// them rename the live paged folder and put their own in its place (raw
// statements, which open the file by its name, would read theirs), and so
// does one whose owner is another user than root or the engine's, whatever
// its mode: no paged database is made in or below one, and its leftovers are
// not touched. The folders judged, and named, are those the system resolves
// the data directory through; a link on the way that the system would not
// follow (another user's, in a folder with the sticky bit open to all that
// is not theirs) is refused likewise.
TEST_F(EngineDatabaseTest, PagedDatabaseRefusesAFolderOthersMayRenameIn) {
    constexpr uid_t kNobody = 65534;
    struct Case {
        const char *name;
        // Modes of the folder above the data directory and of the data
        // directory, which is "data" in it, or reached through the link
        // "data" there when `linked`.
        unsigned parentMode;
        unsigned dataMode;
        bool linked;
        // The folder the refusal names, relative to the parent ("" for the
        // parent itself); null when the database is made.
        const char *refused;
        // Owners given to the parent and the data directory (0: as made).
        uid_t parentOwner = 0;
        uid_t dataOwner = 0;
        // The data directory as given, relative to the parent as the working
        // directory, beside "upg", a folder open to all; null: its absolute
        // path.
        const char *relative = nullptr;
        // Owner given to the link "data" when `linked` (0: as made).
        uid_t linkOwner = 0;
    };
    const Case cases[] = {
        {"open to all", 0700, 0777, false, "data"},
        {"open to its group", 0700, 0770, false, "data"},
        {"open to all below a folder open to all", 0777, 0777, false, "data"},
        {"private below a folder open to all", 0777, 0700, false, ""},
        {"private, linked from a folder open to its group", 0770, 0700, true, ""},
        {"open to all with the sticky bit", 0700, 01777, false, nullptr},
        {"private below a folder open to all with the sticky bit", 01777, 0700, false, nullptr},
        {"private", 0700, 0700, false, nullptr},
        {"another user's, open to none", 0700, 0755, false, "data", 0, kNobody},
        {"another user's, open to all with the sticky bit", 0700, 01777, false, "data", 0, kNobody},
        {"private below another user's folder open to all with the sticky bit", 01777, 0700, false, "", kNobody},
        {"open to all, given as 'data/.'", 0700, 0777, false, "data", 0, 0, "data/."},
        {"private, given as 'upg/../data'", 0700, 0700, false, nullptr, 0, 0, "upg/../data"},
        {"private, linked from a folder open to all with the sticky bit", 01777, 0700, true, nullptr},
        {"private, linked by another user from a folder open to all with the sticky bit", 01777, 0700, true, "data", 0,
         0, nullptr, kNobody},
        {"private, linked by the owner of a folder open to all with the sticky bit", 01777, 0700, true, "", kNobody, 0,
         nullptr, kNobody},
    };
    policy.json["database"] = {{"type", 1}};
    std::vector<std::string> skipped;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if ((c.parentOwner != 0 || c.dataOwner != 0 || c.linkOwner != 0) && geteuid() != 0) {
            skipped.push_back(c.name);
            continue;
        }
        logger.clear();
        ScopedTempDir top;
        const std::string parent = top.file("parent");
        const std::string real = (c.linked ? top.file("elsewhere") : parent) + "/data";
        ASSERT_NO_FATAL_FAILURE(makeCaseFolders(parent, real, c.linked, true, c.linkOwner));
        ASSERT_TRUE(std::filesystem::create_directory(parent + "/upg"));
        ASSERT_EQ(chmod((parent + "/upg").c_str(), 0777), 0);
        const std::string data = parent + "/data";
        // A leftover as a killed engine leaves it: removed only where the
        // folder is trusted.
        const std::string leftover = real + "/" + kPagedFolderPrefix + "dead00";
        ASSERT_TRUE(std::filesystem::create_directory(leftover));
        std::filesystem::permissions(leftover, std::filesystem::perms::owner_all);
        {
            MachineLock lock;
            std::string error;
            ASSERT_EQ(lock.acquire("engine", leftover, error), MachineLock::kAcquired) << error;
        }
        ASSERT_NO_FATAL_FAILURE(giveModesAndOwners(parent, c.parentMode, c.parentOwner, real, c.dataMode, c.dataOwner));
        policy.json["dataDirectory"] = c.relative != nullptr ? c.relative : data;
        // The engine's folders given relative stay relative while it runs.
        const ScopedWorkingDirectory working(c.relative != nullptr ? parent : std::string());

        startEngine();
        EXPECT_TRUE(engine->isRunning());
        if (c.refused == nullptr) {
            ASSERT_NE(engine->database(), nullptr);
            const std::string own = sqlite3_db_filename(engine->database(), "main");
            EXPECT_EQ(std::filesystem::path(own).parent_path().parent_path(), std::filesystem::path(real));
            EXPECT_FALSE(fileExists(leftover));
        } else {
            EXPECT_EQ(engine->database(), nullptr);
            EXPECT_EQ(timelineGiven->database, nullptr);
            const bool isData = c.refused == std::string("data");
            const std::string named = isData ? parent + "/data" : parent;
            std::string reason;
            if (isData && c.linkOwner != 0) {
                reason = "is owned by uid " + std::to_string(kNobody) + ", neither this engine's user (uid " +
                         std::to_string(geteuid()) + ") nor the owner (uid 0) of the folder '" + parent +
                         "' (mode 1777) that holds it, which others may write: the system follows no such link";
            } else if ((isData ? c.dataOwner : c.parentOwner) != 0) {
                reason = "is owned by uid " + std::to_string(kNobody) + ", neither root nor this engine's user (uid " +
                         std::to_string(geteuid()) + "): that user, whatever the folder's mode, could move";
            } else {
                char mode[8];
                std::snprintf(mode, sizeof mode, "%04o", isData ? c.dataMode : c.parentMode);
                reason = std::string("(mode ") + mode + ") may be written by other users and has no sticky bit";
            }
            const std::string kind = isData && c.linkOwner != 0 ? "link" : "folder";
            EXPECT_EQ(countLinesContaining(logger, "database: cannot make the paged database file (the " + kind +
                                                       " '" + named + "' " + reason),
                      1u)
                << logger.count("database:");
            EXPECT_EQ(pagedFoldersIn(real), std::vector<std::string>{std::string(kPagedFolderPrefix) + "dead00"});
        }
        destroyEngine();
    }
    if (!skipped.empty()) {
        GTEST_SKIP() << "giving a folder or a link to another user needs root: " << skipped.size() << " cases";
    }
}

// SQLite finds a fixed file's journal by name beside it, so whoever may make
// names in its folder, or swap a folder on the way, could have SQLite play
// their journal back into it or hold the engine in a FIFO: such a file is not
// opened, and the line (an error: the engine runs on without a database)
// names the folder with what lets others in (its mode, or its owner), in the
// words the other judges of a path use, and the way out. A sticky bit
// keeps others from renaming what a folder on the way holds, not from making
// names in the file's own folder. The folders are judged as the system
// reaches the file (links followed), and a file another user owns is refused
// too, as they could rewrite it.
TEST_F(EngineDatabaseTest, AFixedFileWhereAnotherUserMayPutFilesIsNotOpened) {
    constexpr uid_t kNobody = 65534;
    struct Case {
        const char *name;
        // Modes of "parent" and of "parent/data", the file's folder, reached
        // through the link "data" there when `linked`; "data" is not made
        // when its mode is 0.
        unsigned parentMode;
        unsigned dataMode;
        bool linked;
        // What the line names after "database: cannot open the database file
        // '<file>': ", with <parent>, <euid> and <nobody> put in; null when
        // the file opens.
        const char *refusal;
        uid_t parentOwner = 0;
        uid_t dataOwner = 0;
        uid_t linkOwner = 0;
        uid_t fileOwner = 0;
    };
    const Case cases[] = {
        {"private", 0700, 0700, false, nullptr},
        {"private below a folder open to all with the sticky bit", 01777, 0700, false, nullptr},
        {"private, linked from a folder open to all with the sticky bit", 01777, 0700, true, nullptr},
        {"open to all with the sticky bit, as a temporary folder", 0700, 01777, false,
         "the folder '<parent>/data' (mode 1777) may be written by its group or by others: any of them could put a "
         "file of their own where SQLite opens one by name (a journal it would play back into the database, a FIFO "
         "that would hold the engine); the database is not opened there: name a file in a folder only this "
         "engine's user may write, such as one of its own made in this one (mkdir -m 0700); this folder is shared "
         "(sticky bit): leave its mode as it is"},
        {"open to its group", 0700, 0770, false,
         "the folder '<parent>/data' (mode 0770) may be written by its group or by others: any of them"},
        {"missing, below a folder open to all with the sticky bit", 01777, 0, false,
         "the folder '<parent>' (mode 1777) may be written by its group or by others: any of them"},
        {"private below a folder open to all", 0777, 0700, false,
         "the folder '<parent>' (mode 0777) may be written by other users and has no sticky bit: any of them could "
         "move what it holds on the way to the database aside and put a folder of their own in its place; the "
         "database is not opened there: name a file in a folder only this engine's user may write, outside this "
         "one, or give the folder the sticky bit (chmod +t) or take its write access from its group and others "
         "(chmod go-w)"},
        {"another user's, open to none", 0700, 0755, false,
         "the folder '<parent>/data' is owned by uid <nobody>, neither root nor this engine's user (uid <euid>): that "
         "user, whatever the folder's mode, could put files beside the database or move its folder aside; the "
         "database is not opened there: name a file in a folder only this engine's user may write, outside this "
         "one, or give the folder to root or to this engine's user (chown)",
         0, kNobody},
        {"private below another user's folder", 0755, 0700, false,
         "the folder '<parent>' is owned by uid <nobody>, neither root nor this engine's user (uid <euid>): that user",
         kNobody},
        {"private, linked by another user from a folder open to all with the sticky bit", 01777, 0700, true,
         "the link '<parent>/data' is owned by uid <nobody>, neither this engine's user (uid <euid>) nor the owner "
         "(uid 0) of the folder '<parent>' (mode 1777) that holds it, which others may write: the system follows no "
         "such link, as that user could point it anywhere; the database is not opened there: name the file by a "
         "path without the link, or replace the link with one of this engine's user",
         0, 0, kNobody},
        {"another user's file in a private folder", 0700, 0700, false,
         "it is owned by uid <nobody>, not this engine's user (uid <euid>), who could rewrite it; the database is not "
         "opened: give the file to this engine's user (chown), or name another",
         0, 0, 0, kNobody},
    };
    const auto fill = [](std::string text, const std::string &parent) {
        const std::pair<std::string, std::string> values[] = {
            {"<parent>", parent}, {"<euid>", std::to_string(geteuid())}, {"<nobody>", std::to_string(kNobody)}};
        for (const auto &[name, value] : values) {
            for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
                text.replace(at, name.size(), value);
            }
        }
        return text;
    };
    std::vector<std::string> skipped;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if ((c.parentOwner != 0 || c.dataOwner != 0 || c.linkOwner != 0 || c.fileOwner != 0) && geteuid() != 0) {
            skipped.push_back(c.name);
            continue;
        }
        logger.clear();
        ScopedTempDir top;
        const std::string parent = top.file("parent");
        const std::string real = (c.linked ? top.file("elsewhere") : parent) + "/data";
        ASSERT_NO_FATAL_FAILURE(makeCaseFolders(parent, real, c.linked, c.dataMode != 0, c.linkOwner));
        const std::string file = parent + "/data/engine.sqlite";
        if (c.fileOwner != 0) {
            ASSERT_TRUE(TestConnection(file).exec("CREATE TABLE kept(x INT);"));
            ASSERT_EQ(chown((real + "/engine.sqlite").c_str(), c.fileOwner, c.fileOwner), 0);
        }
        ASSERT_NO_FATAL_FAILURE(giveModesAndOwners(parent, c.parentMode, c.parentOwner, real, c.dataMode, c.dataOwner));
        useFileDatabase(file);

        startEngine();
        EXPECT_TRUE(engine->isRunning());
        if (c.refusal == nullptr) {
            ASSERT_NE(engine->database(), nullptr);
            EXPECT_EQ(std::string(sqlite3_db_filename(engine->database(), "main")), real + "/engine.sqlite");
        } else {
            EXPECT_EQ(engine->database(), nullptr);
            EXPECT_EQ(timelineGiven->database, nullptr);
            const std::string line = "database: cannot open the database file '" +
                                     (c.fileOwner != 0 ? real + "/engine.sqlite" : file) + "': " +
                                     fill(c.refusal, parent);
            const auto lines = logger.linesContaining(line);
            ASSERT_EQ(lines.size(), 1u) << line << "\n" << logger.count("database:");
            // The engine runs on without a database: an error, not a fatal.
            EXPECT_EQ(lines[0].level, kLogError);
            EXPECT_FALSE(c.fileOwner == 0 && fileExists(real + "/engine.sqlite"));
        }
        destroyEngine();
    }
    if (!skipped.empty()) {
        GTEST_SKIP() << "giving a folder, a link or a file to another user needs root: " << skipped.size()
                     << " cases";
    }
}

// Where a store lands in a shared folder (/tmp itself), in a private folder
// below one, or in a folder its group may write without the sticky bit, the
// refusal's way out begins with a folder only the engine's user may write,
// and never asks for the mode of a shared folder to change, which would break
// it for every user of the machine. The paged database is made in a private
// folder of its own, so a shared folder does not keep it out.
TEST_F(EngineDatabaseTest, TheWayOutOfAFolderOthersMayWriteIsAPrivateFolderFirst) {
    ScopedTempDir privateBelowTmp("/tmp");
    ASSERT_FALSE(privateBelowTmp.path().empty());
    ASSERT_EQ(chmod(privateBelowTmp.path().c_str(), 0700), 0);
    const std::string groupWritable = dir.file("shared-with-group");
    ASSERT_TRUE(std::filesystem::create_directory(groupWritable));
    ASSERT_EQ(chmod(groupWritable.c_str(), 0770), 0);
    struct stat tmp {};
    const bool tmpIsShared = stat("/tmp", &tmp) == 0 && (tmp.st_mode & 07777) == 01777 && tmp.st_uid == 0;

    const std::string fixedReachedByName =
        ": any of them could put a file of their own where SQLite opens one by name (a journal it would play back "
        "into the database, a FIFO that would hold the engine); the database is not opened there: ";
    struct Case {
        const char *name;
        bool paged;
        std::string folder;
        // What the refusal says after "database: cannot open the database
        // file '<file>': " or as the paged database's error; empty where the
        // store is made.
        std::string refusal;
    };
    const Case cases[] = {
        {"fixed file in /tmp itself", false, "/tmp",
         "the folder '/tmp' (mode 1777) may be written by its group or by others" + fixedReachedByName +
             "name a file in a folder only this engine's user may write, such as one of its own made in this one "
             "(mkdir -m 0700); this folder is shared (sticky bit): leave its mode as it is"},
        {"fixed file in a private folder below /tmp", false, privateBelowTmp.path(), ""},
        {"fixed file in a folder its group may write", false, groupWritable,
         "the folder '" + groupWritable + "' (mode 0770) may be written by its group or by others" +
             fixedReachedByName +
             "name a file in a folder only this engine's user may write, outside this one, or take the folder's "
             "write access from its group and others (chmod go-w)"},
        {"paged database in /tmp itself", true, "/tmp", ""},
        {"paged database in a private folder below /tmp", true, privateBelowTmp.path(), ""},
        {"paged database in a folder its group may write", true, groupWritable,
         "the folder '" + groupWritable +
             "' (mode 0770) may be written by other users and has no sticky bit: any of them could move the paged "
             "database's folder aside and put one of their own in its place; no paged database is made there: give "
             "the engine a data directory (\"dataDirectory\") only its user may write, outside this one, or give the "
             "folder the sticky bit (chmod +t) or take its write access from its group and others (chmod go-w)"},
    };
    std::vector<std::string> skipped;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.folder == "/tmp" && !tmpIsShared) {
            skipped.push_back(c.name);
            continue;
        }
        if (c.paged) {
            PagedDatabaseFile paged;
            std::string error;
            EXPECT_EQ(paged.create(c.folder, error), c.refusal.empty()) << error;
            EXPECT_EQ(error, c.refusal);
            if (c.refusal.empty()) {
                EXPECT_EQ(std::filesystem::path(paged.path()).parent_path().parent_path(), std::filesystem::path(c.folder));
            }
            continue;
        }
        logger.clear();
        const std::string file = c.folder + "/tavrix-ways-out-" + std::to_string(getpid()) + ".sqlite";
        useFileDatabase(file);
        startEngine();
        if (c.refusal.empty()) {
            ASSERT_NE(engine->database(), nullptr);
            EXPECT_EQ(std::string(sqlite3_db_filename(engine->database(), "main")), file);
        } else {
            EXPECT_EQ(engine->database(), nullptr);
            const std::string line = "database: cannot open the database file '" + file + "': " + c.refusal;
            EXPECT_EQ(logger.count(line), 1u) << line << "\n" << logger.count("database:");
            EXPECT_FALSE(fileExists(file));
        }
        destroyEngine();
    }
    if (!skipped.empty()) GTEST_SKIP() << "/tmp is not a shared folder of root's here: " << skipped.size() << " cases";
}

// SQLite opens a fixed file's journal by name at every transaction, the
// engine's and a raw statement's alike: a FIFO put there (by the engine's
// own user, as nobody else may make names in the folder) fails them at once
// instead of holding the start, slowIo or a raw statement's thread for good,
// and a journal another user owns is never played back into the file. Once
// it is gone the database works as before.
TEST_F(EngineDatabaseTest, NothingPutBesideTheFixedFileHoldsOrRewritesIt) {
    constexpr auto kBound = std::chrono::seconds(30);
    enum class Put { fifoBeforeStart, fifoWhileRunning, anotherUsersJournal };
    const struct {
        const char *name;
        Put put;
        const char *reason;
    } cases[] = {
        {"a FIFO before the start", Put::fifoBeforeStart, "it is a FIFO (named pipe), not a regular file"},
        {"a FIFO while the engine runs", Put::fifoWhileRunning, "it is a FIFO (named pipe), not a regular file"},
        {"another user's journal", Put::anotherUsersJournal, "it is owned by uid 65534, not this engine's user"},
    };
    std::string skipped;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.put == Put::anotherUsersJournal && geteuid() != 0) {
            skipped = c.name;
            continue;
        }
        logger.clear();
        // The refusals' line is held back per kind for the whole process.
        processLineThrottle().clear();
        std::filesystem::remove(databaseFile);
        startEngine();
        ASSERT_NE(engine->database(), nullptr);
        ASSERT_TRUE(Database::setKeyValue(engine->database(), "engine_kv_pairs", "probe", "genuine", nullptr));
        // The start's clean-up (VACUUM) has its own journal there while it
        // runs.
        drainSlowIo();
        const std::string journal = databaseFile + "-journal";
        // A start or statement that waits in the open of a FIFO there is let
        // go, so that the case ends either way.
        const auto releaseJournal = [journal] { openFifoToWriteOnce(journal); };
        const std::vector<uint8_t> forged = rollbackJournalMaking(
            databaseFile, "UPDATE engine_kv_pairs SET key_value = 'forged' WHERE key_name = 'probe';",
            "UPDATE engine_kv_pairs SET key_value = 'x' WHERE key_name = 'probe';");
        ASSERT_FALSE(forged.empty());
        if (c.put == Put::fifoBeforeStart) {
            engine->stop();
            ASSERT_EQ(mkfifo(journal.c_str(), 0600), 0);
            const std::optional<bool> started =
                returnedInTime<bool>([this] { return engine->start(); }, releaseJournal, kBound);
            ASSERT_TRUE(started.has_value()) << "the start waited on the journal";
            EXPECT_TRUE(*started);
            EXPECT_TRUE(engine->isRunning());
        } else if (c.put == Put::fifoWhileRunning) {
            ASSERT_EQ(mkfifo(journal.c_str(), 0600), 0);
        } else {
            ASSERT_TRUE(writeTextFile(journal, std::string(forged.begin(), forged.end())));
            ASSERT_EQ(chown(journal.c_str(), 65534, 65534), 0);
        }
        const std::string line = "database: the journal '" + journal + "' is refused: " + c.reason;
        if (engine->database() != nullptr) {
            // The engine's connection on slowIo, where event rows are written,
            // and a host's raw statement on a connection and thread of its own.
            const std::optional<std::string> value = returnedInTime<std::string>(
                [this] {
                    std::string read;
                    engine->slowIo().submitAndWait("read", [this, &read] {
                        Database::getKeyValue(engine->database(), "engine_kv_pairs", "probe", read, nullptr);
                    });
                    return read;
                },
                releaseJournal, kBound);
            ASSERT_TRUE(value.has_value()) << "slowIo waited on the journal";
            EXPECT_NE(*value, "forged");
            const std::optional<RawStatement::Outcome> outcome = returnedInTime<RawStatement::Outcome>(
                [this] {
                    nlohmann::json records;
                    uint64_t count = 0;
                    return RawStatement::run(RawStatement::databaseName(engine->database()),
                                             "SELECT COUNT(*) FROM timeline_events", RawQueryLimits(), records, count);
                },
                releaseJournal, kBound);
            ASSERT_TRUE(outcome.has_value()) << "a raw statement waited on the journal";
            EXPECT_FALSE(outcome->success);
            EXPECT_TRUE(RawStatement::waitUntilNoneEnding(1000)) << "a raw statement's thread is held";
        }
        EXPECT_GE(countLinesContaining(logger, line), 1u) << line << "\n" << logger.count("database");

        ASSERT_EQ(unlink(journal.c_str()), 0);
        if (engine->database() == nullptr) startEngine();
        ASSERT_NE(engine->database(), nullptr);
        std::string value;
        EXPECT_TRUE(Database::getKeyValue(engine->database(), "engine_kv_pairs", "probe", value, nullptr));
        EXPECT_EQ(value, "genuine");
        EXPECT_TRUE(Database::setKeyValue(engine->database(), "engine_kv_pairs", "after", "written", nullptr));
        destroyEngine();
    }
    if (!skipped.empty()) GTEST_SKIP() << "giving a file to another user needs root: " << skipped;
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

// A file SQLite cannot open: the line names it and says why, where SQLite
// itself would only say that it cannot.
TEST_F(EngineDatabaseTest, UnopenableFileLeavesTheEngineWithoutDatabase) {
    // A link in /proc to a file of a private folder: the system follows it,
    // SQLite does not.
    const int held = open(dir.file("held.sqlite").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    const std::string procLink = "/proc/self/fd/" + std::to_string(held);
    const struct {
        std::string name;
        std::string reason;
    } cases[] = {
        {dir.file("missing-directory/engine.sqlite"), "its folder '" + dir.file("missing-directory") + "' does not exist"},
        {dir.file("missing-directory/deeper/engine.sqlite"),
         "its folder '" + dir.file("missing-directory") + "' does not exist"},
        {procLink, "its path leads through a link in /proc, which only the system follows, and the file is opened "
                   "only by a path without links: name it by the path it really has"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        logger.clear();
        useFileDatabase(c.name);
        startEngine();
        EXPECT_TRUE(engine->isRunning());
        EXPECT_EQ(engine->database(), nullptr);
        const std::string line =
            "zvt_sqlite3_open() failed: cannot open the database file '" + c.name + "': " + c.reason;
        const auto said = logger.linesContaining("zvt_sqlite3_open() failed");
        EXPECT_EQ(logger.count(line), 1u) << line << "\n" << (said.empty() ? "no line" : said[0].text);
        EXPECT_TRUE(logger.contains(kLogFatal, "Engine", line));
        EXPECT_EQ(countLinesContaining(logger, kInitializedIn), 1u);
        destroyEngine();
    }
    close(held);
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
