#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/reference_counted_object.h"
#include "timelines/raw_query_limits.h"
#include "timelines/raw_statement.h"

namespace Crypto {
class HeldSigningIdentity;
}
class EventRowWriter;
class HeldFolder;
class IGroupTimelineEventNotifier;
class IQuotaManager;
class QueryStop;
class TaskExecutor;
class TimelineEvent;
struct sqlite3;

// The event store of one group: creates the group's events with their file
// locations, keeps those still open, forwards their changes to the notifier,
// saves them on request and answers queries from timeline_events.
//
// Made and set up by the TimelineManager before anyone else sees it; after
// that every operation may be called from any thread. The recursive mutex
// guards the open-event list and the saved flag; the notifier is called
// without it.
class Timeline : public ReferenceCountedObject {
public:
    Timeline(const std::string &groupId, const std::string &groupName);
    ~Timeline() override;

    // ---- set-up by the manager ----
    void setThisNodeId(const std::string &id) { thisNodeId_ = id; }
    void setQuotaManager(IQuotaManager *quotaManager) { quotaManager_ = quotaManager; }
    void setNotifier(IGroupTimelineEventNotifier *notifier) { notifier_ = notifier; }
    // Empty: events are kept in memory only and never saved.
    void setStorageDirectory(const std::string &directory);
    // The identity that signs the events (null: none). The manager gives
    // every timeline of its store the one it holds for its configuration.
    void setSigningIdentity(std::shared_ptr<Crypto::HeldSigningIdentity> identity);
    // A timeline made alone: an identity of its own from the two texts (PEM
    // or references); none unless both are given.
    void setSigningMaterial(const std::string &certificatePem, const std::string &privateKeyPem);
    void setDisableSigning(bool disable) { disableSigning_ = disable; }
    // The engine's connection, and the name a raw statement's own connection
    // opens it by, read once when the database opened: a statement never
    // takes the engine connection's mutex, which its long work holds. The
    // first form reads the name now, for a connection no other thread uses.
    void setDatabase(sqlite3 *database) { setDatabase(database, RawStatement::databaseName(database)); }
    void setDatabase(sqlite3 *database, const RawStatement::DatabaseName &name) {
        database_ = database;
        databaseName_ = name;
    }
    // Event files are written and rows stored on this queue ("slowIo").
    void setExecutor(TaskExecutor *executor) { executor_ = executor; }
    // Queries run on this queue ("timelineQuery"), so that queued queries
    // never hold back the event writes of the other queue.
    void setQueryExecutor(TaskExecutor *executor) { queryExecutor_ = executor; }
    // Ends the queries at the engine's stop (null: none does).
    void setQueryStop(std::shared_ptr<QueryStop> stop) { queryStop_ = std::move(stop); }
    // Bounds of raw ("sql") queries; RawQueryLimits gives the defaults.
    void setRawQueryLimits(const RawQueryLimits &limits);
    RawQueryLimits rawQueryLimits() const;
    // Writes the events' rows and keeps those that failed: the manager gives
    // all the timelines of its store one writer; a timeline made alone has
    // one of its own.
    void setRowWriter(std::shared_ptr<EventRowWriter> writer);
    EventRowWriter &rowWriter() const { return *rowWriter_; }
    // Called after rows changed, so the owner can compact the database.
    void setDatabaseChangedCallback(std::function<void()> callback) { databaseChanged_ = std::move(callback); }

    // A new event in progress; the list holds one reference, callers take
    // their own. maxBytes limits an audio event's buffer (0: none).
    TimelineEvent *beginEvent(int32_t type, int32_t kind, int32_t direction, uint64_t maxBytes);
    void removeEvent(TimelineEvent *event);
    // The ended notification, then removal.
    void onEventEnded(TimelineEvent *event);
    // 1 started, 2 updated, 3 ended; other codes do nothing.
    void notifyEventChange(int32_t code, const std::string &eventJson);
    // The open event with that id, with a reference for the caller, or null.
    TimelineEvent *findEvent(const std::string &eventId);
    // Saves every open event; true when all saves succeeded or none was due.
    bool saveAll();
    void markModified();

    // Runs a query (TimelineQueryParameters JSON; null or empty: defaults)
    // and returns the compact result JSON. On the query queue it first lets
    // the writes queued before it land, so an event that ended before the
    // query was asked for is in its answer. Once the query stop has stopped,
    // a query waiting for the writes, reading rows or running a raw
    // statement is answered at once that the engine stopped.
    std::string query(const char *queryJson);

    bool signs() const;
    const std::string &groupId() const { return groupId_; }
    const std::string &groupName() const { return groupName_; }
    const std::string &storageDirectory() const { return storageDirectory_; }
    // The folder of the event files (storageDirectory), judged on its first
    // use and held from then on (HeldFolder): made where missing, resolved
    // under the link rule, its files named relative to the held descriptor,
    // so that no event walks the path again. Null, with an error line (held
    // back per window, as every event of the group meets it), while it
    // cannot be judged (it is tried again at the next use), and without a
    // storage directory. A folder renamed while held keeps the events that
    // follow, under its new name.
    std::shared_ptr<const HeldFolder> storageFolder();
    // After a file could not be made in `used`: when that folder has been
    // removed since it was judged (grooming removes the emptied folder of a
    // group whose timeline was dropped, and the group may take it again),
    // the path is judged once more and held in its place, the folder made
    // anew. Null when `used` is still there (the failure was the write's
    // own) or the path cannot be judged.
    std::shared_ptr<const HeldFolder> storageFolderAfterFailure(const std::shared_ptr<const HeldFolder> &used);
    // Null when the timeline does not sign.
    const std::shared_ptr<Crypto::HeldSigningIdentity> &signingIdentity() const { return signingIdentity_; }
    sqlite3 *database() const { return database_; }
    TaskExecutor *executor() const { return executor_; }
    // The query queue, or without one the write queue.
    TaskExecutor *queryExecutor() const { return queryExecutor_ != nullptr ? queryExecutor_ : executor_; }
    void databaseChanged() const;

private:
    // False when the query stop came first.
    bool waitForQueuedWrites() const;

    std::string groupId_;
    std::string groupName_;
    std::string thisNodeId_;
    mutable std::recursive_mutex mutex_;
    std::list<TimelineEvent *> events_;
    IQuotaManager *quotaManager_ = nullptr;
    IGroupTimelineEventNotifier *notifier_ = nullptr;
    bool saved_ = false;
    std::string storageDirectory_;
    // The held storage folder; null until judged. Its own lock: a judgement
    // touches the disk, which the event list's lock is never held for.
    std::mutex folderMutex_;
    std::shared_ptr<const HeldFolder> storageFolder_;
    std::shared_ptr<Crypto::HeldSigningIdentity> signingIdentity_;
    sqlite3 *database_ = nullptr;
    RawStatement::DatabaseName databaseName_;
    std::shared_ptr<QueryStop> queryStop_;
    std::shared_ptr<EventRowWriter> rowWriter_;
    bool disableSigning_ = false;
    TaskExecutor *executor_ = nullptr;
    TaskExecutor *queryExecutor_ = nullptr;
    std::function<void()> databaseChanged_;
    RawQueryLimits rawQueryLimits_;  // under mutex_
};
