#include "timelines/timeline_manager.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "foundation/stopwatch.h"
#include "foundation/tagged_log.h"
#include "foundation/task_executor.h"
#include "foundation/utils_files.h"
#include "foundation/utils_time.h"
#include "platform/held_folder.h"
#include "platform/path_resolver.h"
#include "platform/regular_file.h"
#include "shared/held_signing_identity.h"
#include "timelines/database.h"
#include "timelines/event_row_writer.h"
#include "timelines/i_group_timeline_event_notifier.h"
#include "timelines/json_text.h"
#include "timelines/query_stop.h"
#include "timelines/riff_utils.h"
#include "timelines/sqlite_heap_limit.h"
#include "timelines/timeline.h"
#include "timelines/timeline_event.h"

namespace {
inline constexpr char kManagerLogTag[] = "TimelineManager";
using ManagerLog = TaggedLog<kManagerLogTag>;

constexpr size_t kDeleteBatch = 32;
constexpr uint64_t kBytesPerMb = 1000000;

bool hasSuffix(const std::string &text, const char *suffix) {
    const size_t length = std::char_traits<char>::length(suffix);
    return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

// The names a held folder holds, without those beginning with "." (hidden
// names, "." and ".." among them), sorted; whole or not as list() read them.
HeldFolder::Listing visibleEntries(const HeldFolder &folder) {
    HeldFolder::Listing listing = folder.list();
    std::vector<HeldFolder::Entry> &entries = listing.entries;
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [](const HeldFolder::Entry &entry) { return entry.name[0] == '.'; }),
                  entries.end());
    std::sort(entries.begin(), entries.end(),
              [](const HeldFolder::Entry &a, const HeldFolder::Entry &b) { return a.name < b.name; });
    return listing;
}

// Calls visit(store, name, group folder) for each group folder of the store
// at `root`, in the order of their names, until it returns false: the root
// judged once (resolved under the link rule, never made here) and each group
// folder entered once from it, never through a link, and let go before the
// next, so that a pass holds two folders at a time however many groups the
// store has, and no file of it walks a path again. A root that is missing
// has no group, nor has a name that leads to no folder (a file, a link, one
// gone since the listing). What is there but cannot be read (a root that
// cannot be opened or listed, a group folder that cannot be entered) goes
// to view and is passed over, or ends the walk where view stops at the
// first. (View is TimelineManager::StoreView, named by deduction alone.)
template <class View, class Visit> void forEachGroupFolder(const std::string &root, View &view, const Visit &visit) {
    std::string reason;
    int error = 0;
    const std::unique_ptr<HeldFolder> store = HeldFolder::open(root, &reason, &error);
    if (store == nullptr) {
        // A store not made yet has nothing to pass over; any other refusal
        // leaves its files where they are, unread.
        if (error != ENOENT) view.rootRefused(root, reason, error);
        return;
    }
    const HeldFolder::Listing groups = visibleEntries(*store);
    if (!groups.whole()) {
        view.unread("store", root, groups.systemError);
        if (view.stopsAtFirst()) return;
    }
    for (const HeldFolder::Entry &entry : groups.entries) {
        // A name whose type the listing could not tell is told by entering.
        if (entry.type != S_IFDIR && entry.type != 0) continue;
        int entered = 0;
        const std::unique_ptr<HeldFolder> group = store->child(entry.name, &entered);
        if (group == nullptr) {
            if (HeldFolder::noFolderAt(entered)) continue;
            view.unread("folder", store->pathOf(entry.name), entered);
            if (view.stopsAtFirst()) return;
            continue;
        }
        if (!visit(*store, entry.name, *group)) return;
    }
}

// Runs the statement text and gives SQLite's result, logging a failure.
int run(sqlite3 *db, const char *sql) {
    char *message = nullptr;
    const int result = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    if (result != SQLITE_OK) {
        // SQLite gives no message where it had no memory for one.
        ManagerLog::error("database: '%s' failed: %s [dberror=%d]", sql,
                          message != nullptr ? message : sqlite3_errstr(result), result);
    }
    sqlite3_free(message);
    return result;
}

bool execute(sqlite3 *db, const char *sql) { return run(db, sql) == SQLITE_OK; }

// A failure may have ended the transaction already (SQLite rolls a whole
// transaction back when a write statement runs out of memory).
void rollBackIfOpen(sqlite3 *db) {
    if (sqlite3_get_autocommit(db) == 0) execute(db, "ROLLBACK TRANSACTION;");
}

// The engine's own work on its database (the start-up rebuild, grooming's
// deletion, a purge), which a raw statement's heap limit must not fail: where
// SQLite's allocator is not the accounts', that limit is the process's
// (ScopedHeapLimit), and a statement past its deadline lowers it so far that
// every allocation fails. work makes one whole transaction and gives
// SQLITE_OK once it is committed, or its first failure. One that failed for
// want of memory while a statement's limit may have caused it is rolled back
// and made once more with the host's own limit, as the event writes are. A
// transaction that failed in the end is rolled back; its result is given.
int withoutStatementLimits(sqlite3 *db, const std::function<int()> &work) {
    const uint64_t seen = ScopedHeapLimit::changes();
    int result = work();
    if (result == SQLITE_NOMEM && ScopedHeapLimit::mayHaveFailed(seen)) {
        // The rollback too needs memory.
        const ScopedHeapLimit::EngineWrite outsideTheLimit;
        rollBackIfOpen(db);
        result = work();
        if (result != SQLITE_OK) rollBackIfOpen(db);
        return result;
    }
    if (result != SQLITE_OK) rollBackIfOpen(db);
    return result;
}

}  // namespace

// What one pass over the store could not read or remove: a root that is
// there but cannot be opened, a folder that cannot be listed or entered, an
// event file that cannot be looked at or removed (descriptors or memory used
// up, an I/O error, a refusal). The pass decides what that means for it;
// each one is said with what the pass does about it, held back per window
// and pass, as a store of many folders meets it once per folder and grooming
// once per interval.
class TimelineManager::StoreView {
public:
    // pass and consequence: literals; pass names the lines' kind.
    StoreView(const char *pass, const char *consequence, bool stopsAtFirst = false)
        : pass_(pass), consequence_(consequence), stopsAtFirst_(stopsAtFirst) {}

    void rootRefused(const std::string &root, const std::string &reason, int systemError) {
        ++faults_;
        ManagerLog::warningRepeatedAs(pass_, "timeline store '%s' cannot be opened: %s%s; %s", root.c_str(),
                                      reason.c_str(), shortOf(systemError), consequence_);
    }
    // what: "store", "folder" or "event file".
    void unread(const char *what, const std::string &path, int systemError) {
        ++faults_;
        ManagerLog::errorRepeatedAs(pass_, "timeline %s '%s' cannot be read: %s%s; %s", what, path.c_str(),
                                    std::strerror(systemError), shortOf(systemError), consequence_);
    }
    void notRemoved(const std::string &path, int systemError) {
        ++faults_;
        ManagerLog::errorRepeatedAs(pass_, "timeline event file '%s' cannot be removed: %s%s; %s", path.c_str(),
                                    std::strerror(systemError), shortOf(systemError), consequence_);
    }
    // Nothing was met that could not be read or removed.
    bool whole() const { return faults_ == 0; }
    // The pass is of no use past the first: the walk ends there.
    bool stopsAtFirst() const { return stopsAtFirst_; }

private:
    // Such a failure says nothing of the folder or file.
    static const char *shortOf(int systemError) {
        return platformLacksResources(systemError) ? " (the system is short of descriptors or memory)" : "";
    }

    const char *pass_;
    const char *consequence_;
    bool stopsAtFirst_;
    size_t faults_ = 0;
};

TimelineManager::TimelineManager()
    : queryStop_(std::make_shared<QueryStop>()),
      rowWriter_(std::make_shared<EventRowWriter>()),
      missingRowsPassPending_(std::make_shared<std::atomic<bool>>(false)) {}

TimelineManager::~TimelineManager() {
    if (started_) stop();
    std::map<std::string, Timeline *> timelines;
    {
        std::lock_guard<std::recursive_mutex> guard(mutex_);
        timelines.swap(timelines_);
    }
    for (auto &entry : timelines) entry.second->release();
}

void TimelineManager::setRawQueryLimits(const RawQueryLimits &limits) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    rawQueryLimits_ = limits;
    for (auto &entry : timelines_) entry.second->setRawQueryLimits(limits);
}

bool TimelineManager::configure(const ConfigurationObjects::EnginePolicyTimelines *policy, sqlite3 *database,
                                bool maintenance) {
    if (policy == nullptr) {
        ManagerLog::warning("no configuration provided");
        return false;
    }
    // Before the lock: SQLite takes the connection's mutex for it.
    RawStatement::DatabaseName name = RawStatement::databaseName(database);
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    policy_ = *policy;
    memoryQuota_ = static_cast<uint64_t>(std::max(policy_.maxMemMb, 0)) * kBytesPerMb;
    usedBytes_ = 0;
    diskQuota_ = static_cast<uint64_t>(std::max(policy_.maxDiskMb, 0)) * kBytesPerMb;
    RawQueryLimits limits;
    if (policy_.rawQueryBudgetMs > 0) limits.timeBudgetMs = static_cast<uint32_t>(policy_.rawQueryBudgetMs);
    if (limits.timeBudgetMs > RawQueryLimits::kMaxTimeBudgetMs) {
        ManagerLog::warning("rawQueryBudgetMs %u is more than the most, %u ms - using %u",
                            static_cast<unsigned>(limits.timeBudgetMs),
                            static_cast<unsigned>(RawQueryLimits::kMaxTimeBudgetMs),
                            static_cast<unsigned>(RawQueryLimits::kMaxTimeBudgetMs));
        limits.timeBudgetMs = RawQueryLimits::kMaxTimeBudgetMs;
    }
    if (policy_.rawQueryMaxRows > 0) limits.maxRows = static_cast<uint64_t>(policy_.rawQueryMaxRows);
    if (policy_.rawQueryMaxResultBytes > 0) limits.maxResultBytes = static_cast<uint64_t>(policy_.rawQueryMaxResultBytes);
    if (policy_.rawQueryMemoryCeilingBytes > 0) {
        limits.memoryCeilingBytes = static_cast<uint64_t>(policy_.rawQueryMemoryCeilingBytes);
    }
    rawQueryLimits_ = limits;
    for (auto &entry : timelines_) entry.second->setRawQueryLimits(limits);
    ManagerLog::info("timeline manager configured for %zu memory bytes, %zu disk bytes",
                     static_cast<size_t>(memoryQuota_), static_cast<size_t>(diskQuota_));
    database_ = database;
    databaseName_ = std::move(name);
    maintenance_ = maintenance;
    const std::string &certificate = policy_.security.certificate;
    const std::string &key = policy_.security.key;
    signingIdentity_ = policy_.disableSigningAndVerification || certificate.empty() || key.empty()
                           ? nullptr
                           : std::make_shared<Crypto::HeldSigningIdentity>(certificate, key);
    return true;
}

bool TimelineManager::start() {
    if (started_) return true;
    started_ = true;
    rowWriter_->allowPasses(true);
    lastGroomMs_ = 0;
    if (policy_.ephemeral) purge();
    removeLeftoverTemporaryFiles();
    if (maintenance_) {
        ManagerLog::info("rebuilding timeline database due to maintenance flag set by engine");
        rebuild();
        if (policy_.ephemeral) purge();
    }
    removeEmptyGroupDirectories();
    return true;
}

bool TimelineManager::stop() {
    if (!started_) return true;
    started_ = false;
    rowWriter_->allowPasses(false);
    if (executor_ != nullptr && TaskExecutor::currentExecutor() != executor_) {
        while (executor_->isRunning() && !executor_->isIdle()) {
            ManagerLog::debug("waiting for signing tasks to complete");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    if (policy_.ephemeral) purge();
    return true;
}

void TimelineManager::stopQueries() { queryStop_->stop(); }

void TimelineManager::setMissingRowsRecorded(bool recorded) { rowWriter_->setMissingRowsRecorded(recorded); }

std::string TimelineManager::missingRowsReason() const {
    // A rebuild that failed left the store without its database: no row of
    // this run was written.
    if (rebuildFailed_) return "its rebuild failed";
    std::string reason;
    const auto add = [&reason](const std::string &part) { reason += (reason.empty() ? "" : "; ") + part; };
    if (rebuildUnread_) add("its rebuild could not read the whole store");
    if (filesLeftWithoutRows_.load()) add("event files stayed whose rows were deleted");
    const size_t missing = rowWriter_->missingCount();
    if (missing == 0) return reason;
    std::string written = std::to_string(missing) + (missing == 1 ? " event row" : " event rows") + " could not be written";
    const size_t unkept = rowWriter_->unkeptCount();
    if (unkept > 0) written += ", " + std::to_string(unkept) + " of them past the room to keep them";
    add(written);
    return reason;
}

Timeline *TimelineManager::getTimelineForGroup(const std::string &groupId, const std::string &groupName) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    auto it = timelines_.find(groupId);
    Timeline *timeline = nullptr;
    if (it != timelines_.end()) {
        timeline = it->second;
    } else {
        timeline = new Timeline(groupId, groupName);
        timeline->addRef();
        timeline->setExecutor(executor_);
        timeline->setQueryExecutor(queryExecutor_);
        timeline->setDatabase(database_, databaseName_);
        timeline->setQueryStop(queryStop_);
        timeline->setRowWriter(rowWriter_);
        timeline->setQuotaManager(this);
        timeline->setThisNodeId(thisNodeId_);
        timeline->setNotifier(notifier_);
        timeline->setDatabaseChangedCallback([this] { requestCleanup(); });
        timeline->setRawQueryLimits(rawQueryLimits_);
        if (policy_.enabled) {
            bool changed = false;
            const std::string directory = Utils::safePathComponent(groupId, &changed);
            if (changed) {
                ManagerLog::warning("group id is not a safe directory name, using '%s'", directory.c_str());
            }
            timeline->setStorageDirectory(policy_.storageRoot + "/" + directory);
            timeline->setDisableSigning(policy_.disableSigningAndVerification);
            if (policy_.disableSigningAndVerification) {
                ManagerLog::warning(
                    "timeline has been prevented from performing tamper-proof signing and verification operations");
            } else {
                const std::string &certificate = policy_.security.certificate;
                const std::string &key = policy_.security.key;
                timeline->setSigningIdentity(signingIdentity_);
                if (certificate.empty() || key.empty()) {
                    ManagerLog::warning("timeline will not be able to perform tamper-proofing signing operations");
                }
                if (certificate.empty()) {
                    ManagerLog::warning(
                        "timeline will not be able to perform tamper-proofing verification operations");
                }
            }
        }
        timelines_[groupId] = timeline;
    }
    timeline->addRef();
    return timeline;
}

void TimelineManager::saveGroupTimeline(const std::string &groupId) {
    Timeline *timeline = nullptr;
    {
        std::lock_guard<std::recursive_mutex> guard(mutex_);
        auto it = timelines_.find(groupId);
        if (it == timelines_.end()) return;
        timeline = it->second;
        timelines_.erase(it);
    }
    if (policy_.enabled) {
        Utils::Stopwatch watch;
        timeline->saveAll();
        ManagerLog::debug("saved timeline for group %s in %f nanoseconds (%f milliseconds)", groupId.c_str(),
                          watch.elapsedNs(), watch.elapsedMs());
    }
    timeline->release();
}

void TimelineManager::groomEvents() {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if (executor_ != nullptr && database_ != nullptr && rowWriter_->keptCount() > 0 &&
        !missingRowsPassPending_->exchange(true)) {
        // Holds neither this manager nor its lock: the pass may outlive a
        // manager whose queue dropped it unrun.
        std::shared_ptr<std::atomic<bool>> pending = missingRowsPassPending_;
        std::shared_ptr<void> clear(nullptr, [pending](void *) { *pending = false; });
        executor_->submit("writeMissingRows",
                          [writer = rowWriter_, db = database_, clear] { writer->writeMissing(db); });
    }
    const int64_t now = Utils::steadyNowMs();
    // The first call after start grooms at once, however young the
    // monotonic clock is.
    if (lastGroomMs_ != 0 && now - lastGroomMs_ < static_cast<int64_t>(policy_.groomingIntervalSecs) * 1000) return;
    lastGroomMs_ = now;
    if (executor_ == nullptr) return;
    executor_->submit("groomEvents", [this] { runGroomingPass(); });
}

size_t TimelineManager::allocateQuotaBytes(size_t bytes) {
    if (bytes == 0) {
        ManagerLog::error("request for 0 bytes!!");
        return 0;
    }
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    const uint64_t available = memoryQuota_ > usedBytes_ ? memoryQuota_ - usedBytes_ : 0;
    const size_t granted = static_cast<size_t>(std::min<uint64_t>(bytes, available));
    usedBytes_ += granted;
    if (granted == 0) {
        ManagerLog::error("allocateQuotaBytes had a request for %zu bytes but we're out of available space - 0 "
                          "returned",
                          bytes);
    } else if (granted < bytes) {
        ManagerLog::warning("allocateQuotaBytes had a request for %zu bytes but we're low on available space - %zu "
                            "returned",
                            bytes, granted);
    }
    return granted;
}

void TimelineManager::releaseQuotaBytes(size_t bytes) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if (bytes > usedBytes_) {
        usedBytes_ = 0;
        ManagerLog::error("releaseQuotaBytes of %zu results in negative use count", bytes);
        return;
    }
    usedBytes_ -= bytes;
}

size_t TimelineManager::usedQuotaBytes() const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return static_cast<size_t>(usedBytes_);
}

void TimelineManager::requestCleanup() {
    if (cleanup_) cleanup_();
}

void TimelineManager::scanGroup(const HeldFolder &group, const std::string &groupName, int64_t now,
                                std::vector<FileRecord> &records, uint64_t &totalBytes, StoreView &view) {
    const HeldFolder::Listing files = visibleEntries(group);
    if (!files.whole()) view.unread("folder", group.path(), files.systemError);
    for (const HeldFolder::Entry &file : files.entries) {
        if (!hasSuffix(file.name, ".wav") && !hasSuffix(file.name, ".json")) continue;
        FileRecord record;
        record.directory = groupName;
        record.name = file.name;
        record.path = group.pathOf(file.name);
        struct stat st {};
        if (!group.look(file.name, st)) {
            // One removed since the listing is no event file any more.
            const int lookError = errno;
            if (lookError != ENOENT) view.unread("event file", record.path, lookError);
            continue;
        }
        if (!S_ISREG(st.st_mode)) {
            ManagerLog::error("failed to stat '%s'", record.path.c_str());
            continue;
        }
        // The time is the file's, set by whoever may write it, to any
        // value the file system holds: an age past int64 is held there.
        if (__builtin_sub_overflow(now, static_cast<int64_t>(st.st_mtime), &record.ageSecs)) {
            record.ageSecs = st.st_mtime < 0 ? INT64_MAX : INT64_MIN;
        }
        record.size = static_cast<uint64_t>(st.st_size);
        totalBytes += record.size;
        records.push_back(std::move(record));
    }
}

std::vector<TimelineManager::FileRecord> TimelineManager::scan(uint64_t &totalBytes, StoreView &view) const {
    std::vector<FileRecord> records;
    totalBytes = 0;
    const int64_t now = static_cast<int64_t>(time(nullptr));
    forEachGroupFolder(policy_.storageRoot, view,
                       [&](const HeldFolder &, const std::string &groupName, const HeldFolder &group) {
                           scanGroup(group, groupName, now, records, totalBytes, view);
                           return true;
                       });
    return records;
}

void TimelineManager::removeFiles(const std::vector<FileRecord *> &records) {
    // Each group folder entered once for all its files.
    std::map<std::string, std::vector<const std::string *>> namesByGroup;
    for (const FileRecord *record : records) namesByGroup[record->directory].push_back(&record->name);
    // Their rows are gone already: a file that stays is an event file
    // without its row until a later pass removes it.
    StoreView view("grooming removal", "the groomed events' files there stay without their rows until a later "
                                       "pass removes them");
    std::string reason;
    int error = 0;
    const std::unique_ptr<HeldFolder> store = HeldFolder::open(policy_.storageRoot, &reason, &error);
    if (store == nullptr) {
        // A store removed since the scan took its files with it.
        if (error != ENOENT) view.rootRefused(policy_.storageRoot, reason, error);
    } else {
        for (const auto &group : namesByGroup) {
            const std::unique_ptr<HeldFolder> folder = store->child(group.first, &error);
            if (folder == nullptr) {
                if (!HeldFolder::noFolderAt(error)) view.unread("folder", store->pathOf(group.first), error);
                continue;
            }
            for (const std::string *name : group.second) {
                const int removed = folder->removeFile(*name);
                if (removed != 0 && removed != ENOENT) view.notRemoved(folder->pathOf(*name), removed);
            }
        }
    }
    if (!view.whole()) filesLeftWithoutRows_ = true;
}

void TimelineManager::runGroomingPass() {
    uint64_t totalBytes = 0;
    StoreView view("grooming", "grooming passes over it, and grooms by count and disk space only once a pass reads "
                               "the whole store");
    std::vector<FileRecord> records = scan(totalBytes, view);
    // Count and disk space are limits of the whole store: over part of it
    // the totals fall short and the oldest seen need not be the oldest, so
    // only age, which each file carries, is judged.
    const bool whole = view.whole();
    const size_t total = records.size();
    std::vector<FileRecord *> marked;
    uint64_t markedBytes = 0;
    const auto mark = [&](FileRecord &record) {
        record.marked = true;
        marked.push_back(&record);
        markedBytes += record.size;
    };
    const auto inProgress = [](const FileRecord &record) {
        return record.event != nullptr && record.event->inProgress();
    };
    const size_t maxEvents = static_cast<size_t>(std::max(policy_.maxEvents, 0));
    std::map<std::string, std::string> groupIdOfDirectory;
    {
        // Decisions only: every file operation waits until the lock is down.
        std::lock_guard<std::recursive_mutex> guard(mutex_);
        std::map<std::string, Timeline *> byDirectory;
        for (auto &entry : timelines_) {
            const std::string directory = Utils::fileNameOfPath(entry.second->storageDirectory());
            byDirectory[directory] = entry.second;
            groupIdOfDirectory[directory] = entry.first;
        }
        for (FileRecord &record : records) {
            auto it = byDirectory.find(record.directory);
            if (it == byDirectory.end()) continue;
            record.timeline = it->second;
            record.event = it->second->findEvent(Utils::fileNameWithoutExtension(record.path));
        }
        for (FileRecord &record : records) {
            if (record.ageSecs < policy_.maxEventAgeSecs) continue;
            if (inProgress(record)) {
                ManagerLog::warning("event '%s' targeted for removal by age is still in progress",
                                    record.path.c_str());
                continue;
            }
            mark(record);
            ManagerLog::debug("timeline event '%s' marked for deletion due to age - age=%lld secs",
                              record.path.c_str(), static_cast<long long>(record.ageSecs));
        }
        std::vector<FileRecord *> oldestFirst;
        const auto sortOnce = [&] {
            if (!oldestFirst.empty()) return;
            for (FileRecord &record : records) oldestFirst.push_back(&record);
            std::stable_sort(oldestFirst.begin(), oldestFirst.end(),
                             [](const FileRecord *a, const FileRecord *b) { return a->ageSecs > b->ageSecs; });
        };
        // Oldest first, sparing events in progress, while the limit is passed.
        const auto scavenge = [&](const std::function<bool()> &overLimit, const char *limit, const char *reason) {
            if (!overLimit()) return;
            sortOnce();
            for (FileRecord *record : oldestFirst) {
                if (!overLimit()) break;
                if (record->marked) continue;
                if (inProgress(*record)) {
                    ManagerLog::warning("event '%s' targeted for removal by %s is still in progress",
                                        record->path.c_str(), limit);
                    continue;
                }
                mark(*record);
                ManagerLog::debug("timeline event '%s' marked for deletion due to scavenging for %s - age=%lld secs",
                                  record->path.c_str(), reason, static_cast<long long>(record->ageSecs));
            }
        };
        if (whole) {
            scavenge([&] { return total - marked.size() > maxEvents; }, "count", "maxEvents");
            scavenge([&] { return totalBytes - markedBytes > diskQuota_; }, "disk storage", "storage space");
        }
        for (FileRecord *record : marked) {
            if (record->event != nullptr && record->timeline != nullptr) record->timeline->removeEvent(record->event);
        }
    }

    if (!marked.empty()) {
        std::vector<std::string> ids;
        std::map<std::string, std::vector<std::string>> idsByGroup;
        for (FileRecord *record : marked) {
            const std::string id = Utils::fileNameWithoutExtension(record->path);
            auto owner = groupIdOfDirectory.find(record->directory);
            const std::string &groupId = owner != groupIdOfDirectory.end() ? owner->second : record->directory;
            ManagerLog::debug("grooming event %s::%s age=%lld secs", groupId.c_str(), id.c_str(),
                              static_cast<long long>(record->ageSecs));
            ids.push_back(id);
            idsByGroup[groupId].push_back(id);
        }
        // Rows go first: a crash in between leaves files without rows, which
        // the next rebuild takes back, never rows without files. Rows that
        // could not be deleted keep their files, for a later pass.
        const bool removed = deleteRows(ids);
        if (removed) {
            removeFiles(marked);
            // A row that failed is not written again for a file that is gone.
            rowWriter_->forget(ids);
        } else {
            ManagerLog::error("database: the rows of %zu groomed events could not be deleted: their files stay",
                              ids.size());
        }
        if (notifier_ != nullptr && removed) {
            for (const auto &group : idsByGroup) {
                nlohmann::json events = nlohmann::json::object();
                events["events"] = group.second;
                notifier_->onGroupTimelineGroomed(group.first.c_str(), compactJson(events).c_str(), nullptr);
            }
        }
    }
    if (whole && total - marked.size() > maxEvents) {
        ManagerLog::warning("could not groom all events (max=%d) - likely due to some being in progress",
                            policy_.maxEvents);
    }
    for (FileRecord &record : records) {
        if (record.event != nullptr) record.event->release();
        record.event = nullptr;
    }
    removeEmptyGroupDirectories();
}

bool TimelineManager::deleteRows(const std::vector<std::string> &ids) {
    sqlite3 *db = database_;
    if (db == nullptr || ids.empty()) return true;
    int result = SQLITE_OK;
    {
        const Database::HeldConnection lock(db);
        // All or none: a batch that failed ends the transaction.
        result = withoutStatementLimits(db, [db, &ids] {
            int done = run(db, "BEGIN EXCLUSIVE TRANSACTION;");
            for (size_t begin = 0; done == SQLITE_OK && begin < ids.size(); begin += kDeleteBatch) {
                const size_t end = std::min(ids.size(), begin + kDeleteBatch);
                std::string sql = "DELETE FROM timeline_events WHERE event_id IN (";
                for (size_t i = begin; i < end; ++i) sql += (i == begin ? "?" : ", ?");
                sql += ");";
                sqlite3_stmt *statement = nullptr;
                done = sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
                if (done == SQLITE_OK) {
                    // An id left unbound would delete nothing for it, and its
                    // file would go while its row stayed.
                    for (size_t i = begin; i < end && done == SQLITE_OK; ++i) {
                        done = sqlite3_bind_text(statement, static_cast<int>(i - begin + 1), ids[i].c_str(),
                                                 static_cast<int>(ids[i].size()), SQLITE_STATIC);
                    }
                    if (done == SQLITE_OK) done = sqlite3_step(statement);
                    if (done == SQLITE_DONE) done = SQLITE_OK;
                }
                if (done != SQLITE_OK) ManagerLog::error("database: error %d deleting groomed events", done);
                sqlite3_finalize(statement);
            }
            return done == SQLITE_OK ? run(db, "COMMIT TRANSACTION;") : done;
        });
    }
    if (result == SQLITE_OK) requestCleanup();
    return result == SQLITE_OK;
}

int TimelineManager::rebuildRow(sqlite3 *db, const HeldFolder &group, const FileRecord &record,
                                TimelineEvent &scratch, size_t &rebuilt, int &unreadError) {
    unreadError = 0;
    const char *path = record.path.c_str();
    std::string metadata;
    if (hasSuffix(record.name, ".wav")) {
        char *text = nullptr;
        int32_t channels = 0;
        int32_t rate = 0;
        uint64_t samples = 0;
        int openError = 0;
        const bool read = RiffUtils::readAt(group, record.name, &channels, &rate, nullptr, &samples, &text, nullptr,
                                            true, nullptr, nullptr, RiffUtils::kMaxFileBytes, nullptr, &openError);
        std::unique_ptr<char[]> owned(text);
        if (!read && platformLacksResources(openError)) {
            unreadError = openError;
            return SQLITE_OK;
        }
        if (!read) {
            ManagerLog::error("database: cannot load event file '%s'", path);
            return SQLITE_OK;
        }
        if (text == nullptr || !scratch.fromJsonText(text)) {
            ManagerLog::error("database: invalid event metadata in/from file '%s'", path);
            return SQLITE_OK;
        }
        metadata = text;
    } else {
        // Every byte: a zero byte is refused where it stands, not taken for
        // the end of a text that goes on after it.
        const RegularFileRead read = group.readFile(record.name, kMaxWholeFileBytes, metadata);
        if ((read.error == RegularFileReadError::cannotOpen || read.error == RegularFileReadError::readFailed) &&
            platformLacksResources(read.systemError)) {
            unreadError = read.systemError;
            return SQLITE_OK;
        }
        if (!read.ok() || metadata.empty()) {
            ManagerLog::error("database: cannot load event file '%s'", path);
            return SQLITE_OK;
        }
        if (metadata.find('\0') != std::string::npos || !scratch.fromJsonText(metadata.c_str())) {
            ManagerLog::error("database: invalid metadata in file '%s'", path);
            return SQLITE_OK;
        }
    }
    int inserted = 0;
    const TimelineEvent::Row row = scratch.makeRow(metadata);
    if (!TimelineEvent::insertRow(db, "INSERT", row, &inserted)) {
        ManagerLog::error("database: error %d on INSERT - id='%s' groupId='%s'", inserted, scratch.id().c_str(),
                          scratch.groupId().value.c_str());
        // One that may go in later is missing, not left out.
        if (EventRowWriter::mayPass(inserted)) rowWriter_->keep(row, inserted);
        // A row refused for itself is left out; memory that ran out, or a
        // failure that ended the transaction, fails the whole rebuild.
        if (inserted == SQLITE_NOMEM || sqlite3_get_autocommit(db) != 0) return inserted;
        return SQLITE_OK;
    }
    ++rebuilt;
    return SQLITE_OK;
}

void TimelineManager::rebuild() {
    sqlite3 *db = database_;
    if (db == nullptr) return;
    Utils::Stopwatch watch;
    // Rows stored: none when the rebuild failed, as its transaction is rolled
    // back; a file whose row was refused is left out, not counted.
    size_t rebuilt = 0;
    int result = SQLITE_OK;
    // A part of the store that is there but could not be read (the root, a
    // group folder, an event file): rebuilt from the rest, its events would
    // lose their rows, so the transaction is rolled back instead.
    bool storeUnread = false;
    {
        // One transaction: a crash part-way leaves the old rows as they were
        // and the maintenance flag set, so the next start rebuilds again.
        const Database::HeldConnection lock(db);
        result = withoutStatementLimits(db, [this, db, &rebuilt, &storeUnread] {
            rebuilt = 0;
            storeUnread = false;
            rowWriter_->forgetAll();
            int done = run(db, "BEGIN EXCLUSIVE TRANSACTION;");
            if (done == SQLITE_OK) done = run(db, "DELETE FROM timeline_events;");
            if (done != SQLITE_OK) return done;
            TimelineEvent scratch;
            const int64_t now = static_cast<int64_t>(time(nullptr));
            StoreView view("rebuild",
                           "the timeline rows are not rebuilt: those stored before are kept, and the next start "
                           "rebuilds them",
                           true);
            forEachGroupFolder(policy_.storageRoot, view, [&](const HeldFolder &, const std::string &groupName,
                                                              const HeldFolder &group) {
                uint64_t totalBytes = 0;
                std::vector<FileRecord> records;
                scanGroup(group, groupName, now, records, totalBytes, view);
                if (!view.whole()) return false;
                for (const FileRecord &record : records) {
                    int unreadError = 0;
                    done = rebuildRow(db, group, record, scratch, rebuilt, unreadError);
                    if (done != SQLITE_OK) return false;
                    if (unreadError != 0) {
                        view.unread("event file", record.path, unreadError);
                        return false;
                    }
                }
                return true;
            });
            if (done != SQLITE_OK) return done;
            if (!view.whole()) {
                storeUnread = true;
                // Any failure code: the transaction is rolled back, and not
                // made again.
                return SQLITE_ABORT;
            }
            return run(db, "COMMIT TRANSACTION;");
        });
        if (storeUnread) {
            // The database stays in use with the rows it had; the stop
            // leaves it marked in use, so the next start rebuilds again.
            rowWriter_->forgetAll();
            rebuildUnread_ = true;
            rebuilt = 0;
        } else if (result == SQLITE_OK) {
            // Files a purge or grooming left behind have their rows again.
            filesLeftWithoutRows_ = false;
        } else {
            ManagerLog::warning("database: disabling database usage due to error");
            ManagerLog::error("database: the timeline store cannot use its database (its rebuild failed [dberror=%d]): "
                              "its timelines have none until the engine starts again, their events are kept in files "
                              "only and their queries answer \"no database\"",
                              result);
            database_ = nullptr;
            rebuildFailed_ = true;
            rebuilt = 0;
        }
    }
    requestCleanup();
    ManagerLog::debug("rebuilt timeline database of %zu events in %f nanoseconds (%f milliseconds)", rebuilt,
                      watch.elapsedNs(), watch.elapsedMs());
}

void TimelineManager::purge() {
    rowWriter_->forgetAll();
    if (sqlite3 *db = database_; db != nullptr) {
        const Database::HeldConnection lock(db);
        withoutStatementLimits(db, [db] { return run(db, "DELETE FROM timeline_events;"); });
    }
    // Only what this store writes goes: event files, their unfinished
    // temporaries and the group folders they leave empty.
    StoreView view("purge", "the purge leaves it for a later purge");
    int32_t removed = 0;
    forEachGroupFolder(policy_.storageRoot, view,
                       [&removed, &view](const HeldFolder &store, const std::string &groupName,
                                         const HeldFolder &group) {
                           const HeldFolder::Listing files = visibleEntries(group);
                           if (!files.whole()) view.unread("folder", group.path(), files.systemError);
                           for (const HeldFolder::Entry &file : files.entries) {
                               if (file.type == S_IFDIR) continue;
                               if (!hasSuffix(file.name, ".wav") && !hasSuffix(file.name, ".json") &&
                                   !hasSuffix(file.name, ".tmp")) {
                                   continue;
                               }
                               const int failed = group.removeFile(file.name);
                               if (failed == 0) {
                                   ++removed;
                               } else if (failed != ENOENT) {
                                   view.notRemoved(group.pathOf(file.name), failed);
                               }
                           }
                           // Never a folder it could not read whole.
                           if (files.whole() && store.removeFolder(groupName) == 0) ++removed;
                           return true;
                       });
    if (removed > 0) ManagerLog::info("purged %d events and containers", removed);
    // Their rows went with the rest.
    if (!view.whole()) filesLeftWithoutRows_ = true;
    requestCleanup();
}

void TimelineManager::removeLeftoverTemporaryFiles() {
    StoreView view("leftovers", "unfinished writes in it stay until a later start removes them");
    forEachGroupFolder(policy_.storageRoot, view,
                       [&view](const HeldFolder &, const std::string &, const HeldFolder &group) {
                           const HeldFolder::Listing files = visibleEntries(group);
                           if (!files.whole()) view.unread("folder", group.path(), files.systemError);
                           for (const HeldFolder::Entry &file : files.entries) {
                               if (file.type != S_IFDIR && hasSuffix(file.name, ".tmp")) group.removeFile(file.name);
                           }
                           return true;
                       });
}

void TimelineManager::removeEmptyGroupDirectories() {
    // The folders of live timelines stay: an event begun there may be about
    // to write its first file.
    std::set<std::string> live;
    {
        std::lock_guard<std::recursive_mutex> guard(mutex_);
        for (const auto &entry : timelines_) live.insert(entry.second->storageDirectory());
    }
    // A root that cannot be opened, or read whole, has no folder removed;
    // the pass before this one has said why.
    const std::unique_ptr<HeldFolder> store = HeldFolder::open(policy_.storageRoot);
    if (store == nullptr) return;
    const HeldFolder::Listing groups = visibleEntries(*store);
    if (!groups.whole()) return;
    for (const HeldFolder::Entry &group : groups.entries) {
        // unlinkat removes nothing but an empty directory here.
        if (group.type == S_IFDIR && live.count(policy_.storageRoot + "/" + group.name) == 0) {
            store->removeFolder(group.name);
        }
    }
}
