// The group's timeline: acquiring and releasing it, the talk events of
// transmissions and of receive processors, application events and timeline
// reports.

#include <memory>
#include <string>

#include "foundation/task_executor.h"
#include "tavrix/group/group.h"
#include "tavrix/group/group_log.h"
#include "tavrix/group/i_group_engine.h"
#include "timelines/audio_recording_buffer.h"
#include "timelines/timeline.h"
#include "timelines/timeline_event.h"

// Lets go of the old timeline before looking at the configuration, so a group reconfigured with
// recording off ends up with none, and one that keeps recording does not hold two references. A
// failed acquire is logged but not reported to the caller: timeline_ stays null and the event
// methods below test for that.
void Group::acquireTimeline() {
    releaseTimeline();
    if (!configuration_.timeline.enabled) return;
    if (engine_ != nullptr) timeline_ = engine_->acquireGroupTimeline(id_, configuration_.name);
    if (timeline_ == nullptr) {
        GroupLog::warning("configure: timeline recording enabled but no timeline object available (likely disabled "
                          "in engine policy)");
    }
}

void Group::releaseTimeline() {
    if (timeline_ == nullptr) return;
    timeline_->release();
    timeline_ = nullptr;
}

// Does nothing for an event without an audio buffer or a group without an engine. The format goes
// in before the reservation, because a length in milliseconds stands for a number of samples only
// once rate and channels are known.
void Group::prepareTalkEvent(TimelineEvent *event) {
    AudioRecordingBuffer *buffer = event->audioBuffer();
    if (buffer == nullptr || engine_ == nullptr) return;
    buffer->setFormat(engine_->engineRate(), engine_->engineChannels());
    if (configuration_.timeline.maxAudioTimeMs > 0) {
        buffer->reserveMs(static_cast<uint64_t>(configuration_.timeline.maxAudioTimeMs));
    }
}

// Serves transmissions too: beginTxTimelineEvent passes kDirectionTx. The event comes back with a
// reference the caller must give back, or null when the group has no timeline.
TimelineEvent *Group::createRxTimelineEvent(int32_t direction) {
    if (timeline_ == nullptr) return nullptr;
    const int32_t kind = configuration_.timeline.recordAudio ? TimelineEvent::kKindAudio : TimelineEvent::kKindMetadata;
    const uint64_t maxBytes = engine_ != nullptr ? engine_->timelineAudioEventMaxBytes() : 0;
    TimelineEvent *event = timeline_->beginEvent(TimelineEvent::kTypeTalk, kind, direction, maxBytes);
    event->addRef();
    prepareTalkEvent(event);
    return event;
}

void Group::beginTxTimelineEvent() {
    if (timeline_ == nullptr) return;
    // An event left over here is removed from the timeline rather than ended, so its reference is
    // not lost when the pointer is overwritten below.
    if (txTimelineEvent_ != nullptr) {
        GroupLog::fatal("attempt to start a new tx timeline event while one is already in progress");
        dropTxTimelineEvent();
    }
    txTimelineEvent_ = createRxTimelineEvent(TimelineEvent::kDirectionTx);
}

// Runs on a re-begin as well, where it updates the event already in progress. Zero or empty
// optional values are skipped, while the priority is written each time.
void Group::fillTxTimelineEvent() {
    TimelineEvent *event = txTimelineEvent_;
    if (event == nullptr) return;
    const ConfigurationObjects::AdvancedTxParams &params = txState_.params;
    if (!params.alias.empty()) event->setAlias(params.alias);
    if (params.includeNodeId && engine_ != nullptr) event->setNodeId(engine_->nodeId());
    if (params.flags != 0) event->setRxTxFlags(static_cast<uint16_t>(params.flags));
    event->setRxTxPriority(static_cast<uint16_t>(params.priority));
    if (params.subchannelTag != 0) event->setRxTxSubchannelTag(static_cast<uint16_t>(params.subchannelTag));
    if (params.txId != 0) event->setTxId(params.txId);
}

void Group::announceTxTimelineEvent() {
    if (txTimelineEvent_ != nullptr && timeline_ != nullptr) {
        timeline_->notifyEventChange(1, txTimelineEvent_->toJsonText(false));
    }
}

// For a begin that failed: the event is taken off the timeline, where endTxTimelineEvent would
// finish it. Removal comes before the release because it still needs the pointer.
void Group::dropTxTimelineEvent() {
    if (txTimelineEvent_ == nullptr) return;
    if (timeline_ != nullptr) timeline_->removeEvent(txTimelineEvent_);
    txTimelineEvent_->release();
    txTimelineEvent_ = nullptr;
}

void Group::endTxTimelineEvent() { TimelineEvent::endAndRelease(txTimelineEvent_); }

void Group::addTimelineEvent(const std::string &eventJson, const uint8_t *bytes, size_t size) {
    GroupLog::debug("addTimelineEvent");
    if (timeline_ == nullptr) return;
    TimelineEvent *event =
        timeline_->beginEvent(TimelineEvent::kTypeApplication, TimelineEvent::kKindMetadata, TimelineEvent::kDirectionNone, 0);
    // This reference keeps the event usable until the release below, after end() has handed it
    // over.
    event->addRef();
    event->setJsonAttachment(eventJson);
    if (bytes != nullptr && size > 0) event->setBlobAttachment(bytes, size);
    event->end();
    event->release();
}

void Group::requestTimelineReport(const std::string &queryJson) {
    if (engine_ == nullptr) return;
    if (timeline_ == nullptr) {
        engine_->onGroupTimelineReportFailed(id_.c_str(), nullptr);
        return;
    }
    // A large query would stall every group's media on engineMainQ: it runs
    // on the timeline's query queue and reports from there. The task holds
    // a reference, given back also when a stopping engine drops it unrun.
    timeline_->addRef();
    std::shared_ptr<Timeline> timeline(timeline_, [](Timeline *held) { held->release(); });
    IGroupEngine *engine = engine_;
    // The task copies the id and the query and does not capture the group, so it can run after the
    // group has changed or gone.
    auto report = [timeline, engine, id = id_, queryJson] {
        const std::string text = timeline->query(queryJson.c_str());
        engine->onGroupTimelineReport(id.c_str(), text.c_str(), nullptr);
    };
    TaskExecutor *queue = timeline->queryExecutor();
    // With no queue, or one that refuses the task, the query runs right here on the calling
    // thread, so the request still gets its report.
    if (queue == nullptr || !queue->submit("timelineReport", report)) report();
}
