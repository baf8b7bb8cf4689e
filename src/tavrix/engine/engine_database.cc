// The engine database: one SQLite connection holding the engine's key/value
// state (was the last run stopped in order?) and the timeline event index.
// Every type of database can be opened a second time in this process: a
// host's raw timeline statements read it on a connection of their own.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "foundation/stopwatch.h"
#include "platform/path_resolver.h"
#include "platform/regular_file.h"
#include "tavrix/engine/engine.h"
#include "tavrix/engine/engine_globals.h"
#include "tavrix/engine/engine_log.h"
#include "tavrix/engine/store_folder_ways_out.h"
#include "timelines/database.h"
#include "timelines/judged_file_vfs.h"
#include "timelines/raw_statement.h"

namespace {

constexpr const char *kStandardMemory = ":memory:";
constexpr const char *kDefaultFileName = "tavrix-engine.sqlite";
constexpr const char *kKeyValueTable = "engine_kv_pairs";
constexpr const char *kShutdownKey = "shutdown_ok";

// A reading connection holds the database's shared lock while one raw
// statement steps, and that statement is stopped by its time budget (at most
// 30,000 ms). An event write therefore waits for about one budget at most
// instead of failing with SQLITE_BUSY and losing its row. 45 s stays under
// the 60 s after which slowIo's watchdog takes a task for hung and aborts.
constexpr int kBusyTimeoutMs = 45000;
// At a stop: how long the orderly-shutdown marker waits for another
// process's lock, and for a raw statement still ending.
constexpr int kCloseBusyTimeoutMs = 500;
constexpr uint32_t kRawStatementEndingWaitMs = 1000;

// memdb keeps the whole database in one allocation that it grows by
// doubling, and stops at 1 GiB unless told otherwise. No limit of ours is
// the real cap: SQLite refuses any one allocation past about 2 GiB, so that
// is where the shared in-memory database ends (":memory:" grew page by page).
constexpr sqlite3_int64 kSharedMemorySizeLimit = std::numeric_limits<sqlite3_int64>::max();

// Tells the shared in-memory databases of this process apart: each open gets
// a new one, even while a reader still holds the previous one alive.
std::atomic<uint64_t> sharedMemoryCounter{0};

// The library's thread-safety level is fixed at build time: checked once per
// process.
std::atomic<bool> sqliteChecked{false};

std::atomic<Engine::DatabaseOpenedHook> databaseOpenedHook{nullptr};

struct SchemaStatement {
    const char *sql;
    // printf format of the error line; "%s" (when present) takes the
    // database's error text.
    const char *failure;
};

const SchemaStatement kTables[] = {
    {"CREATE TABLE IF NOT EXISTS engine_kv_pairs( key_name CHAR(64) PRIMARY KEY NOT NULL, key_value TEXT);",
     "database: failed to create table 'engine_kv_pairs'"},
    {"CREATE TABLE IF NOT EXISTS timeline_events( event_id CHAR(38) PRIMARY KEY NOT NULL, group_id CHAR(38) NOT NULL, "
     "type INT NOT NULL, direction INT NOT NULL, this_node_id CHAR(38) NULL, ts_started DATETIME NOT NULL, ts_ended "
     "DATETIME NULL, in_progress BOOL NOT NULL, file_uri TEXT NULL, node_id CHAR(38) NULL, alias CHAR(16) NULL, "
     "rxtx_flags INT NULL, metadata TEXT NULL, archived BOOL NULL, tx_id INT NULL);",
     "database: failed to create table 'timeline_events' (%s)"},
};

const SchemaStatement kIndexes[] = {
    {"CREATE UNIQUE INDEX IF NOT EXISTS idx_timeline_events_event_id ON timeline_events(event_id);",
     "database: failed to create index 'idx_timeline_events_event_id' (%s)"},
    {"CREATE INDEX IF NOT EXISTS idx_timeline_events_group_id ON timeline_events(group_id);",
     "database: failed to create index 'idx_timeline_events_group_id' (%s)"},
    {"CREATE INDEX IF NOT EXISTS idx_timeline_events_type ON timeline_events(type);",
     "database: failed to create index 'idx_timeline_events_type' (%s)"},
    {"CREATE INDEX IF NOT EXISTS idx_timeline_events_direction ON timeline_events(direction);",
     "database: failed to create index 'idx_timeline_events_direction' (%s)"},
    {"CREATE INDEX IF NOT EXISTS idx_timeline_events_ts_started ON timeline_events(ts_started);",
     "database: failed to create index 'idx_timeline_events_ts_started' (%s)"},
    {"CREATE INDEX IF NOT EXISTS idx_timeline_events_ts_ended ON timeline_events(ts_ended);",
     "database: failed to create index 'idx_timeline_events_ts_ended' (%s)"},
    {"CREATE INDEX IF NOT EXISTS idx_timeline_events_in_progress ON timeline_events(in_progress);",
     "database: failed to create index 'idx_timeline_events_in_progress' (%s)"},
    {"CREATE INDEX IF NOT EXISTS idx_timeline_events_node_id ON timeline_events(node_id);",
     "database: failed to create index 'idx_timeline_events_node_id' (%s)"},
    {"CREATE INDEX IF NOT EXISTS idx_timeline_events_alias ON timeline_events(alias);",
     "database: failed to create index 'idx_timeline_events_alias' (%s)"},
    {"CREATE INDEX IF NOT EXISTS idx_timeline_events_gts ON timeline_events(group_id, type, ts_started);",
     "database: failed to create index 'idx_timeline_events_gts' (%s)"},
    {"CREATE INDEX IF NOT EXISTS idx_timeline_events_archived ON timeline_events(archived);",
     "database: failed to create index 'idx_timeline_events_archived' (%s)"},
    {"CREATE INDEX IF NOT EXISTS idx_timeline_events_tx_id ON timeline_events(tx_id);",
     "database: failed to create index 'idx_timeline_events_tx_id' (%s)"},
};

bool runSchemaStatement(sqlite3 *db, const SchemaStatement &statement) {
    std::string errorText;
    if (Database::exec(db, nullptr, nullptr, statement.sql, &errorText)) return true;
    EngineLog::error(statement.failure, errorText.c_str());
    return false;
}

int readCount(void *argument, int columnCount, char **values, char ** /*columnNames*/) {
    auto *out = static_cast<uint64_t *>(argument);
    *out = (columnCount > 0 && values[0] != nullptr) ? std::strtoull(values[0], nullptr, 10) : 0;
    return 1;
}

// What a folder or link fault that keeps the fixed database file from being
// opened allows, and the ways out, for the refusal's line after the fault's
// own text.
std::string fixedFileFolderConsequence(const PathResolver::Fault &fault) {
    std::string allows;
    switch (fault.kind) {
        case PathResolver::Fault::Kind::openToNewNames:
            allows = ": any of them could put a file of their own where SQLite opens one by name (a journal it would "
                     "play back into the database, a FIFO that would hold the engine)";
            break;
        case PathResolver::Fault::Kind::openToRenames:
            allows = ": any of them could move what it holds on the way to the database aside and put a folder of "
                     "their own in its place";
            break;
        case PathResolver::Fault::Kind::foreignOwner:
            allows = ": that user, whatever the folder's mode, could put files beside the database or move its "
                     "folder aside";
            break;
        case PathResolver::Fault::Kind::linkNotFollowed:
            break;
        case PathResolver::Fault::Kind::unjudged:
            // The fault's text names why the folder could not be looked at;
            // nothing about it is known to advise on.
            return "; the database is not opened there";
        case PathResolver::Fault::Kind::none:
            return {};
    }
    return allows + "; the database is not opened there: " + storeFolderWaysOut(fault, DatabaseStore::fixedFile);
}

// Why the fixed database file is not opened where `name` leads (the fault's
// text, what it allows and the way out), or empty with `real` set to the
// path as the system reaches it: a link on the way the system would not
// follow, a folder it lies in (or the deepest that exists of its path) that
// its group or others may write, sticky bit or not, or a folder on the way
// that lets another user rename what it holds
// (PathResolver::firstOpenToOthers). `resolved` keeps the folder reached.
std::string fixedFileFolderRefusal(PathResolver &resolved, const std::string &name, std::string &real) {
    const bool reached = resolved.resolveExisting(name.c_str());
    if (!reached && !resolved.linkFault().found()) return resolved.refusal();
    const PathResolver::Fault fault = reached ? resolved.firstOpenToOthers() : resolved.linkFault();
    if (reached) real = resolved.realPath();
    if (!fault.found()) return {};
    return fault.text("this engine's user") + fixedFileFolderConsequence(fault);
}

// For an open that fails: why the folder of `real` was not reached by
// `resolved` (the first name of its path that is missing, no folder, or
// cannot be searched), or empty when it was.
std::string unreachedFolderReason(const PathResolver &resolved, const std::string &real) {
    const std::string &reached = resolved.folderText();
    const size_t slash = real.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : real.substr(0, slash);
    if (parent == reached || real.compare(0, reached.size(), reached) != 0) return {};
    std::string rest = real.substr(reached.size());
    if (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
    const std::string first = rest.substr(0, rest.find('/'));
    const std::string folder = reached == "/" ? "/" + first : reached + "/" + first;
    struct stat st {};
    if (fstatat(resolved.folder(), first.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return "its folder '" + folder + "' does not exist";
        return "its folder '" + folder + "' cannot be reached (" + std::strerror(errno) + ")";
    }
    if (!S_ISDIR(st.st_mode)) return "'" + folder + "' on its way is no folder";
    return "its folder '" + folder + "' cannot be reached";
}

// Why SQLite did not open `name` on `connection` (null: no memory for one):
// `unreached` where the file's folder was not reached, else what SQLite and
// the system said.
std::string openFailureReason(sqlite3 *connection, const std::string &unreached) {
    if (!unreached.empty()) return unreached;
    if (connection == nullptr) return "no memory for a connection";
    if (sqlite3_extended_errcode(connection) == SQLITE_CANTOPEN_SYMLINK) {
        // The resolver follows every link but those of /proc, which only
        // the system resolves: the path keeps their names.
        return "its path leads through a link in /proc, which only the system follows, and the file is opened only "
               "by a path without links: name it by the path it really has";
    }
    std::string reason = Database::errorText(connection, sqlite3_extended_errcode(connection));
    if (const int error = sqlite3_system_errno(connection); error != 0) {
        reason += std::string(" (") + std::strerror(error) + ")";
    }
    return reason;
}

// memdb shares a database named with a leading '/' between the connections
// of one process and frees it when the last of them closes.
std::string nextSharedMemoryName() {
    return "/tavrix-engine-" + std::to_string(getpid()) + "-" + std::to_string(++sharedMemoryCounter);
}

} // namespace

void Engine::setDatabaseOpenedHookForTesting(DatabaseOpenedHook hook) { databaseOpenedHook = hook; }

std::string Engine::chooseDatabasePath() const {
    const auto &database = policy_.database;
    switch (database.type) {
    case ConfigurationObjects::EnginePolicyDatabase::dbtPagedMemory: {
        // A file of its own, not SQLite's private temporary database (which
        // may spill to a file too): a second connection must be able to open
        // it. Each open makes it anew, in a folder of its own in this one.
        std::string directory = policy_.dataDirectory;
        if (directory.empty()) {
            std::error_code error;
            directory = std::filesystem::temp_directory_path(error).string();
            if (error || directory.empty()) directory = "/tmp";
        }
        return directory;
    }
    case ConfigurationObjects::EnginePolicyDatabase::dbtFixedFile: {
        std::string name = database.fixedFileName.empty() ? kDefaultFileName : database.fixedFileName;
        // A bare name lives in the engine's data directory; anything with a
        // separator ("/") is where the operator said. A backslash is a
        // character of the name like any other.
        if (name.find('/') == std::string::npos) {
            name = policy_.dataDirectory + "/" + name;
        }
        return name;
    }
    default:
        return kStandardMemory;
    }
}

bool Engine::judgeFixedDatabaseFile(std::string &name, std::string &unreached) {
    // SQLite finds the journal (and a write-ahead log) by name beside the
    // file: whoever may make names in its folder, or swap a folder on the
    // way, could have it play their journal back into the database. Judged,
    // named and opened by its real path. Each refusal leaves the engine
    // running without a database: an error, not the end of the process.
    PathResolver resolved;
    std::string real;
    if (const std::string refused = fixedFileFolderRefusal(resolved, name, real); !refused.empty()) {
        EngineLog::error("database: cannot open the database file '%s': %s", name.c_str(), refused.c_str());
        return false;
    }
    name = real;
    unreached = unreachedFolderReason(resolved, name);
    // SQLite opens its file blocking and never asks what it is: a FIFO at
    // the operator's path would hold the engine in its first read. Judged
    // first without waiting; a missing file SQLite makes.
    const RegularFileJudgement judged = platformJudgeRegularFile(name.c_str());
    if (!judged.ok() && !judged.missing()) {
        EngineLog::error("database: cannot open the database file '%s': %s", name.c_str(), judged.reason().c_str());
        return false;
    }
    if (judged.ok() && judged.owner != geteuid()) {
        EngineLog::error("database: cannot open the database file '%s': it is owned by uid %u, not this engine's "
                         "user (uid %u), who could rewrite it; the database is not opened: give the file to this "
                         "engine's user (chown), or name another",
                         name.c_str(), static_cast<unsigned>(judged.owner), static_cast<unsigned>(geteuid()));
        return false;
    }
    if (unreached.empty()) {
        // The mark goes beside the file the path really leads to, in the
        // folder judged: every name of one store finds the one mark. A
        // folder that cannot be opened again is said by the start's look
        // for the mark. A task of slowIo left from the previous run may
        // still look at the mark.
        std::lock_guard<std::mutex> lock(databaseMutex_);
        std::string ignored;
        inUseMark_.attach(resolved.folder(), name, ignored);
    }
    return true;
}

void Engine::openDatabase() {
    if (database_ != nullptr) return;
    Utils::Stopwatch stopwatch;
    const bool sharedMemory = databasePath_ == kStandardMemory;
    const bool paged = policy_.database.type == ConfigurationObjects::EnginePolicyDatabase::dbtPagedMemory;
    std::string name = sharedMemory ? nextSharedMemoryName() : databasePath_;

    bool opened = false;
    do {
        if (paged) {
            std::string error;
            if (!pagedFile_.create(databasePath_, error)) {
                // The engine runs on without a database.
                EngineLog::error("database: cannot make the paged database file (%s)", error.c_str());
                break;
            }
            name = pagedFile_.path();
        }
        EngineLog::debug("opening database '%s'", name.c_str());
        if (!sqliteChecked.load()) {
            // The connection asks for serialized use itself (FULLMUTEX), which
            // any library built with mutexes grants; one built without
            // cannot share the connection between our threads.
            const int level = sqlite3_threadsafe();
            if (level == 0) {
                EngineLog::fatal("zvt_sqlite3_threadsafe returned an invalid value of %d", level);
                break;
            }
            sqliteChecked = true;
        }
        // Why an open of the fixed file would fail where its folder is not
        // there: SQLite itself says only that it cannot open it.
        std::string unreached;
        if (!sharedMemory && !paged && !judgeFixedDatabaseFile(name, unreached)) break;
        // Every file SQLite opens by name for a file database, journals
        // included, is judged as it opens (JudgedFileVfs); raw statements
        // open the database through the same VFS.
        const char *vfs = sharedMemory ? "memdb" : JudgedFileVfs::name();
        if (vfs == nullptr) {
            EngineLog::error("database: no VFS that judges the database's files: the database is not opened");
            break;
        }
        sqlite3 *connection = nullptr;
        // The paged file's folder may sit in a shared temporary folder, and
        // the fixed file is named by its real path: a link put in the place
        // of either is not followed.
        const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX |
                          (sharedMemory ? 0 : SQLITE_OPEN_NOFOLLOW);
        if (sqlite3_open_v2(name.c_str(), &connection, flags, vfs) != SQLITE_OK) {
            EngineLog::fatal("zvt_sqlite3_open() failed: cannot open the database file '%s': %s", name.c_str(),
                             openFailureReason(connection, unreached).c_str());
            sqlite3_close_v2(connection);
            break;
        }
        sqlite3_busy_timeout(connection, kBusyTimeoutMs);
        if (const DatabaseOpenedHook hook = databaseOpenedHook.load()) hook(connection);
        if (sharedMemory) {
            sqlite3_int64 limit = kSharedMemorySizeLimit;
            sqlite3_file_control(connection, "main", SQLITE_FCNTL_SIZE_LIMIT, &limit);
        }
        // Temporary by nature: nothing in it has to survive a crash.
        if (paged) Database::exec(connection, nullptr, nullptr, "PRAGMA synchronous=OFF;", nullptr);
        {
            std::lock_guard<std::mutex> lock(databaseMutex_);
            database_ = connection;
        }
        cleanDatabase();
        if (!createDatabaseSchema()) break;
        checkDatabaseShutdownState();
        markDatabaseInUseAtStart();
        opened = true;
    } while (false);

    // Closed without the orderly-shutdown marker: a previous unexpected
    // shutdown must stay visible to the next start that succeeds.
    if (!opened) releaseDatabase();
    const double elapsedNs = stopwatch.elapsedNs();
    EngineLog::debug("initialized database in %f nanoseconds (%f milliseconds)", elapsedNs, elapsedNs / 1000000.0);
}

bool Engine::createDatabaseSchema() {
    if (database_ == nullptr) return false;
    for (const auto &statement : kTables) {
        if (!runSchemaStatement(database_, statement)) return false;
    }

    // Databases made before transmissions had ids lack tx_id.
    uint64_t count = 0;
    std::string errorText;
    if (!Database::exec(database_, &readCount, &count,
                        "SELECT COUNT(*) AS the_count FROM pragma_table_info('timeline_events') WHERE name = 'tx_id'",
                        &errorText)) {
        EngineLog::error("database: failed to determine if timeline_events/tx_id exists (%s)", errorText.c_str());
        return false;
    }
    if (count == 0) {
        errorText.clear();
        if (!Database::exec(database_, nullptr, nullptr, "ALTER TABLE timeline_events ADD COLUMN tx_id INT NULL;",
                            &errorText)) {
            EngineLog::error("database: failed to add tx_id column to 'timeline_events' (%s)", errorText.c_str());
            return false;
        }
    }

    for (const auto &statement : kIndexes) {
        if (!runSchemaStatement(database_, statement)) return false;
    }
    return true;
}

void Engine::checkDatabaseShutdownState() {
    if (database_ == nullptr) return;
    // Found beside a fixed file: a run whose timeline store used the
    // database ended without a stop that had every row, whatever it could
    // write into the database.
    bool markFound = false;
    if (isFixedFileDatabase()) {
        // A task of slowIo left from the previous run may still look at it.
        std::lock_guard<std::mutex> lock(databaseMutex_);
        std::string error;
        markFound = inUseMark_.present(error);
        if (!error.empty()) {
            EngineLog::error("database: cannot tell whether the mark '%s' of a database in use is there (%s): the "
                             "timeline rows are rebuilt from the event files",
                             inUseMark_.path().c_str(), error.c_str());
        }
    }
    // Rows an earlier run may have missed are due to be rebuilt by a
    // timeline store, and stay due until one has: only the mark says so. A
    // "0" alone is what a run without a timeline store leaves when it ends
    // unexpectedly, and a new database has no rows to miss; either still
    // has a timeline store that starts now rebuild its rows from the files.
    timelineRebuildDue_ = markFound;
    if (policy_.database.forceMaintenance) {
        databaseMaintenance_ = true;
        EngineLog::info("forcing database maintenance as per policy");
        return;
    }
    std::string value;
    Database::getKeyValue(database_, kKeyValueTable, kShutdownKey, value, nullptr);
    if (value == "1" && !markFound) {
        databaseMaintenance_ = false;
    } else if (value == "0") {
        EngineLog::info("database: detected previously unexpected shutdown");
        databaseMaintenance_ = true;
    } else if (markFound) {
        EngineLog::info("database: found the mark '%s' of a database in use: the previous run did not stop in order, "
                        "or stopped with timeline rows missing that it could not mark in the database",
                        inUseMark_.path().c_str());
        databaseMaintenance_ = true;
    } else {
        // A new (or in-memory) database: nothing to trust, nothing to report.
        databaseMaintenance_ = true;
    }
}

bool Engine::isFixedFileDatabase() const {
    return policy_.database.type == ConfigurationObjects::EnginePolicyDatabase::dbtFixedFile;
}

bool Engine::missingRowsRecorded() const {
    return !isFixedFileDatabase() || !inUseFileDue_.load() || !databaseInUseMarkDue_.load();
}

void Engine::makeInUseMark() {
    inUseFileDue_ = true;
    std::string error;
    if (inUseMark_.make(error)) {
        inUseFileDue_ = false;
        return;
    }
    EngineLog::error("database: cannot make the mark '%s' of a database in use (%s): the engine makes it again while "
                     "it runs",
                     inUseMark_.path().c_str(), error.c_str());
}

void Engine::markDatabaseInUseAtStart() {
    // A task of slowIo left from the previous run may still look at them.
    std::lock_guard<std::mutex> lock(databaseMutex_);
    // A rebuild still due keeps its mark, made again where it went since
    // (make() leaves one that is there); a timeline store that takes the
    // database makes it otherwise (timelineStoreTookDatabase). Either comes
    // before the first row, so a "0" written first misses nothing.
    inUseFileDue_ = false;
    if (isFixedFileDatabase() && timelineRebuildDue_) makeInUseMark();
    std::string error;
    int result = SQLITE_OK;
    {
        // The failure's code is read before another thread's statement on
        // the connection (the start's clean-up) can put its own in place.
        const Database::HeldConnection held(database_);
        if (!Database::setKeyValue(database_, kKeyValueTable, kShutdownKey, "0", &error)) {
            result = sqlite3_errcode(database_);
        }
    }
    databaseInUseMarkDue_ = result != SQLITE_OK;
    // A read-only file or folder, or a connection that writes nothing: a
    // rebuild would fail too, and leave the timeline store without the rows
    // it could serve. Judged once, here.
    databaseRefusesWrites_ = result == SQLITE_READONLY;
    if (databaseInUseMarkDue_) {
        // Until it is written, an unclean end of this run would find the
        // previous run's mark, maybe "1": only the mark beside a fixed file
        // then tells the next start to rebuild.
        EngineLog::error("database: cannot mark the database in use (%s): the engine marks it again while it runs",
                         error.c_str());
    }
}

bool Engine::timelineStoreMaintenance() {
    if (!databaseMaintenance_ || database_ == nullptr || !databaseRefusesWrites_) return databaseMaintenance_;
    EngineLog::warning("database: the database takes no writes, so the timeline store serves the rows it holds "
                       "without rebuilding them%s",
                       timelineRebuildDue_ ? "; their rebuild stays due until a start can write the database" : "");
    return false;
}

void Engine::timelineStoreTookDatabase(bool maintenance) {
    if (database_ == nullptr) return;
    // Its start rebuilds the rows when asked to; a rebuild that fails it
    // reports as rows missing at the stop.
    if (maintenance) timelineRebuildDue_ = false;
    if (!isFixedFileDatabase()) return;
    // From here on rows may be missing: the mark says so to a start after an
    // unclean end, before the store writes its first row.
    std::lock_guard<std::mutex> lock(databaseMutex_);
    makeInUseMark();
}

void Engine::closeDatabase() {
    if (database_ == nullptr) return;
    // A raw statement answered at its deadline may still be ending on its
    // own connection, at SQLite's next allocation; the database closes after
    // it, or beside it after a short wait (its connection keeps what it reads).
    if (!RawStatement::waitUntilNoneEnding(kRawStatementEndingWaitMs)) {
        EngineLog::warning("a raw timeline query is still ending - closing the database beside it");
    }
    // Nothing of this process reads the database now: another process that
    // holds a fixed file's lock must not hold the stop for a reader's wait.
    sqlite3_busy_timeout(database_, kCloseBusyTimeoutMs);
    std::string missing = std::move(timelineRowsMissing_);
    timelineRowsMissing_.clear();
    // Rows the start found due for a rebuild that no store ran stay so: a
    // later start with timelines must still rebuild them.
    if (missing.empty() && timelineRebuildDue_ && isFixedFileDatabase()) {
        missing = databaseRefusesWrites_ ? "their rebuild is due and the database takes no writes"
                                         : "their rebuild was due and no timeline store ran it";
    }
    timelineRebuildDue_ = false;
    {
        // A mark of a database in use queued on slowIo must not land after
        // this one.
        std::lock_guard<std::mutex> lock(databaseMutex_);
        const bool inUseMarkDue = databaseInUseMarkDue_.exchange(false);
        inUseFileDue_ = false;
        const bool fixed = isFixedFileDatabase();
        std::string error;
        if (missing.empty()) {
            if (!Database::setKeyValue(database_, kKeyValueTable, kShutdownKey, "1", &error)) {
                // The start's "0" stays: at worst the next start rebuilds
                // for nothing.
                EngineLog::warning("database: cannot write the orderly-shutdown mark (%s): the next start may rebuild "
                                   "the timeline rows from the event files",
                                   error.c_str());
            }
            // The mark beside the file says rows are missing, and none are:
            // it goes even where "1" could not be written (a database that
            // takes no writes keeps the "1" of its last orderly stop, and is
            // served as it is at the next start).
            if (fixed && !inUseMark_.remove(error)) {
                EngineLog::warning("database: cannot remove the mark '%s' of a database in use (%s): the next start "
                                   "rebuilds the timeline rows from the event files",
                                   inUseMark_.path().c_str(), error.c_str());
            }
        } else {
            // Either mark tells the next start to rebuild. The one beside
            // the file is made again whatever the start found or made (it
            // may have gone since); "0" is written again where the run could
            // not write it.
            std::string fileError;
            const bool fileMade = fixed && inUseMark_.make(fileError);
            const bool inUseWritten =
                !inUseMarkDue || Database::setKeyValue(database_, kKeyValueTable, kShutdownKey, "0", &error);
            if (!fixed || fileMade || inUseWritten) {
                // The event files hold what the rows lack.
                EngineLog::warning("database: the timeline rows are incomplete (%s): the database is not marked as "
                                   "stopped in order, so the next start rebuilds them from the event files",
                                   missing.c_str());
            } else {
                EngineLog::error("database: the timeline rows are incomplete (%s) and neither the database (%s) nor "
                                 "the mark '%s' beside it (%s) can be marked in use: the next start may find the "
                                 "mark of an orderly stop and not rebuild them; start it with \"forceMaintenance\"",
                                 missing.c_str(), error.c_str(), inUseMark_.path().c_str(), fileError.c_str());
            }
        }
        inUseMark_.detach();
    }
    releaseDatabase();
}

void Engine::releaseDatabase() {
    {
        std::lock_guard<std::mutex> lock(databaseMutex_);
        if (database_ != nullptr) sqlite3_close_v2(database_);
        database_ = nullptr;
        inUseMark_.detach();
        databaseInUseMarkDue_ = false;
        inUseFileDue_ = false;
    }
    databaseRefusesWrites_ = false;
    // A reader still open keeps its own handle to the removed file.
    pagedFile_.remove();
}

void Engine::cleanDatabase() {
    if (database_ == nullptr || !cleanupNeeded_.load()) return;
    // One VACUUM at a time: a second one queued behind the first would only
    // repeat its work.
    if (cleanDatabasePending_.exchange(true)) return;
    // Clears the pending mark when the task is done or dropped unrun (a
    // queue that refuses or discards it destroys it).
    std::shared_ptr<void> pending(nullptr, [this](void *) { cleanDatabasePending_ = false; });
    slowIo_->submit("cleanDatabase", [this, pending] { runDatabaseCleanup(); });
}

void Engine::runDatabaseCleanup() {
    std::lock_guard<std::mutex> lock(databaseMutex_);
    if (database_ == nullptr) return;
    Utils::Stopwatch stopwatch;
    if (Database::exec(database_, nullptr, nullptr, "VACUUM;", nullptr)) {
        cleanupNeeded_.exchange(false);
        EngineLog::debug("database cleanup operation completed in %f milliseconds", stopwatch.elapsedMs());
    } else {
        EngineLog::error("database cleanup failed");
    }
}

void Engine::markDatabaseInUse() {
    if (timelineManager_ != nullptr) timelineManager_->setMissingRowsRecorded(missingRowsRecorded());
    if (database_ == nullptr || (!databaseInUseMarkDue_.load() && !inUseFileDue_.load())) return;
    if (markDatabaseInUsePending_.exchange(true)) return;
    std::shared_ptr<void> pending(nullptr, [this](void *) { markDatabaseInUsePending_ = false; });
    slowIo_->submit("markDatabaseInUse", [this, pending] { runMarkDatabaseInUse(); });
}

void Engine::runMarkDatabaseInUse() {
    std::lock_guard<std::mutex> lock(databaseMutex_);
    if (database_ == nullptr) return;
    std::string error;
    if (inUseFileDue_.load()) {
        // A folder the start could not open again stays unopened: a mark by
        // the path's text could land beside another file.
        if (inUseMark_.make(error)) {
            inUseFileDue_ = false;
            EngineLog::info("database: made the mark '%s' of a database in use", inUseMark_.path().c_str());
        } else {
            EngineLog::warningRepeated("database: cannot make the mark '%s' of a database in use (%s)",
                                       inUseMark_.path().c_str(), error.c_str());
        }
    }
    if (!databaseInUseMarkDue_.load()) return;
    error.clear();
    if (Database::setKeyValue(database_, kKeyValueTable, kShutdownKey, "0", &error)) {
        databaseInUseMarkDue_ = false;
        EngineLog::info("database: marked the database in use");
    } else {
        EngineLog::warningRepeated("database: cannot mark the database in use (%s)", error.c_str());
    }
}

void requestEngineDatabaseCleanup() {
    if (Engine *engine = engineGlobals().engine.load()) engine->requestDatabaseCleanup();
}
