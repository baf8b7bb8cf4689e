/*
 * Tests the judged VFS with real files on disk, through what a query returns and what is logged. A
 * database is made with plain SQLite, one path SQLite will want is then replaced or planted, and a
 * single row is read back through the VFS, so that the value read tells which files were used. The
 * first test does this for a table of cases, each in a directory of its own; the second changes
 * the "open" entry of SQLite's process-wide system call table and puts it back. A recording logger
 * has to be installed before the read, as the refusal lines are counted afterwards.
 */
#include "timelines/judged_file_vfs.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/repeated_line_throttle.h"
#include "support/recording_logger.h"
#include "support/returned_in_time.h"
#include "support/rollback_journal.h"
#include "support/test_certificates.h"

namespace {

// The value of the row "probe" read on a connection of the judged VFS, or
// "<error: …>".
std::string probeThroughJudgedVfs(const std::string &file) {
    sqlite3 *db = nullptr;
    std::string value;
    // Without SQLITE_OPEN_CREATE a missing file is an error, not a new empty database. A refused
    // database file fails here, while a refused journal or log shows only at the first read, when
    // the statement is prepared or stepped.
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, JudgedFileVfs::name()) !=
        SQLITE_OK) {
        // SQLite hands back a connection even when opening fails: it holds the message, which is
        // copied before the close frees it, and it must still be closed.
        value = std::string("<error: ") + sqlite3_errmsg(db) + ">";
        sqlite3_close(db);
        return value;
    }
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT v FROM kv WHERE k = 'probe';", -1, &statement, nullptr) != SQLITE_OK ||
        sqlite3_step(statement) != SQLITE_ROW) {
        value = std::string("<error: ") + sqlite3_errmsg(db) + ">";
    } else {
        // The text belongs to the statement, so it is copied before the statement is finalized.
        value = reinterpret_cast<const char *>(sqlite3_column_text(statement, 0));
    }
    // After a failed prepare the statement is null, which finalize accepts.
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return value;
}

bool execOn(const std::string &file, const std::string &sql) {
    sqlite3 *db = nullptr;
    // No VFS is named here, and the file is created if it is missing.
    const bool ok = sqlite3_open(file.c_str(), &db) == SQLITE_OK &&
                    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

// Each file SQLite opens by name for a database of the VFS (the database
// file, its journal, its write-ahead log and that log's index) is used only
// when it is a regular file of this user reached without a link: anything
// else fails what needs it at once, with a line naming it and why. A
// journal of this user is played back as SQLite always does.
TEST(JudgedFileVfsTest, UsesOnlyThisUsersRegularFilesBesideTheDatabase) {
    enum class Put { fifo, link, device, anotherUsersFile, ownFile };
    struct Case {
        const char *name;
        // Added to the database file's name; "" for the file itself.
        const char *suffix;
        Put put;
        bool writeAheadLog;
        // The value read, or what the line says after "database: the ".
        const char *value;
        const char *line;
    };
    const Case cases[] = {
        {"a FIFO as the journal", "-journal", Put::fifo, false, nullptr,
         "journal '<file>-journal' is refused: it is a FIFO (named pipe), not a regular file"},
        {"a link as the journal", "-journal", Put::link, false, nullptr,
         "journal '<file>-journal' is refused: it is a symbolic link, which is not followed"},
        {"another user's journal", "-journal", Put::anotherUsersFile, false, nullptr,
         "journal '<file>-journal' is refused: it is owned by uid 65534, not this engine's user"},
        {"this user's journal", "-journal", Put::ownFile, false, "forged", nullptr},
        {"a FIFO as the write-ahead log", "-wal", Put::fifo, true, nullptr,
         "write-ahead log '<file>-wal' is refused: it is a FIFO (named pipe), not a regular file"},
        {"a FIFO as the write-ahead log's index", "-shm", Put::fifo, true, nullptr,
         "shared-memory index '<file>-shm' is refused: it is a FIFO (named pipe), not a regular file"},
        {"a write-ahead log's files made by SQLite", "", Put::ownFile, true, "genuine", nullptr},
        {"a FIFO as the database file", "", Put::fifo, false, nullptr,
         "database file '<file>' is refused: it is a FIFO (named pipe), not a regular file"},
        {"a device as the database file", "", Put::device, false, nullptr,
         "database file '<file>' is refused: it is a device, not a regular file"},
    };
    // A null name would make SQLite open with its default VFS, and the test would judge the wrong
    // one.
    ASSERT_NE(JudgedFileVfs::name(), nullptr);
    RecordingLogger logger;
    logger.install();
    std::vector<std::string> skipped;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Changing a file's owner and making a device node need root; the other cases still run.
        if ((c.put == Put::anotherUsersFile || c.put == Put::device) && geteuid() != 0) {
            skipped.push_back(c.name);
            continue;
        }
        logger.clear();
        // What the throttle keeps from an earlier case must not hold back a line that this case
        // counts.
        processLineThrottle().clear();
        ScopedTempDir dir;
        const std::string file = dir.file("store.sqlite");
        const std::string put = file + c.suffix;
        ASSERT_TRUE(execOn(file, "CREATE TABLE kv(k TEXT PRIMARY KEY, v TEXT); INSERT INTO kv VALUES ('probe', "
                                 "'genuine');"));
        if (c.writeAheadLog) {
            // The mode is kept in the database file, so the probe will want the log and its index.
            // Closing this last connection removes both, which leaves their names free for the
            // FIFO.
            ASSERT_TRUE(execOn(file, "PRAGMA journal_mode=WAL;"));
        }
        const std::vector<uint8_t> journal = rollbackJournalMaking(
            file, "UPDATE kv SET v = 'forged' WHERE k = 'probe';", "UPDATE kv SET v = 'x' WHERE k = 'probe';");
        // mkfifo and mknod fail on a name that exists, so the database makes way for what replaces
        // it. With ownFile and no suffix, nothing is put and the database stays.
        if (c.suffix[0] == '\0' && c.put != Put::ownFile) {
            ASSERT_EQ(unlink(file.c_str()), 0);
        }
        switch (c.put) {
            case Put::fifo:
                ASSERT_EQ(mkfifo(put.c_str(), 0600), 0);
                break;
            case Put::link:
                // The link leads to a journal that could be played back, so a followed link would
                // show as "forged" instead of an error.
                ASSERT_TRUE(writeBinaryFile(dir.file("elsewhere"), journal));
                ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), put.c_str()), 0);
                break;
            case Put::device:
                ASSERT_EQ(mknod(put.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
                break;
            case Put::anotherUsersFile:
                ASSERT_TRUE(writeBinaryFile(put, journal));
                ASSERT_EQ(chown(put.c_str(), 65534, 65534), 0);
                break;
            case Put::ownFile:
                if (c.suffix[0] != '\0') {
                    ASSERT_TRUE(writeBinaryFile(put, journal));
                }
                break;
        }

        // Opening a FIFO to read can block until a writer comes. The second callable opens it for
        // writing, to let such a probe go; no value means that the probe did not return in time.
        const std::optional<std::string> probed = returnedInTime<std::string>(
            [file] { return probeThroughJudgedVfs(file); }, [put] { openFifoToWriteOnce(put); });
        ASSERT_TRUE(probed.has_value()) << "the probe waited on " << put;
        const std::string &value = *probed;
        if (c.value != nullptr) {
            EXPECT_EQ(value, c.value);
            EXPECT_EQ(logger.count("is refused"), 0u);
            continue;
        }
        // Searching back from position 0 matches only at the start, so this asks whether the value
        // begins with "<error: ".
        EXPECT_EQ(value.rfind("<error: ", 0), 0u) << value;
        std::string line = std::string("database: the ") + c.line;
        line.replace(line.find("<file>"), 6, file);
        EXPECT_EQ(logger.linesContaining(line).size(), 1u) << line << "\n" << logger.count("database");
    }
    // Skipping comes last, so the cases that could run have been checked by then.
    if (!skipped.empty()) GTEST_SKIP() << "a device and another user's file need root: " << skipped.size() << " cases";
}

// Where something else has since taken "open" among SQLite's system calls
// (a host's own use of SQLite may), the files would open unjudged: none is
// opened until the judging open is back.
TEST(JudgedFileVfsTest, OpensNothingOnceItsOpenIsTakenAway) {
    ASSERT_NE(JudgedFileVfs::name(), nullptr);
    RecordingLogger logger;
    logger.install();
    ScopedTempDir dir;
    const std::string file = dir.file("store.sqlite");
    ASSERT_TRUE(execOn(file, "CREATE TABLE kv(k TEXT PRIMARY KEY, v TEXT); INSERT INTO kv VALUES ('probe', 'kept');"));
    sqlite3_vfs *unix = sqlite3_vfs_find("unix");
    const sqlite3_syscall_ptr judged = unix->xGetSystemCall(unix, "open");
    // A null pointer restores SQLite's own default for the named call. The table is the process's,
    // so the judging pointer was saved first.
    ASSERT_EQ(unix->xSetSystemCall(unix, "open", nullptr), SQLITE_OK);
    const std::string value = probeThroughJudgedVfs(file);
    // Put back before the expectations, so that later opens in this process are judged again
    // whatever they find.
    ASSERT_EQ(unix->xSetSystemCall(unix, "open", judged), SQLITE_OK);
    EXPECT_EQ(value.rfind("<error: ", 0), 0u) << value;
    EXPECT_EQ(logger.count("database: SQLite's system call \"open\" was changed since the engine took it over to "
                           "judge the database's files: no file of a database is opened"),
              1u);
    // The same file reads normally again: the refusal does not outlast the change.
    EXPECT_EQ(probeThroughJudgedVfs(file), "kept");
}

}  // namespace
