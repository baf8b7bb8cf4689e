#include "timelines/timeline_manager.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/engine_policy_timelines.h"
#include "foundation/i_logger.h"
#include "foundation/task_executor.h"
#include "foundation/utils_files.h"
#include "foundation/utils_time.h"
#include "shared/crypto_keys.h"
#include "support/file_times.h"
#include "support/folder_fault.h"
#include "support/descriptors_used_up.h"
#include "support/log_capture.h"
#include "support/opener_fixtures.h"
#include "support/test_certificates.h"
#include "support/timeline_store.h"
#include "support/wait_until.h"
#include "timelines/raw_statement.h"
#include "timelines/event_row_writer.h"
#include "timelines/riff_utils.h"
#include "timelines/sqlite_heap_limit.h"
#include "timelines/timeline.h"
#include "timelines/timeline_event.h"

namespace {

void setAge(const std::string &path, int64_t ageSecs) {
    const time_t when = time(nullptr) - static_cast<time_t>(ageSecs);
    struct utimbuf times {
        when, when
    };
    utime(path.c_str(), &times);
}

std::string eventJson(const std::string &id, const std::string &groupId) {
    return "{\"tavrixEvent\":{\"direction\":0,\"groupId\":\"" + groupId + "\",\"id\":\"" + id +
           "\",\"started\":1,\"type\":3}}";
}

class TimelineManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        policy_.storageRoot = dir_.path();
        policy_.maxEvents = 1000;
    }
    void TearDown() override {
        for (TimelineEvent *event : held_) event->release();
        for (Timeline *timeline : timelines_) timeline->release();
        manager_.reset();
    }

    void startManager(bool maintenance = false) {
        manager_ = std::make_unique<TimelineManager>();
        manager_->setEventNotifier(&notifier_);
        manager_->setDatabaseCleanupCallback([this] { ++cleanups_; });
        ASSERT_TRUE(manager_->configure(&policy_, db_.get(), maintenance));
        ASSERT_TRUE(manager_->start());
    }

    // An event file (and its row) of the group, `ageSecs` old.
    std::string addFile(const std::string &groupId, const std::string &id, int64_t ageSecs) {
        Utils::makeDirectories(dir_.file(groupId).c_str(), 0700);
        const std::string path = dir_.file(groupId + "/" + id + ".json");
        writeTextFile(path, eventJson(id, groupId));
        setAge(path, ageSecs);
        db_.exec("INSERT INTO timeline_events (event_id, group_id, type, direction, ts_started, in_progress, "
                 "metadata) VALUES ('" + id + "', '" + groupId + "', 3, 0, 1, 0, '" + eventJson(id, groupId) + "');");
        return path;
    }

    std::vector<std::string> groomedIds(const std::string &groupId) {
        std::vector<std::string> ids;
        for (const auto &note : notifier_.notes("groomed")) {
            if (note.groupId == groupId) {
                const nlohmann::json parsed = nlohmann::json::parse(note.json);
                for (const auto &id : parsed.at("events")) ids.push_back(id);
            }
        }
        return ids;
    }

    ScopedTempDir dir_;
    TimelineTestDatabase db_;
    RecordingTimelineNotifier notifier_;
    ConfigurationObjects::EnginePolicyTimelines policy_;
    std::unique_ptr<TimelineManager> manager_;
    std::vector<TimelineEvent *> held_;
    std::vector<Timeline *> timelines_;
    int cleanups_ = 0;
};

TEST_F(TimelineManagerTest, CountGroomingRemovesTheOldestSparingEventsInProgress) {
    startManager();
    // 1005 files: G1 holds ages 10000 down, G2 the rest; the two oldest of
    // G1 belong to events still in progress.
    Timeline *g1 = manager_->getTimelineForGroup("G1", "one");
    timelines_.push_back(g1);
    for (int i = 0; i < 2; ++i) {
        TimelineEvent *event = g1->beginEvent(3, 6, 0, 0);
        event->addRef();
        held_.push_back(event);
        ASSERT_TRUE(event->save());
        setAge(event->uri().substr(7), 20000 + i);
    }
    std::vector<std::string> expectedG1;
    std::vector<std::string> expectedG2;
    for (int i = 0; i < 1003; ++i) {
        const bool first = i % 2 == 0;
        const std::string id = "e" + std::to_string(10000 + i);
        addFile(first ? "G1" : "G2", id, 10000 - i);
        if (i < 5) (first ? expectedG1 : expectedG2).push_back(id);
    }
    ASSERT_EQ(db_.count(), 1005);
    LogCapture log;
    manager_->runGroomingPass();
    EXPECT_EQ(groomedIds("G1"), expectedG1);
    EXPECT_EQ(groomedIds("G2"), expectedG2);
    EXPECT_EQ(notifier_.notes("groomed").size(), 2u);
    EXPECT_EQ(db_.count(), 1000);
    for (const std::string &id : expectedG1) EXPECT_FALSE(fileExists(dir_.file("G1/" + id + ".json")));
    for (TimelineEvent *event : held_) EXPECT_TRUE(fileExists(event->uri().substr(7)));
    size_t spared = 0;
    for (const auto &line : log.lines()) spared += line.text.find("targeted for removal by count") != std::string::npos;
    EXPECT_EQ(spared, 2u);
}

TEST_F(TimelineManagerTest, AgeAndDiskGrooming) {
    policy_.maxEventAgeSecs = 3600;
    policy_.maxDiskMb = 1;
    startManager();
    const std::string exactlyOld = addFile("G1", "old", 3600);
    const std::string young = addFile("G1", "young", 50);
    // Disk: just over 1 MB of younger files against a 1 MB budget: the
    // oldest of them goes, and only it.
    const std::string big = dir_.file("G2/big.json");
    Utils::makeDirectories(dir_.file("G2").c_str(), 0700);
    writeTextFile(big, eventJson("big", "G2") + std::string(999950, ' '));
    setAge(big, 100);
    const std::string newer = addFile("G2", "newer", 10);
    manager_->runGroomingPass();
    EXPECT_FALSE(fileExists(exactlyOld));
    EXPECT_TRUE(fileExists(young));
    EXPECT_FALSE(fileExists(big));
    EXPECT_TRUE(fileExists(newer));
    EXPECT_EQ(groomedIds("G1"), std::vector<std::string>{"old"});
    EXPECT_EQ(groomedIds("G2"), std::vector<std::string>{"big"});
    EXPECT_GT(cleanups_, 0);
}

TEST_F(TimelineManagerTest, AFileDatedAsFarOutAsItsFileSystemHoldsIsGroomedByItsAge) {
    ScopedTempDir anyTime(kAnyFileTimeFolder);
    if (anyTime.path().empty()) GTEST_SKIP() << "no " << kAnyFileTimeFolder;
    policy_.storageRoot = anyTime.path();
    policy_.maxEventAgeSecs = 3600;
    startManager();
    const struct {
        const char *id;
        int64_t secs;
        bool groomed;
    } cases[] = {{"earliest", INT64_MIN, true}, {"latest", INT64_MAX, false}, {"epoch", 0, true}};
    ASSERT_TRUE(Utils::makeDirectories(anyTime.file("G1").c_str(), 0700));
    for (const auto &c : cases) {
        const std::string path = anyTime.file(std::string("G1/") + c.id + ".json");
        ASSERT_TRUE(writeTextFile(path, eventJson(c.id, "G1")));
        if (!setFileTime(path, c.secs)) GTEST_SKIP() << kAnyFileTimeFolder << " does not keep every file time";
    }
    manager_->runGroomingPass();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_NE(fileExists(anyTime.file(std::string("G1/") + c.id + ".json")), c.groomed);
    }
}

// Grooming removes an event's file only once its row is gone, so that no
// row is left for a file that is not. A raw statement's heap limit, lowered
// as at the statement's deadline where SQLite's allocator is not the
// accounts', does not fail the deletion: it is made again outside the limit.
// A database another connection holds does, and the files stay for a later
// pass, unannounced.
TEST_F(TimelineManagerTest, GroomingRemovesAFileOnlyWithItsRow) {
    policy_.maxEventAgeSecs = 3600;
    startManager();
    enum Hold { kStatementLimitLowered, kLockedByAnother };
    const struct {
        const char *name;
        const char *group;
        Hold hold;
        bool groomed;
    } cases[] = {
        {"a statement's limit lowered", "G1", kStatementLimitLowered, true},
        {"the database locked by another connection", "G2", kLockedByAnother, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string group = c.group;
        const std::string inGroup = "WHERE group_id = '" + group + "'";
        std::vector<std::string> paths;
        // More than one batch of deletions.
        for (int i = 0; i < 40; ++i) paths.push_back(addFile(group, group + "e" + std::to_string(i), 7200));
        ASSERT_EQ(db_.count(inGroup), 40);
        sqlite3 *other = nullptr;
        if (c.hold == kLockedByAnother) {
            const RawStatement::DatabaseName name = RawStatement::databaseName(db_.get());
            ASSERT_EQ(sqlite3_open_v2(name.file.c_str(), &other, SQLITE_OPEN_READWRITE, name.vfs.c_str()), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
        }
        {
            std::optional<ScopedHeapLimit> limit;
            if (c.hold == kStatementLimitLowered) {
                limit.emplace(0, Utils::steadyNowMs());
                limit->lower();
            }
            manager_->runGroomingPass();
        }
        if (other != nullptr) {
            sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr);
            sqlite3_close(other);
        }
        EXPECT_EQ(db_.count(inGroup), c.groomed ? 0 : 40);
        size_t present = 0;
        for (const std::string &path : paths) present += fileExists(path) ? 1 : 0;
        EXPECT_EQ(present, c.groomed ? 0u : paths.size());
        EXPECT_EQ(groomedIds(group).size(), c.groomed ? paths.size() : 0u);
    }
}

TEST_F(TimelineManagerTest, HookGroomsOnQueueAtMostOncePerInterval) {
    TaskExecutor slowIo;
    slowIo.setName("slowIo");
    slowIo.start(ThreadClass::normal);
    policy_.maxEvents = 0;
    manager_ = std::make_unique<TimelineManager>();
    manager_->setExecutor(&slowIo);
    manager_->setEventNotifier(&notifier_);
    ASSERT_TRUE(manager_->configure(&policy_, db_.get(), false));
    ASSERT_TRUE(manager_->start());
    // A task queued behind the hook's runs only when the pass is over: the
    // pass ends by removing the group folders it emptied, so the test must
    // not write into G1 before then.
    const auto passesDone = [&slowIo] { return slowIo.submitAndWait("passesDone", [] {}); };
    addFile("G1", "a", 5);
    manager_->groomEvents();
    ASSERT_TRUE(passesDone());
    EXPECT_FALSE(fileExists(dir_.file("G1/a.json")));
    EXPECT_EQ(groomedIds("G1"), std::vector<std::string>{"a"});
    addFile("G1", "b", 5);
    ASSERT_TRUE(fileExists(dir_.file("G1/b.json")));
    manager_->groomEvents();
    ASSERT_TRUE(passesDone());
    manager_->stop();
    EXPECT_TRUE(fileExists(dir_.file("G1/b.json")));
    EXPECT_EQ(groomedIds("G1"), std::vector<std::string>{"a"});
    slowIo.stop();
}

// The bounds of raw queries reach every timeline, made before or after
// they are set.
TEST_F(TimelineManagerTest, RawQueryLimitsReachEveryTimeline) {
    startManager();
    addFile("G1", "a", 5);
    addFile("G1", "b", 5);
    Timeline *before = manager_->getTimelineForGroup("G1", "one");
    timelines_.push_back(before);
    RawQueryLimits limits;
    limits.maxRows = 1;
    manager_->setRawQueryLimits(limits);
    Timeline *after = manager_->getTimelineForGroup("G2", "two");
    timelines_.push_back(after);
    for (Timeline *timeline : {before, after}) {
        SCOPED_TRACE(timeline->groupId());
        const nlohmann::json result =
            nlohmann::json::parse(timeline->query("{\"sql\":\"SELECT event_id FROM timeline_events\"}"));
        EXPECT_FALSE(result.at("success").get<bool>());
        EXPECT_EQ(result.at("errorMessage"), "query stopped: it returned more than 1 rows");
    }
}

// A host sets the bounds through the engine policy's timelines section.
TEST_F(TimelineManagerTest, PolicyBoundsRawQueries) {
    policy_.rawQueryMaxRows = 1;
    startManager();
    addFile("G1", "a", 5);
    addFile("G1", "b", 5);
    Timeline *timeline = manager_->getTimelineForGroup("G1", "one");
    timelines_.push_back(timeline);
    const nlohmann::json result =
        nlohmann::json::parse(timeline->query("{\"sql\":\"SELECT event_id FROM timeline_events\"}"));
    EXPECT_FALSE(result.at("success").get<bool>());
    EXPECT_EQ(result.at("errorMessage"), "query stopped: it returned more than 1 rows");
}

// A budget beyond the most would let one query hold event writes past the
// point where they fail: it is cut to the most, with a line.
TEST_F(TimelineManagerTest, PolicyBudgetAboveTheMostIsCut) {
    struct Case {
        int32_t policyMs;
        uint32_t takenMs;
        bool warned;
    };
    const Case cases[] = {
        {60000, RawQueryLimits::kMaxTimeBudgetMs, true},
        {INT32_MAX, RawQueryLimits::kMaxTimeBudgetMs, true},
        {30001, RawQueryLimits::kMaxTimeBudgetMs, true},
        {30000, 30000, false},
        {0, RawQueryLimits().timeBudgetMs, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.policyMs);
        LogCapture capture;
        policy_.rawQueryBudgetMs = c.policyMs;
        startManager();
        Timeline *timeline = manager_->getTimelineForGroup("G1", "one");
        EXPECT_EQ(timeline->rawQueryLimits().timeBudgetMs, c.takenMs);
        timeline->release();
        std::vector<std::string> warnings;
        for (const RecordingLogger::Line &line : capture.lines()) {
            if (line.level == kLogWarning && line.text.find("rawQueryBudgetMs") != std::string::npos) {
                warnings.push_back(line.tag + ": " + line.text);
            }
        }
        if (c.warned) {
            EXPECT_EQ(warnings, std::vector<std::string>{"TimelineManager: rawQueryBudgetMs " +
                                                         std::to_string(c.policyMs) +
                                                         " is more than the most, 30000 ms - using 30000"});
        } else {
            EXPECT_EQ(warnings, std::vector<std::string>{});
        }
        manager_->stop();
    }
}

TEST_F(TimelineManagerTest, EphemeralStoreLeavesNothingOfItsOwnBehind) {
    policy_.ephemeral = true;
    const std::string foreign = dir_.file("keep.txt");
    writeTextFile(foreign, "not ours");
    Utils::makeDirectories(dir_.file("G7").c_str(), 0700);
    const std::string foreignInGroup = dir_.file("G7/notes.txt");
    writeTextFile(foreignInGroup, "not ours either");
    startManager();
    Timeline *timeline = manager_->getTimelineForGroup("G1", "one");
    TimelineEvent *event = timeline->beginEvent(3, 6, 0, 0);
    event->end();
    EXPECT_EQ(db_.count(), 1);
    timeline->release();
    manager_->stop();
    EXPECT_EQ(db_.count(), 0);
    EXPECT_FALSE(fileExists(dir_.file("G1")));
    EXPECT_TRUE(fileExists(foreign));
    EXPECT_TRUE(fileExists(foreignInGroup));
    EXPECT_TRUE(fileExists(dir_.path()));
}

TEST_F(TimelineManagerTest, RebuildRestoresRowsFromFilesAndSkipsBrokenOnes) {
    TestCertificate certificate = TestCertificate::selfSigned();
    policy_.security.certificate = certificate.certificatePem();
    policy_.security.key = certificate.privateKeyPem();
    startManager();
    Timeline *timeline = manager_->getTimelineForGroup("G1", "one");
    TimelineEvent *signedEvent = timeline->beginEvent(3, 6, 0, 0);
    signedEvent->setAlias("O'Brien");
    const std::string signedId = signedEvent->id();
    signedEvent->end();
    timeline->release();
    manager_->stop();
    manager_.reset();

    Utils::makeDirectories(dir_.file("G2").c_str(), 0700);
    const std::vector<int16_t> samples(800, 5);
    ASSERT_TRUE(RiffUtils::write(dir_.file("G2/bare.wav").c_str(), 1, 8000, samples.data(), samples.size(),
                                 nullptr, nullptr));
    writeTextFile(dir_.file("G2/broken.wav"), "RIFF....WAVE");
    writeTextFile(dir_.file("G2/broken.json"), "{\"tavrixEvent\":{}}");
    // A whole event followed by a zero byte and more is not an event file.
    writeTextFile(dir_.file("G2/zero.json"), eventJson("zero", "G2") + std::string(1, '\0') + "{\"junk\":1}");
    // An event whose id another group's event has: its row is refused, and
    // it is left out like the broken ones.
    writeTextFile(dir_.file("G2/" + signedId + ".json"), eventJson(signedId, "G2"));
    writeTextFile(dir_.file("G2/leftover.json.abc.tmp"), "partial");
    writeTextFile(dir_.file("G2/readme.txt"), "kept");
    db_.exec("INSERT INTO timeline_events (event_id, group_id, type, direction, ts_started, in_progress) VALUES "
             "('ghost', 'G2', 1, 1, 1, 0);");

    LogCapture log;
    startManager(true);
    EXPECT_TRUE(log.has(kLogInfo, "TimelineManager",
                        "rebuilding timeline database due to maintenance flag set by engine"));
    EXPECT_TRUE(log.has(kLogError, "TimelineManager",
                        "database: cannot load event file '" + dir_.file("G2/broken.wav") + "'"));
    EXPECT_TRUE(log.has(kLogError, "TimelineManager",
                        "database: invalid metadata in file '" + dir_.file("G2/broken.json") + "'"));
    EXPECT_TRUE(log.has(kLogError, "TimelineManager",
                        "database: invalid metadata in file '" + dir_.file("G2/zero.json") + "'"));
    EXPECT_EQ(db_.column("SELECT event_id || ':' || direction FROM timeline_events ORDER BY group_id;"),
              (std::vector<std::string>{signedId + ":0", "bare:4"}));
    size_t told = 0;
    for (const auto &line : log.lines()) {
        told += line.text.find("rebuilt timeline database of 2 events in") == 0 ? 1 : 0;
    }
    EXPECT_EQ(told, 1u) << "the rows stored are not the ones counted";
    // A row refused for itself would be refused again: it is not missing.
    EXPECT_EQ(manager_->missingRowsReason(), "");
    EXPECT_EQ(db_.column("SELECT alias FROM timeline_events WHERE group_id = 'G1';"),
              std::vector<std::string>{"O'Brien"});
    const std::string metadata = db_.column("SELECT metadata FROM timeline_events WHERE group_id = 'G1';")[0];
    EXPECT_TRUE(nlohmann::json::parse(metadata).contains("signature"));
    EXPECT_FALSE(fileExists(dir_.file("G2/leftover.json.abc.tmp")));
    EXPECT_TRUE(fileExists(dir_.file("G2/readme.txt")));
    EXPECT_EQ(db_.column("PRAGMA integrity_check;"), std::vector<std::string>{"ok"});
}

// The store's configuration names one identity, held once for all its
// timelines: events of several groups decode it once between them, and
// every file is signed with it.
TEST_F(TimelineManagerTest, EveryTimelineSignsWithTheOneIdentityOfTheConfiguration) {
    TestCertificate certificate = TestCertificate::selfSigned();
    ASSERT_TRUE(writeTextFile(dir_.file("cert.pem"), certificate.certificatePem()));
    ASSERT_TRUE(writeTextFile(dir_.file("key.pem"), certificate.privateKeyPem()));
    policy_.security.certificate = "@file://" + dir_.file("cert.pem");
    policy_.security.key = "@" + dir_.file("key.pem");
    startManager();
    const uint64_t decodesBefore = Crypto::pemDecodeCount();
    std::vector<std::string> ids;
    for (const char *group : {"G1", "G2", "G3"}) {
        Timeline *timeline = manager_->getTimelineForGroup(group, group);
        for (int i = 0; i < 10; ++i) {
            TimelineEvent *event = timeline->beginEvent(3, 6, 0, 0);
            event->addRef();
            ids.push_back(std::string(group) + "/" + event->id() + ".json");
            event->end();
            event->release();
        }
        timeline->release();
    }
    EXPECT_EQ(Crypto::pemDecodeCount() - decodesBefore, 2u);
    for (const std::string &id : ids) {
        const nlohmann::json document = nlohmann::json::parse(Utils::readFileToString(dir_.file(id).c_str()));
        EXPECT_EQ(document.at("signature").at("cert"), certificate.certificatePem()) << id;
    }
}

// A connection of its own that holds the write lock of the test database
// while it lives: the engine's writes fail at once (the test connection does
// not wait).
class WriteLockHolder {
public:
    explicit WriteLockHolder(sqlite3 *db) {
        const RawStatement::DatabaseName name = RawStatement::databaseName(db);
        if (sqlite3_open_v2(name.file.c_str(), &other_, SQLITE_OPEN_READWRITE, name.vfs.c_str()) == SQLITE_OK) {
            held_ = sqlite3_exec(other_, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) == SQLITE_OK;
        }
    }
    ~WriteLockHolder() {
        sqlite3_exec(other_, "ROLLBACK;", nullptr, nullptr, nullptr);
        sqlite3_close(other_);
    }
    WriteLockHolder(const WriteLockHolder &) = delete;
    WriteLockHolder &operator=(const WriteLockHolder &) = delete;
    bool held() const { return held_; }

private:
    sqlite3 *other_ = nullptr;
    bool held_ = false;
};

// The row of an event that ended while another connection held the lock is
// missing, and the store says so, until the housekeeping hook's pass on the
// store's queue has written it again; a pass while the lock holds writes
// nothing. A missing row whose event is groomed is missing no more.
TEST_F(TimelineManagerTest, AFailedRowIsMissingUntilTheHookWritesItAgain) {
    TaskExecutor slowIo;
    slowIo.setName("slowIo");
    slowIo.start(ThreadClass::normal);
    policy_.maxEventAgeSecs = 3600;
    manager_ = std::make_unique<TimelineManager>();
    manager_->setExecutor(&slowIo);
    manager_->setEventNotifier(&notifier_);
    ASSERT_TRUE(manager_->configure(&policy_, db_.get(), false));
    ASSERT_TRUE(manager_->start());
    const auto drain = [&slowIo] { return slowIo.submitAndWait("drain", [] {}); };
    Timeline *timeline = manager_->getTimelineForGroup("G1", "one");
    timelines_.push_back(timeline);
    std::vector<std::string> ids;
    std::vector<std::string> paths;
    {
        WriteLockHolder lock(db_.get());
        ASSERT_TRUE(lock.held());
        for (int i = 0; i < 2; ++i) {
            TimelineEvent *event = timeline->beginEvent(3, 6, 0, 0);
            ids.push_back(event->id());
            paths.push_back(event->uri().substr(7));
            event->end();
        }
        ASSERT_TRUE(drain());
        EXPECT_EQ(manager_->missingRowsReason(), "2 event rows could not be written");
        manager_->groomEvents();
        ASSERT_TRUE(drain());
        EXPECT_EQ(manager_->missingRowsReason(), "2 event rows could not be written");
    }
    EXPECT_EQ(db_.count(), 0);
    // The second event grows old first: groomed, its row is no longer due.
    setAge(paths[1], 7200);
    manager_->runGroomingPass();
    EXPECT_EQ(groomedIds("G1"), std::vector<std::string>{ids[1]});
    EXPECT_EQ(manager_->missingRowsReason(), "1 event row could not be written");
    EXPECT_EQ(db_.count(), 0);
    manager_->groomEvents();
    ASSERT_TRUE(drain());
    EXPECT_EQ(db_.column("SELECT event_id FROM timeline_events;"), std::vector<std::string>{ids[0]});
    EXPECT_EQ(manager_->missingRowsReason(), "");
    manager_->stop();
    slowIo.stop();
}

// A rebuild that failed as a whole leaves the store's rows missing, and so
// does one that left rows out for a reason that may pass (one refused for
// itself, as an id another event holds, is left out for good as before); the
// latter are written again.
TEST_F(TimelineManagerTest, ARebuildSaysWhichRowsItCouldNotStore) {
    for (int i = 0; i < 3; ++i) {
        const std::string id = "e" + std::to_string(i);
        Utils::makeDirectories(dir_.file("G1").c_str(), 0700);
        writeTextFile(dir_.file("G1/" + id + ".json"), eventJson(id, "G1"));
    }
    {
        WriteLockHolder lock(db_.get());
        ASSERT_TRUE(lock.held());
        startManager(true);
    }
    EXPECT_EQ(manager_->database(), nullptr);
    EXPECT_EQ(manager_->missingRowsReason(), "its rebuild failed");
    manager_->stop();

    sqlite3_set_authorizer(
        db_.get(),
        [](void *, int action, const char *table, const char *, const char *, const char *) {
            return action == SQLITE_INSERT && table != nullptr && std::string(table) == "timeline_events"
                       ? SQLITE_DENY
                       : SQLITE_OK;
        },
        nullptr);
    startManager(true);
    sqlite3_set_authorizer(db_.get(), nullptr, nullptr);
    ASSERT_NE(manager_->database(), nullptr);
    EXPECT_EQ(db_.count(), 0);
    EXPECT_EQ(manager_->missingRowsReason(), "3 event rows could not be written");
    EXPECT_EQ(manager_->rowWriter().writeMissing(db_.get()), 3u);
    EXPECT_EQ(db_.count(), 3);
    EXPECT_EQ(manager_->missingRowsReason(), "");
}

// The path of a folder of the store under root ("" for the root itself).
std::string storeFolder(const std::string &root, const char *folder) {
    return folder[0] == '\0' ? root : root + "/" + folder;
}

// Whether a line names the folder and the system's cause for it.
bool saysUnread(LogCapture &log, const std::string &path, int systemError) {
    const std::string said = "'" + path + "' cannot be read: " + std::strerror(systemError);
    for (const RecordingLogger::Line &line : log.lines()) {
        if (line.level == kLogError && line.text.find(said) != std::string::npos) return true;
    }
    return false;
}

// A rebuild that meets a part of the store it cannot read (the root, a group
// folder, for want of descriptors or for an I/O error) would lose the rows of
// that part's events: it is rolled back, every row stored before is kept and
// served, and the store says its rows are missing, so that the engine leaves
// the database marked in use; the next start, which rebuilds, finds them.
TEST_F(TimelineManagerTest, ARebuildThatCannotReadTheWholeStoreKeepsEveryRow) {
    const std::string root = dir_.path();
    const struct {
        const char *name;
        HeldFolder::FolderStep step;
        const char *folder;
        int systemError;
        // The process's own descriptors used up, in place of a fault.
        bool descriptorsUsedUp;
    } cases[] = {
        {"no descriptor to open the root", HeldFolder::FolderStep::open, "", EMFILE, true},
        {"the root cannot be opened", HeldFolder::FolderStep::open, "", EIO, false},
        {"the root cannot be listed", HeldFolder::FolderStep::list, "", ENOMEM, false},
        {"a group folder cannot be entered", HeldFolder::FolderStep::enter, "G2", ENFILE, false},
        {"a group folder cannot be listed", HeldFolder::FolderStep::list, "G2", EIO, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        db_.exec("DELETE FROM timeline_events;");
        addFile("G1", "a", 5);
        addFile("G1", "b", 5);
        addFile("G2", "c", 5);
        // A row without a file, which a rebuild would not make.
        db_.exec("INSERT INTO timeline_events (event_id, group_id, type, direction, ts_started, in_progress) VALUES "
                 "('ghost', 'G2', 1, 1, 1, 0);");
        const std::vector<std::string> stored = {"a", "b", "c", "ghost"};
        LogCapture log;
        if (c.descriptorsUsedUp) {
            DescriptorsUsedUp usedUp;
            ASSERT_TRUE(usedUp.made());
            startManager(true);
        } else {
            ScopedFolderFault fault(c.step, storeFolder(root, c.folder), c.systemError);
            startManager(true);
            EXPECT_GT(fault.met(), 0);
        }
        EXPECT_EQ(db_.column("SELECT event_id FROM timeline_events ORDER BY event_id;"), stored);
        EXPECT_EQ(manager_->database(), db_.get());
        EXPECT_EQ(manager_->missingRowsReason(), "its rebuild could not read the whole store");
        bool said = false;
        for (const RecordingLogger::Line &line : log.lines()) {
            said = said || (line.text.find("'" + storeFolder(root, c.folder) + "' cannot be") != std::string::npos &&
                            line.text.find(std::strerror(c.systemError)) != std::string::npos &&
                            line.text.find("the timeline rows are not rebuilt: those stored before are kept, and "
                                           "the next start rebuilds them") != std::string::npos);
        }
        EXPECT_TRUE(said);
        manager_->stop();

        startManager(true);
        EXPECT_EQ(db_.column("SELECT event_id FROM timeline_events ORDER BY event_id;"),
                  (std::vector<std::string>{"a", "b", "c"}));
        EXPECT_EQ(manager_->missingRowsReason(), "");
        manager_->stop();
    }
}

// An event file that cannot be opened for want of descriptors or memory says
// nothing of the file: a rebuild that meets one keeps every row it had, as
// for a folder it cannot read, instead of leaving that event's row out, and
// the next start rebuilds. A file refused for itself is left out as before.
TEST_F(TimelineManagerTest, AnEventFileThatCannotBeOpenedForWantOfDescriptorsKeepsEveryRow) {
    const struct {
        const char *name;
        const char *file;  // group/id.extension, beside G1/a.json
        int systemError;
        bool kept;
    } cases[] = {
        {"a JSON file, no descriptor", "G2/j.json", EMFILE, true},
        {"a WAVE file, none in the system", "G2/w.wav", ENFILE, true},
        {"a JSON file, no memory", "G2/j.json", ENOMEM, true},
        {"a JSON file refused for itself", "G2/j.json", EACCES, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScopedTempDir dir;
        policy_.storageRoot = dir.path();
        const std::string file = c.file;
        const std::string id = file.substr(3, file.rfind('.') - 3);
        Utils::makeDirectories(dir.file("G1").c_str(), 0700);
        Utils::makeDirectories(dir.file("G2").c_str(), 0700);
        writeTextFile(dir.file("G1/a.json"), eventJson("a", "G1"));
        if (file.size() > 4 && file.compare(file.size() - 4, 4, ".wav") == 0) {
            const std::vector<int16_t> samples(80, 5);
            ASSERT_TRUE(
                RiffUtils::write(dir.file(file).c_str(), 1, 8000, samples.data(), samples.size(), nullptr, nullptr));
        } else {
            writeTextFile(dir.file(file), eventJson(id, "G2"));
        }
        db_.exec("DELETE FROM timeline_events;");
        for (const std::string &stored : {std::string("a"), id, std::string("ghost")}) {
            db_.exec("INSERT INTO timeline_events (event_id, group_id, type, direction, ts_started, in_progress) "
                     "VALUES ('" + stored + "', 'G', 1, 1, 1, 0);");
        }
        const std::vector<std::string> everyFile = {"a", id};
        LogCapture log;
        const auto said = [&log](const std::string &text) {
            for (const RecordingLogger::Line &line : log.lines()) {
                if (line.text.find(text) != std::string::npos) return true;
            }
            return false;
        };
        {
            ScopedFolderFault fault(HeldFolder::FolderStep::openFile, dir.file(file), c.systemError);
            startManager(true);
            EXPECT_GT(fault.met(), 0);
        }
        const std::vector<std::string> rows = db_.column("SELECT event_id FROM timeline_events ORDER BY event_id;");
        if (c.kept) {
            EXPECT_EQ(rows, (std::vector<std::string>{"a", "ghost", id}));
            EXPECT_EQ(manager_->missingRowsReason(), "its rebuild could not read the whole store");
            EXPECT_TRUE(said("timeline event file '" + dir.file(file) + "' cannot be read: " +
                                     std::strerror(c.systemError)));
        } else {
            EXPECT_EQ(rows, std::vector<std::string>{"a"});
            EXPECT_EQ(manager_->missingRowsReason(), "");
            EXPECT_TRUE(said("database: cannot load event file '" + dir.file(file) + "'"));
        }
        manager_->stop();

        startManager(true);
        EXPECT_EQ(db_.column("SELECT event_id FROM timeline_events ORDER BY event_id;"), everyFile);
        EXPECT_EQ(manager_->missingRowsReason(), "");
        manager_->stop();
        manager_.reset();
    }
}

// Every other pass leaves what it cannot read as it is, and never acts on a
// part of the store as on the whole: grooming judges age alone, as the count
// and disk limits over part of the store would take a younger file seen for
// the oldest; files whose rows are gone and that could not be reached (a
// purge, grooming's removal) count as missing rows; the removal of leftovers
// leaves those of a folder it cannot list; and no group folder is removed
// from a root that could not be listed.
TEST_F(TimelineManagerTest, EachPassLeavesWhatItCannotReadAsItIs) {
    policy_.maxEventAgeSecs = 3600;
    policy_.maxEvents = 1;
    enum Pass { kGrooming, kPurge, kStart };
    const std::vector<std::string> everyRow = {"e1", "e2", "e3", "f1"};
    const std::vector<std::string> noRow;
    const char *const kFilesStayed = "event files stayed whose rows were deleted";
    const struct {
        const char *name;
        Pass pass;
        HeldFolder::FolderStep step;
        const char *folder;
        // Times the step runs before it fails.
        int spared;
        std::vector<std::string> kept;
        std::vector<std::string> gone;
        std::vector<std::string> rows;
        const char *missingRows;
    } cases[] = {
        {"grooming, a group folder cannot be listed", kGrooming, HeldFolder::FolderStep::list, "G2", 0,
         {"G1/e2.json", "G1/e3.json", "G2/f1.json"}, {"G1/e1.json"}, {"e2", "e3", "f1"}, ""},
        {"grooming, a group folder cannot be entered", kGrooming, HeldFolder::FolderStep::enter, "G2", 0,
         {"G1/e2.json", "G1/e3.json", "G2/f1.json"}, {"G1/e1.json"}, {"e2", "e3", "f1"}, ""},
        {"grooming, the root cannot be listed", kGrooming, HeldFolder::FolderStep::list, "", 0,
         {"G1/e1.json", "G1/e2.json", "G1/e3.json", "G2/f1.json"}, {}, everyRow, ""},
        {"grooming, a group folder cannot be entered to remove its files", kGrooming,
         HeldFolder::FolderStep::enter, "G2", 1, {"G1/e3.json", "G2/f1.json"}, {"G1/e1.json", "G1/e2.json"},
         {"e3"}, kFilesStayed},
        {"start, a group folder cannot be listed", kStart, HeldFolder::FolderStep::list, "G2", 0,
         {"G2/x.json.2.tmp"}, {"G1/w.json.1.tmp", "G3"}, everyRow, ""},
        {"start, the root cannot be listed", kStart, HeldFolder::FolderStep::list, "", 0,
         {"G1/w.json.1.tmp", "G2/x.json.2.tmp", "G3"}, {}, everyRow, ""},
        {"purge, a group folder cannot be listed", kPurge, HeldFolder::FolderStep::list, "G2", 0,
         {"G2/f1.json", "G2/x.json.2.tmp"}, {"G1/e1.json", "G1/e2.json", "G1/e3.json", "G1/w.json.1.tmp", "G1"},
         noRow, kFilesStayed},
    };
    int made = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string root = dir_.file("store" + std::to_string(++made));
        policy_.storageRoot = root;
        policy_.ephemeral = c.pass == kPurge;
        db_.exec("DELETE FROM timeline_events;");
        const auto makeStore = [&] {
            const auto add = [&](const std::string &groupId, const std::string &id, int64_t ageSecs) {
                ASSERT_TRUE(Utils::makeDirectories((root + "/" + groupId).c_str(), 0700));
                const std::string path = root + "/" + groupId + "/" + id + ".json";
                ASSERT_TRUE(writeTextFile(path, eventJson(id, groupId)));
                setAge(path, ageSecs);
                ASSERT_TRUE(db_.exec("INSERT INTO timeline_events (event_id, group_id, type, direction, ts_started, "
                                     "in_progress, metadata) VALUES ('" + id + "', '" + groupId + "', 3, 0, 1, 0, '" +
                                     eventJson(id, groupId) + "');"));
            };
            // By age, e1 goes; by count (one event), f1 and e2 go too, the
            // oldest after it.
            add("G1", "e1", 7200);
            add("G1", "e2", 100);
            add("G1", "e3", 50);
            add("G2", "f1", 3000);
            ASSERT_TRUE(writeTextFile(root + "/G1/w.json.1.tmp", "partial"));
            ASSERT_TRUE(writeTextFile(root + "/G2/x.json.2.tmp", "partial"));
            ASSERT_TRUE(Utils::makeDirectories((root + "/G3").c_str(), 0700));
        };
        LogCapture log;
        if (c.pass == kStart) {
            makeStore();
            ScopedFolderFault fault(c.step, storeFolder(root, c.folder), EMFILE, c.spared);
            startManager();
            EXPECT_GT(fault.met(), c.spared);
        } else {
            startManager();
            makeStore();
            ScopedFolderFault fault(c.step, storeFolder(root, c.folder), EMFILE, c.spared);
            if (c.pass == kGrooming) {
                manager_->runGroomingPass();
            } else {
                manager_->stop();
            }
            EXPECT_GT(fault.met(), c.spared);
        }
        for (const std::string &name : c.kept) EXPECT_TRUE(fileExists(root + "/" + name)) << name;
        for (const std::string &name : c.gone) EXPECT_FALSE(fileExists(root + "/" + name)) << name;
        EXPECT_EQ(db_.column("SELECT event_id FROM timeline_events ORDER BY event_id;"), c.rows);
        EXPECT_EQ(manager_->missingRowsReason(), c.missingRows);
        EXPECT_TRUE(saysUnread(log, storeFolder(root, c.folder), EMFILE));
        manager_->stop();
    }
}

TEST_F(TimelineManagerTest, UnsafeGroupIdsBecomeHexDirectoriesAndGroomingNamesTheGroup) {
    policy_.maxEvents = 0;
    startManager();
    LogCapture log;
    Timeline *timeline = manager_->getTimelineForGroup("../up", "bad");
    Timeline *again = manager_->getTimelineForGroup("../up", "bad");
    EXPECT_EQ(timeline, again);
    again->release();
    EXPECT_EQ(timeline->storageDirectory(), dir_.path() + "/2E2E2F7570");
    size_t warnings = 0;
    for (const auto &line : log.lines()) warnings += line.text.find("not a safe directory name") != std::string::npos;
    EXPECT_EQ(warnings, 1u);
    TimelineEvent *event = timeline->beginEvent(3, 6, 0, 0);
    event->addRef();
    const std::string id = event->id();
    event->end();
    event->release();
    manager_->runGroomingPass();
    EXPECT_EQ(groomedIds("../up"), std::vector<std::string>{id});
    timeline->release();
}

}  // namespace

namespace {

// The store's root is judged under the link rule once per pass: reached only
// through another user's link in a shared folder, no pass reads, removes or
// rebuilds from what lies behind it, and the warning says why; reached
// through a link of this process's user, the same files are rebuilt.
TEST_F(TimelineManagerTest, AStoreBehindAnotherUsersLinkInASharedFolderIsNotPassedOver) {
    SharedStickyFolder shared;
    ASSERT_TRUE(shared.made());
    const std::string kept = addFile("G1", "e1", 0);
    writeTextFile(dir_.file("G1/left.json.1234.tmp"), "partial");
    if (!plantLink(shared.file("store"), dir_.path())) GTEST_SKIP() << "planting another user's link needs root";
    ASSERT_EQ(::symlink(dir_.path().c_str(), shared.file("own").c_str()), 0);
    const struct {
        const char *link;
        bool passedOver;
    } cases[] = {{"store", false}, {"own", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.link);
        LogCapture log;
        policy_.storageRoot = shared.file(c.link);
        startManager(true);
        manager_->stop();
        // Refused, the rebuild keeps the row it had and stays due.
        EXPECT_EQ(db_.count(), 1);
        EXPECT_EQ(manager_->missingRowsReason(), c.passedOver ? "" : "its rebuild could not read the whole store");
        EXPECT_TRUE(fileExists(kept));
        EXPECT_EQ(fileExists(dir_.file("G1/left.json.1234.tmp")), !c.passedOver);
        const std::string warning =
            "timeline store '" + shared.file("store") + "' cannot be opened: the link '" + shared.file("store") + "'";
        bool warned = false;
        for (const RecordingLogger::Line &line : log.lines()) {
            warned = warned || (line.level == kLogWarning && line.text.rfind(warning, 0) == 0);
        }
        EXPECT_EQ(warned, !c.passedOver);
    }
}

}  // namespace
