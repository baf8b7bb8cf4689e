#pragma once

#include <string>

#include "config/engine_policy_timelines.h"

class IGroupTimelineEventNotifier;
class TaskExecutor;
class Timeline;
struct sqlite3;

// What the Engine needs of the timeline manager. The Engine sees only this
// interface and gets the object from EngineFactories::makeTimelineManager
// (the production maker wraps the timelines area's TimelineManager). The
// Engine makes one at every start with timelines enabled and destroys it at
// stop.
class ITimelineManager {
public:
    virtual ~ITimelineManager() = default;

    // Slow file and database work runs here (the Engine's "slowIo").
    virtual void setTaskQueue(TaskExecutor *queue) = 0;
    // Timeline queries run here (the Engine's "timelineQuery"), apart from
    // the writes of the task queue.
    virtual void setQueryQueue(TaskExecutor * /*queue*/) {}
    virtual void setNodeId(const std::string &nodeId) = 0;
    virtual void setEventNotifier(IGroupTimelineEventNotifier *notifier) = 0;
    // The policy's "timelines" section, the engine database or null, and the
    // maintenance flag (rebuild the event rows from the event files).
    // false: the Engine destroys the manager and runs without timelines.
    virtual bool configure(const ConfigurationObjects::EnginePolicyTimelines &configuration, sqlite3 *database,
                           bool maintenance) = 0;
    // The store's start-up work (a rebuild, a purge): as long as the store
    // is large. The Engine calls it on its starting thread, on none of its
    // queues, before it hands the manager to engineMainQ.
    virtual void start() = 0;
    // Returns once every task of the task queue is done (the event writes
    // queued before it: as long as they take), then purges an ephemeral
    // store. The Engine calls it on its stopping thread, after
    // stopQueries, with the task queue refusing work.
    virtual void stop() = 0;
    // Why the event rows (timeline_events) lack rows of event files the
    // store holds (rows it could not write, a rebuild that failed), or empty
    // when they lack none. The Engine asks after stop(): while rows are
    // missing it does not mark the database as stopped in order, so that the
    // next start rebuilds the rows from the files.
    virtual std::string missingRowsReason() const { return {}; }
    // Whether the Engine has marked its database so that the next start
    // rebuilds the rows still missing at the stop; true unless told
    // otherwise. The manager's line of a failed row promises that rebuild
    // only while it is so. Any thread.
    virtual void setMissingRowsRecorded(bool /*recorded*/) {}
    // Answers the timelines' queries, the one running now and those to come,
    // at once that the engine stopped; waits for none of them.
    virtual void stopQueries() {}
    // Called every 5000 ms; the manager grooms when its own grooming
    // interval has passed.
    virtual void groomEvents() = 0;
    // Saves every pending event of the group's timeline; called when the
    // group is deleted.
    virtual void saveGroupTimeline(const std::string &groupId) = 0;
    // The group's timeline (created on first request) with a reference for
    // the caller, or null.
    virtual Timeline *getTimelineForGroup(const std::string &groupId, const std::string &groupName) = 0;
};
