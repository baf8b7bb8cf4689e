/*
 * Adapts the timelines area's manager to the interface the Engine calls. Each override passes its
 * arguments straight to the one manager held inside, under that manager's own method names, so the
 * adapter adds no state, checks or locking. Only the clean-up callback is wired here, at
 * construction.
 */
#include "tavrix/engine/production_timeline_manager.h"

#include "tavrix/engine/engine.h"
#include "timelines/timeline_manager.h"

namespace {

class ProductionTimelineManager : public ITimelineManager {
public:
    // Set before any caller can reach configure(), so the callback is in place when the manager
    // gets its database. It captures nothing and therefore holds no pointer to this adapter.
    ProductionTimelineManager() { manager_.setDatabaseCleanupCallback([] { requestEngineDatabaseCleanup(); }); }

    void setTaskQueue(TaskExecutor *queue) override { manager_.setExecutor(queue); }
    void setQueryQueue(TaskExecutor *queue) override { manager_.setQueryExecutor(queue); }
    void setNodeId(const std::string &nodeId) override { manager_.setThisNodeId(nodeId); }
    void setEventNotifier(IGroupTimelineEventNotifier *notifier) override { manager_.setEventNotifier(notifier); }
    bool configure(const ConfigurationObjects::EnginePolicyTimelines &configuration, sqlite3 *database,
                   bool maintenance) override {
        // The manager takes a pointer, which is never null here because it is the address of the
        // caller's object.
        return manager_.configure(&configuration, database, maintenance);
    }
    void start() override { manager_.start(); }
    void stop() override { manager_.stop(); }
    void stopQueries() override { manager_.stopQueries(); }
    std::string missingRowsReason() const override { return manager_.missingRowsReason(); }
    void setMissingRowsRecorded(bool recorded) override { manager_.setMissingRowsRecorded(recorded); }
    void groomEvents() override { manager_.groomEvents(); }
    void saveGroupTimeline(const std::string &groupId) override { manager_.saveGroupTimeline(groupId); }
    Timeline *getTimelineForGroup(const std::string &groupId, const std::string &groupName) override {
        return manager_.getTimelineForGroup(groupId, groupName);
    }

private:
    // Held by value, so the manager ends together with this adapter.
    TimelineManager manager_;
};

}  // namespace

std::unique_ptr<ITimelineManager> makeProductionTimelineManager() {
    return std::make_unique<ProductionTimelineManager>();
}
