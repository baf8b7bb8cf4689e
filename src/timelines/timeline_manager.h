#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/engine_policy_timelines.h"
#include "timelines/i_quota_manager.h"
#include "timelines/raw_query_limits.h"
#include "timelines/raw_statement.h"

namespace Crypto {
class HeldSigningIdentity;
}
class EventRowWriter;
class HeldFolder;
class IGroupTimelineEventNotifier;
class QueryStop;
class TaskExecutor;
class Timeline;
class TimelineEvent;
struct sqlite3;

// The engine's owner of timelines: one Timeline per group, the memory quota
// of their audio buffers, and the stored events as a whole. It grooms events
// by age, count and disk space, rebuilds timeline_events from the event
// files after an unclean stop, and purges everything in ephemeral mode.
//
// Storage: storageRoot / group directory / event id + ".wav" or ".json". A
// pass over the stored files (the rebuild, grooming, the purge, the removal
// of leftovers) judges the root once and enters each group folder once from
// it, never through a link; every file is read, looked at and removed
// relative to its group folder's descriptor (HeldFolder). The
// group directory is the group id, or the upper-case hexadecimal of its
// bytes when the id cannot be a file name. Names beginning with "." are
// ignored; files ending in ".tmp" are writes that never completed.
//
// What a pass cannot read (a root that is there but cannot be opened, a
// folder that cannot be listed or entered, an event file that cannot be
// looked at: descriptors or memory used up, an I/O error, a refusal) is
// never taken for empty, and each pass says so in a line held back per
// window: the rebuild is rolled back, keeping the rows stored before, and
// stays due for the next start; grooming judges age alone, file by file,
// until a pass sees the whole store; the purge, grooming's removals and
// the removal of leftovers leave what they could not reach, and the rows
// of event files left behind count as missing; no group folder is removed
// unless the root was read whole.
//
// Set up (executor, node id, notifier, callback, configure) before start;
// after that any thread may call it. The recursive mutex guards the map, the
// quota counters and grooming's decisions; file deletions and database work
// run outside it, so quota requests never wait on the disk.
class TimelineManager : public IQuotaManager {
public:
    TimelineManager();
    ~TimelineManager() override;

    void setExecutor(TaskExecutor *executor) { executor_ = executor; }
    // The queue of the timelines' queries (see Timeline::setQueryExecutor).
    void setQueryExecutor(TaskExecutor *executor) { queryExecutor_ = executor; }
    void setThisNodeId(const std::string &id) { thisNodeId_ = id; }
    void setEventNotifier(IGroupTimelineEventNotifier *notifier) { notifier_ = notifier; }
    // Called whenever rows were removed or changed, so the owner can compact
    // the database.
    void setDatabaseCleanupCallback(std::function<void()> callback) { cleanup_ = std::move(callback); }

    // Bounds of every timeline's raw queries, those made already and those
    // to come; RawQueryLimits gives the defaults.
    void setRawQueryLimits(const RawQueryLimits &limits);

    // false (with a warning) without a policy. Reads the name raw statements
    // open the database by now, once, so that none of them takes the
    // connection's mutex. Makes the signing identity of the policy's
    // "security" that every timeline of the store signs with from then on
    // (HeldSigningIdentity: read and decoded at its first use, again only
    // when what its references name changes).
    bool configure(const ConfigurationObjects::EnginePolicyTimelines *policy, sqlite3 *database, bool maintenance);
    // Removes what an unclean stop left, rebuilds the rows when the engine
    // asked for it and purges an ephemeral store, on the calling thread: as
    // long as the store is large, so never a watched queue's task.
    bool start();
    // Waits until the executor has nothing left to do (the event writes
    // queued before it, however long they take), then purges an ephemeral
    // store. Not a watched queue's task, for the same reason.
    bool stop();
    // Ends every timeline's queries at once, those to come included: each is
    // answered QueryStop::kAnswer. Waits for none of them.
    void stopQueries();

    // The group's timeline, created on first request, with a reference for
    // the caller.
    Timeline *getTimelineForGroup(const std::string &groupId, const std::string &groupName);
    // Saves and drops the group's timeline.
    void saveGroupTimeline(const std::string &groupId);
    // Housekeeping hook: queues a grooming pass when the interval has passed,
    // and a pass that writes the kept rows again while any is kept (one at a
    // time).
    void groomEvents();
    // One grooming pass on the calling thread (the queued task's body).
    void runGroomingPass();

    size_t allocateQuotaBytes(size_t bytes) override;
    void releaseQuotaBytes(size_t bytes) override;
    size_t usedQuotaBytes() const;
    // The database in use: null without one, or after a failed rebuild.
    sqlite3 *database() const { return database_; }
    // Why timeline_events lacks rows of event files that the store holds
    // (rows it could not write and has not written again since, those among
    // them past the room to keep them, a rebuild that failed or could not
    // read the whole store, event files that stayed after their rows were
    // deleted), or empty when it lacks none.
    std::string missingRowsReason() const;
    // Writes the rows of every timeline of the store.
    EventRowWriter &rowWriter() const { return *rowWriter_; }
    // Whether the next start is sure to rebuild the rows missing at the stop
    // (EventRowWriter::setMissingRowsRecorded). Any thread.
    void setMissingRowsRecorded(bool recorded);

private:
    struct FileRecord {
        std::string directory;  // the group directory's name
        std::string name;  // the file's name in it; path names it in lines
        std::string path;
        int64_t ageSecs = 0;
        uint64_t size = 0;
        TimelineEvent *event = nullptr;  // holds a reference
        Timeline *timeline = nullptr;    // not held: used under the mutex only
        bool marked = false;
    };

    // What one pass could not read or remove of the store (in the .cc).
    class StoreView;

    // The event files of one group folder, added to records; what cannot be
    // read goes to view.
    static void scanGroup(const HeldFolder &group, const std::string &groupName, int64_t now,
                          std::vector<FileRecord> &records, uint64_t &totalBytes, StoreView &view);
    std::vector<FileRecord> scan(uint64_t &totalBytes, StoreView &view) const;
    // Removes the files, each group folder entered once; files it cannot
    // remove count as event files left without rows.
    void removeFiles(const std::vector<FileRecord *> &records);
    void rebuild();
    // The row of one event file of `group`, read and inserted: SQLITE_OK
    // also for a file left out (logged), the failure that ends the rebuild
    // otherwise. A file that could not be opened or read for want of
    // descriptors or memory, which says nothing of the file, is not left
    // out: unreadError gets the errno, for the rebuild to keep the rows it
    // had.
    int rebuildRow(sqlite3 *db, const HeldFolder &group, const FileRecord &record, TimelineEvent &scratch,
                   size_t &rebuilt, int &unreadError);
    void purge();
    void removeLeftoverTemporaryFiles();
    void removeEmptyGroupDirectories();
    void requestCleanup();
    // Deletes the rows of the events, all of them or none: true once they
    // are gone (or there is no database).
    bool deleteRows(const std::vector<std::string> &ids);

    ConfigurationObjects::EnginePolicyTimelines policy_;
    bool started_ = false;
    mutable std::recursive_mutex mutex_;
    std::map<std::string, Timeline *> timelines_;
    uint64_t memoryQuota_ = 0;
    uint64_t diskQuota_ = 0;
    uint64_t usedBytes_ = 0;
    IGroupTimelineEventNotifier *notifier_ = nullptr;
    std::string thisNodeId_;
    int64_t lastGroomMs_ = 0;
    sqlite3 *database_ = nullptr;
    RawStatement::DatabaseName databaseName_;
    std::shared_ptr<QueryStop> queryStop_;
    std::shared_ptr<EventRowWriter> rowWriter_;
    // The identity of this configuration; null when its timelines do not
    // sign. Shared with each timeline, whose events may outlive the manager.
    std::shared_ptr<Crypto::HeldSigningIdentity> signingIdentity_;
    // Set while a pass of the missing rows is queued or runs.
    std::shared_ptr<std::atomic<bool>> missingRowsPassPending_;
    bool rebuildFailed_ = false;
    // The rebuild could not read the whole store and was rolled back: the
    // rows stored before are served, and stay due for a rebuild.
    bool rebuildUnread_ = false;
    // Event files stayed whose rows were deleted (a purge or grooming could
    // not reach or remove them): the next start is to rebuild their rows. A
    // rebuild that read the whole store clears it. Any thread.
    std::atomic<bool> filesLeftWithoutRows_{false};
    bool maintenance_ = false;
    TaskExecutor *executor_ = nullptr;
    TaskExecutor *queryExecutor_ = nullptr;
    std::function<void()> cleanup_;
    RawQueryLimits rawQueryLimits_;  // under mutex_
};
