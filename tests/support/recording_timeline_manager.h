#pragma once

#include <memory>
#include <string>

#include "support/call_journal.h"
#include "tavrix/engine/i_timeline_manager.h"

// A timeline manager that records each call as "timeline.<operation>" (and
// "timeline.destroyed" when it dies) and keeps what it was given in a record
// that outlives it, since the Engine destroys its manager at every stop.
class RecordingTimelineManager : public ITimelineManager {
public:
    struct Given {
        TaskExecutor *taskQueue = nullptr;
        std::string nodeId;
        IGroupTimelineEventNotifier *notifier = nullptr;
        ConfigurationObjects::EnginePolicyTimelines configuration;
        sqlite3 *database = nullptr;
        bool maintenance = false;
        bool configureResult = true;
        // What missingRowsReason answers.
        std::string missingRows;
        // The last setMissingRowsRecorded (not journaled: the Engine tells it
        // at every housekeeping pass).
        bool missingRowsRecorded = true;
    };

    RecordingTimelineManager(std::shared_ptr<CallJournal> journal, std::shared_ptr<Given> given)
        : journal_(std::move(journal)), given_(std::move(given)) {}
    ~RecordingTimelineManager() override { journal_->add("timeline.destroyed"); }

    void setTaskQueue(TaskExecutor *queue) override {
        given_->taskQueue = queue;
        journal_->add("timeline.setTaskQueue");
    }
    void setNodeId(const std::string &id) override {
        given_->nodeId = id;
        journal_->add("timeline.setNodeId");
    }
    void setEventNotifier(IGroupTimelineEventNotifier *notifier) override {
        given_->notifier = notifier;
        journal_->add("timeline.setEventNotifier");
    }
    bool configure(const ConfigurationObjects::EnginePolicyTimelines &configuration, sqlite3 *database,
                   bool maintenance) override {
        given_->configuration = configuration;
        given_->database = database;
        given_->maintenance = maintenance;
        journal_->add("timeline.configure");
        return given_->configureResult;
    }
    void start() override { journal_->add("timeline.start"); }
    void stop() override { journal_->add("timeline.stop"); }
    std::string missingRowsReason() const override { return given_->missingRows; }
    void setMissingRowsRecorded(bool recorded) override { given_->missingRowsRecorded = recorded; }
    void groomEvents() override { journal_->add("timeline.groomEvents"); }
    void saveGroupTimeline(const std::string &groupId) override {
        journal_->add("timeline.saveGroupTimeline " + groupId);
    }
    Timeline *getTimelineForGroup(const std::string &groupId, const std::string &) override {
        journal_->add("timeline.getTimelineForGroup " + groupId);
        return nullptr;
    }

private:
    std::shared_ptr<CallJournal> journal_;
    std::shared_ptr<Given> given_;
};
