#include "timelines/event_row_writer.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/test_certificates.h"
#include "support/timeline_store.h"
#include "timelines/raw_statement.h"

namespace {

// What keeps a row out of the table while it holds.
enum class KeptOutBy { kLockOfAnotherConnection, kFullDatabase, kRefusal };

// Refuses every insert into timeline_events, as a failing disk would refuse
// the write, with a code of its own (SQLITE_AUTH).
int refuseEventInserts(void *, int action, const char *table, const char *, const char *, const char *) {
    return action == SQLITE_INSERT && table != nullptr && std::strcmp(table, "timeline_events") == 0 ? SQLITE_DENY
                                                                                                     : SQLITE_OK;
}

class EventRowWriterTest : public ::testing::Test {
protected:
    void TearDown() override { release(); }

    // A row of an event of group G whose file is in place; `ended` tells its
    // versions apart.
    TimelineEvent::Row row(const std::string &id, uint64_t ended, size_t metadataBytes = 64) {
        const std::string path = dir_.file(id + ".json");
        writeTextFile(path, "{}");
        TimelineEvent::Row row;
        row.eventId = id;
        row.groupId = "G";
        row.type = 3;
        row.started = 1;
        row.ended = ended;
        row.uri = "file://" + path;
        row.metadata = std::string(metadataBytes, ' ');
        return row;
    }

    void hold(KeptOutBy cause) {
        switch (cause) {
        case KeptOutBy::kLockOfAnotherConnection: {
            const RawStatement::DatabaseName name = RawStatement::databaseName(db_.get());
            ASSERT_EQ(sqlite3_open_v2(name.file.c_str(), &other_, SQLITE_OPEN_READWRITE, name.vfs.c_str()),
                      SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(other_, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
            break;
        }
        case KeptOutBy::kFullDatabase:
            ASSERT_TRUE(db_.exec("PRAGMA max_page_count = " + db_.column("PRAGMA page_count;").at(0) + ";"));
            break;
        case KeptOutBy::kRefusal:
            sqlite3_set_authorizer(db_.get(), &refuseEventInserts, nullptr);
            break;
        }
    }

    void release() {
        if (other_ != nullptr) {
            sqlite3_exec(other_, "ROLLBACK;", nullptr, nullptr, nullptr);
            sqlite3_close(other_);
            other_ = nullptr;
        }
        db_.exec("PRAGMA max_page_count = 1073741823;");
        sqlite3_set_authorizer(db_.get(), nullptr, nullptr);
    }

    std::vector<std::string> endedOf(const std::string &id) {
        return db_.column("SELECT ts_ended FROM timeline_events WHERE event_id = '" + id + "';");
    }

    ScopedTempDir dir_;
    TimelineTestDatabase db_;
    sqlite3 *other_ = nullptr;
};

// Whatever kept the row out, it is kept, is not written while the cause
// holds, and is written again once it has passed.
TEST_F(EventRowWriterTest, AFailedRowIsWrittenAgainOnceItsCausePassed) {
    const struct {
        const char *name;
        KeptOutBy cause;
        int code;
    } cases[] = {
        {"a lock another connection holds", KeptOutBy::kLockOfAnotherConnection, SQLITE_BUSY},
        {"a full database", KeptOutBy::kFullDatabase, SQLITE_FULL},
        {"a refusal of the database", KeptOutBy::kRefusal, SQLITE_AUTH},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EventRowWriter writer;
        const std::string id = std::string("e-") + std::to_string(static_cast<int>(c.cause));
        hold(c.cause);
        LogCapture log;
        // Large enough to need pages the full database does not have.
        EXPECT_FALSE(writer.write(db_.get(), row(id, 7, 200000)));
        EXPECT_EQ(writer.missingCount(), 1u);
        EXPECT_EQ(writer.writeMissing(db_.get()), 0u);
        EXPECT_EQ(writer.missingCount(), 1u);
        EXPECT_TRUE(endedOf(id).empty());
        const std::string line = "database error " + std::to_string(c.code) + " (" + sqlite3_errstr(c.code) +
                                 ") on the row of event " + id +
                                 ": it is written again while the engine runs, or rebuilt from its file at the next "
                                 "start";
        EXPECT_TRUE(log.has(kLogError, "EventRowWriter", line)) << line;
        release();
        EXPECT_EQ(writer.writeMissing(db_.get()), 1u);
        EXPECT_EQ(writer.missingCount(), 0u);
        EXPECT_EQ(endedOf(id), std::vector<std::string>{"7"});
    }
}

// The row kept is the newest one tried for its event: a newer write, failed
// or written, takes the place of an older one, which never lands after it.
TEST_F(EventRowWriterTest, TheNewestRowOfAnEventWins) {
    EventRowWriter writer;
    hold(KeptOutBy::kRefusal);
    EXPECT_FALSE(writer.write(db_.get(), row("a", 1)));
    EXPECT_FALSE(writer.write(db_.get(), row("a", 2)));
    EXPECT_FALSE(writer.write(db_.get(), row("b", 1)));
    EXPECT_EQ(writer.missingCount(), 2u);
    release();
    EXPECT_TRUE(writer.write(db_.get(), row("b", 2)));
    EXPECT_EQ(writer.missingCount(), 1u);
    EXPECT_EQ(writer.writeMissing(db_.get()), 1u);
    EXPECT_EQ(endedOf("a"), std::vector<std::string>{"2"});
    EXPECT_EQ(endedOf("b"), std::vector<std::string>{"2"});
}

// Kept rows take their room whole, however short their metadata: past it a
// row is not kept, and rows that found no room are one fact, said once, that
// stays (so the next start rebuilds them) even once a newer write of such an
// event succeeds; only a rebuild or a purge (forgetAll) ends it. A row whose
// event file is gone is not written again, nor one forgotten.
TEST_F(EventRowWriterTest, RowsPastTheRoomStayMissingAsOneFact) {
    const auto shortRow = [this](const std::string &id) {
        TimelineEvent::Row shortOne = row(id, 1, 0);
        shortOne.alias = std::string(4000, 'a');
        return shortOne;
    };
    // The ids are of one length: every row takes the same room.
    EventRowWriter writer(3 * EventRowWriter::keptBytesOf(shortRow("kept")));
    hold(KeptOutBy::kRefusal);
    LogCapture log;
    for (const char *id : {"kept", "gone", "drop", "pas1", "pas2"}) {
        EXPECT_FALSE(writer.write(db_.get(), shortRow(id))) << id;
    }
    EXPECT_EQ(writer.keptCount(), 3u);
    EXPECT_EQ(writer.unkeptCount(), 2u);
    EXPECT_EQ(writer.missingCount(), 5u);
    size_t roomLines = 0;
    for (const auto &line : log.lines()) roomLines += line.text.find("not kept to be written again") != std::string::npos;
    EXPECT_EQ(roomLines, 1u);
    EXPECT_TRUE(log.has(kLogWarning, "EventRowWriter",
                        "the row of event pas1 (database error 23) and the rows that fail after it while kept rows "
                        "hold " + std::to_string(3 * EventRowWriter::keptBytesOf(shortRow("kept"))) +
                            " bytes are not kept to be written again: the next start rebuilds them from their files"));
    release();
    ASSERT_EQ(std::remove(dir_.file("gone.json").c_str()), 0);
    writer.forget({"drop"});
    EXPECT_EQ(writer.writeMissing(db_.get()), 1u);
    EXPECT_EQ(db_.column("SELECT event_id FROM timeline_events;"), std::vector<std::string>{"kept"});
    EXPECT_TRUE(writer.write(db_.get(), shortRow("pas1")));
    EXPECT_EQ(writer.missingCount(), 2u);
    writer.forgetAll();
    EXPECT_EQ(writer.missingCount(), 0u);
}

// A newer row that finds no room, or is refused for itself, drops the older
// row of its event that was kept: a pass never writes that one over the
// table's.
TEST_F(EventRowWriterTest, ANewerRowNotKeptDropsTheOlderOne) {
    const struct {
        const char *name;
        bool refusedForItself;
    } cases[] = {{"no room", false}, {"refused for itself", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = c.refusedForItself ? "refused" : "roomless";
        const TimelineEvent::Row older = row(id, 1);
        EventRowWriter writer(EventRowWriter::keptBytesOf(older) + 100);
        hold(KeptOutBy::kRefusal);
        EXPECT_FALSE(writer.write(db_.get(), older));
        EXPECT_EQ(writer.keptCount(), 1u);
        int lengthBefore = 0;
        if (c.refusedForItself) {
            release();
            lengthBefore = sqlite3_limit(db_.get(), SQLITE_LIMIT_LENGTH, 1000);
        }
        EXPECT_FALSE(writer.write(db_.get(), row(id, 2, 5000)));
        if (c.refusedForItself) sqlite3_limit(db_.get(), SQLITE_LIMIT_LENGTH, lengthBefore);
        release();
        EXPECT_EQ(writer.keptCount(), 0u);
        EXPECT_EQ(writer.writeMissing(db_.get()), 0u);
        EXPECT_TRUE(endedOf(id).empty());
    }
}

// Many kept rows are written again oldest first, whatever their ids.
TEST_F(EventRowWriterTest, KeptRowsAreWrittenAgainOldestFirst) {
    EventRowWriter writer;
    hold(KeptOutBy::kRefusal);
    const std::vector<std::string> ids = {"m", "z", "a", "q", "b"};
    for (const std::string &id : ids) EXPECT_FALSE(writer.write(db_.get(), row(id, 1)));
    // Written again, "z" goes last.
    EXPECT_FALSE(writer.write(db_.get(), row("z", 2)));
    release();
    EXPECT_EQ(writer.writeMissing(db_.get()), ids.size());
    EXPECT_EQ(db_.column("SELECT event_id FROM timeline_events ORDER BY rowid;"),
              (std::vector<std::string>{"m", "a", "q", "b", "z"}));
    EXPECT_EQ(endedOf("z"), std::vector<std::string>{"2"});
}

// A row refused for itself (a value past the database's length limit) would
// be refused again however often it were tried: it is not kept, so it never
// stands first in a pass ahead of the rows that can be written.
TEST_F(EventRowWriterTest, ARowRefusedForItselfIsNotKept) {
    EventRowWriter writer;
    const int lengthBefore = sqlite3_limit(db_.get(), SQLITE_LIMIT_LENGTH, 1000);
    LogCapture log;
    EXPECT_FALSE(writer.write(db_.get(), row("big", 1, 5000)));
    sqlite3_limit(db_.get(), SQLITE_LIMIT_LENGTH, lengthBefore);
    EXPECT_TRUE(log.has(kLogError, "EventRowWriter",
                        std::string("database error 18 (") + sqlite3_errstr(SQLITE_TOOBIG) +
                            ") on the row of event big: the row is refused for itself and not written again"));
    EXPECT_EQ(writer.missingCount(), 0u);
    hold(KeptOutBy::kRefusal);
    EXPECT_FALSE(writer.write(db_.get(), row("next", 1)));
    release();
    EXPECT_EQ(writer.writeMissing(db_.get()), 1u);
    EXPECT_EQ(endedOf("next"), std::vector<std::string>{"1"});
}

}  // namespace
