// Data on existing groups: blob, raw and RTP sends, RTP payload handlers,
// statistics, health and timeline report requests and application timeline
// events. Every operation posts one task to engineMainQ.

#include <memory>
#include <string>
#include <utility>

#include "foundation/utils_text.h"
#include "tavrix/engine/engine.h"
#include "tavrix/engine/engine_log.h"
#include "tavrix/group/group.h"

namespace {

std::string copyText(const char *text) { return text != nullptr ? text : ""; }

// A byte array held by a task. Task closures must be copyable, so the array
// sits behind a shared holder; whoever runs last (the group's handover, or
// the closure's destruction for a missing group or a dropped task) frees it.
using SharedBytes = std::shared_ptr<std::unique_ptr<uint8_t[]>>;

// Moves the array behind the shared holder. A null array is allowed here: the holder then holds
// null, which the timeline tasks test for.
SharedBytes share(std::unique_ptr<uint8_t[]> bytes) {
    return std::make_shared<std::unique_ptr<uint8_t[]>>(std::move(bytes));
}

}  // namespace

// Owns the bytes from the call on: whether or not the group exists, the caller has nothing left to
// free.
void Engine::sendGroupBlob(const char *id, std::unique_ptr<uint8_t[]> bytes, size_t size, const char *blobInfoJson) {
    SharedBytes held = share(std::move(bytes));
    std::string json = copyText(blobInfoJson);
    postGroupOperation("sendGroupBlob", copyText(id), [held, size, json = std::move(json)](Group &group) {
        EngineLog::debug("sendGroupBlob/send blob of %zu bytes on group '%s'", size,
                         Utils::logSafe(group.id()).c_str());
        // release() empties the shared holder, so destroying the closure later frees nothing and
        // the array is the group's. It works in a const closure because only the pointer to the
        // holder is const, not the holder itself. The task must run once only: a second run would
        // pass null with the old size.
        group.sendBlob(held->release(), size, json, true, false);
    });
}

void Engine::sendGroupRaw(const char *id, std::unique_ptr<uint8_t[]> bytes, size_t size, const char *json) {
    SharedBytes held = share(std::move(bytes));
    std::string text = copyText(json);
    postGroupOperation("sendGroupRaw", copyText(id), [held, size, text = std::move(text)](Group &group) {
        EngineLog::debug("sendGroupRaw/send raw payload of %zu bytes on group '%s'", size,
                         Utils::logSafe(group.id()).c_str());
        group.sendRaw(held->release(), size, text, true, false);
    });
}

void Engine::sendGroupRtp(const char *id, std::unique_ptr<uint8_t[]> bytes, size_t size, const char *rtpHeaderJson) {
    SharedBytes held = share(std::move(bytes));
    std::string json = copyText(rtpHeaderJson);
    // Hands the array over as the blob and raw sends do; for an unknown group the closure still
    // holds it and frees it.
    postGroupOperation("sendGroupRtp", copyText(id), [held, size, json = std::move(json)](Group &group) {
        EngineLog::debug("sendGroupRtp/send rtp payload of %zu bytes on group '%s'", size,
                         Utils::logSafe(group.id()).c_str());
        group.sendRtp(held->release(), size, json, true);
    });
}

void Engine::registerGroupRtpHandler(const char *id, uint16_t payloadId) {
    postGroupOperation("registerGroupRtpHandler", copyText(id), [payloadId](Group &group) {
        EngineLog::debug("registerGroupRtpHandler/register payload ID %u on group '%s'",
                         static_cast<unsigned>(payloadId), Utils::logSafe(group.id()).c_str());
        group.registerRtpHandler(payloadId);
    });
}

void Engine::unregisterGroupRtpHandler(const char *id, uint16_t payloadId) {
    postGroupOperation("unregisterGroupRtpHandler", copyText(id), [payloadId](Group &group) {
        EngineLog::debug("unregisterGroupRtpHandler/unregister payload ID %u on group '%s'",
                         static_cast<unsigned>(payloadId), Utils::logSafe(group.id()).c_str());
        group.unregisterRtpHandler(payloadId);
    });
}

// Logs on the caller's thread, then posts. An unknown group fails with null in place of the detail
// text, so a subscriber must accept null there.
void Engine::requestGroupStatsReport(const char *id) {
    const std::string copy = copyText(id);
    EngineLog::debug("{%p} requestGroupStatsReport %s", static_cast<void *>(this), copy.c_str());
    postGroupOperation(
        "requestGroupStatsReport", copy, [](Group &group) { group.requestStatsReport(); },
        [this, copy] {
            if (groupSubscriber_ != nullptr) groupSubscriber_->onGroupStatsReportFailed(copy.c_str(), nullptr);
        });
}

// Fills the caller's array in place, trying each entry's handle first and its id second. On a
// first call with handle 0 the id is looked up and the handle written back; a second call with the
// same array can then go straight to the slot. An unknown id leaves found 0, handle 0 and the
// default counters.
bool Engine::readGroupTraffic(TavrixGroupTraffic *entries, size_t count) {
    // Captures the caller's pointer, not a copy of the entries, so it must finish before
    // readGroupTraffic returns; hence the wait below.
    auto read = [this, entries, count] {
        const GroupTraffic none;
        for (size_t i = 0; i < count; ++i) {
            TavrixGroupTraffic &entry = entries[i];
            const char *id = entry.groupId != nullptr ? entry.groupId : "";
            // A caller's handle spares the id's lookup; a stale or foreign
            // one falls back to it.
            const GroupSlot *slot = entry.handle != 0 ? groupSlotOfHandle(entry.handle, id) : nullptr;
            const ConfigurationObjects::TrafficCounter *rx = slot != nullptr ? &slot->traffic.rx : &none.rx;
            const ConfigurationObjects::TrafficCounter *tx = slot != nullptr ? &slot->traffic.tx : &none.tx;
            bool found = slot != nullptr;
            if (!found) {
                const Group *group = findGroup(id);
                // Refreshes the handle for the caller's next read, or clears a stale one. The
                // found flag was taken before, as groupHandle is given slot to write to; this
                // entry's counters come from the group itself.
                entry.handle = group != nullptr ? groupHandle(group, &slot) : 0;
                if (group != nullptr) {
                    found = true;
                    rx = &group->rxTraffic();
                    tx = &group->txTraffic();
                }
            }
            entry.found = found ? 1 : 0;
            entry.rxPackets = rx->packets;
            entry.rxBytes = rx->bytes;
            entry.rxErrors = rx->errors;
            entry.txPackets = tx->packets;
            entry.txBytes = tx->bytes;
            entry.txErrors = tx->errors;
        }
    };
    // A task on engineMainQ that submitted and waited would wait for itself, so there the read
    // runs directly.
    if (TaskExecutor::currentExecutor() == engineMainQ_.get()) {
        read();
        return true;
    }
    return engineMainQ_->submitAndWait("readGroupTraffic", read);
}

void Engine::requestGroupHealthReport(const char *id) {
    const std::string copy = copyText(id);
    EngineLog::debug("{%p} requestGroupHealthReport %s", static_cast<void *>(this), copy.c_str());
    postGroupOperation(
        "requestGroupHealthReport", copy, [](Group &group) { group.requestHealthReport(); },
        [this, copy] {
            if (groupSubscriber_ != nullptr) groupSubscriber_->onGroupHealthReportFailed(copy.c_str(), nullptr);
        });
}

// The query is not parsed here; the group gets it as text, and null arrives as empty text.
void Engine::requestGroupTimelineReport(const char *id, const char *queryJson) {
    const std::string copy = copyText(id);
    std::string query = copyText(queryJson);
    EngineLog::debug("{%p} requestGroupTimelineReport %s", static_cast<void *>(this), copy.c_str());
    postGroupOperation(
        "requestGroupTimelineReport", copy,
        [query = std::move(query)](Group &group) { group.requestTimelineReport(query); },
        [this, copy] {
            if (groupSubscriber_ != nullptr) groupSubscriber_->onGroupTimelineReportFailed(copy.c_str(), nullptr);
        });
}

void Engine::addGroupTimelineEvent(const char *id, const char *eventJson, std::unique_ptr<uint8_t[]> bytes,
                                   size_t size) {
    const std::string copy = copyText(id);
    std::string json = copyText(eventJson);
    SharedBytes held = share(std::move(bytes));
    EngineLog::debug("{%p} addGroupTimelineEvent %s", static_cast<void *>(this), copy.c_str());
    postGroupOperation("addGroupTimelineEvent", copy, [held, size, json = std::move(json)](Group &group) {
        // The group copies what it keeps; the array goes with the task.
        group.addTimelineEvent(json, held->get(), *held ? size : 0);
    });
}

void Engine::updateGroupTimelineEvent(const char *id, const char *eventJson, std::unique_ptr<uint8_t[]> bytes,
                                      size_t size) {
    const std::string copy = copyText(id);
    std::string json = copyText(eventJson);
    SharedBytes held = share(std::move(bytes));
    EngineLog::debug("{%p} updateGroupTimelineEvent %s", static_cast<void *>(this), copy.c_str());
    postGroupOperation("updateGroupTimelineEvent", copy, [held, size, json = std::move(json)](Group &group) {
        // As with adding, the array is only lent; the holder frees it when the last copy of the
        // closure goes.
        group.updateTimelineEvent(json, held->get(), *held ? size : 0);
    });
}

// An unknown group ends in a logged warning without an event, as for adding and updating.
void Engine::deleteGroupTimelineEvent(const char *id, const char *eventId) {
    const std::string copy = copyText(id);
    std::string event = copyText(eventId);
    EngineLog::debug("{%p} deleteGroupTimelineEvent %s", static_cast<void *>(this), copy.c_str());
    postGroupOperation("deleteGroupTimelineEvent", copy,
                       [event = std::move(event)](Group &group) { group.deleteTimelineEvent(event); });
}
