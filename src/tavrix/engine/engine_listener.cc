// The Engine as listener of its groups, relay links, discovery manager and
// timeline manager. Every operation copies its arguments; a group event
// raised on engineMainQ itself (a group raises its events in the task that
// acts on it) is handled there at once, any other event in a task of its own
// name posted to engineMainQ. Either way the Engine's rules are applied
// against a consistent group table and the event goes on to the matching
// subscriber.

#include <strings.h>

#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/blob_info.h"
#include "config/group.h"
#include "config/json_binding.h"
#include "config/presence_descriptor.h"
#include "foundation/utils_text.h"
#include "foundation/utils_uuid.h"
#include "tavrix/engine/engine.h"
#include "tavrix/engine/engine_log.h"
#include "discovery/i_discovery_manager.h"
#include "tavrix/engine/i_zuvanpoint_notifications.h"
#include "tavrix/group/group.h"
#include "relay/leaf.h"

namespace {

// Gives the handlers text they own, since a queued task runs after the caller's buffer may be
// gone. Null becomes an empty string, so a subscriber behind these relays gets "" where the event
// was raised with a null extra, as the two-argument discovery operations below do.
std::string copyText(const char *text) { return text != nullptr ? text : ""; }

// Copies the bytes for the same reason as copyText. A null pointer with a size, or a size of 0,
// gives an empty vector; its data() may be null, so whoever receives the bytes has to go by the
// size.
std::vector<uint8_t> copyBytes(const uint8_t *bytes, uint64_t size) {
    if (bytes == nullptr || size == 0) return {};
    return std::vector<uint8_t>(bytes, bytes + size);
}

// A certificate, key or CA text that names a file or a store entry instead
// of holding the PEM itself.
bool isReference(const std::string &text) { return !text.empty() && text[0] == '@'; }

// Typed half of the check on a discovered asset: looks at the certificate, the key and the CA
// entries of each relay entry and stops at the first that starts with '@'. An empty text is no
// reference, and an empty list gives false.
bool namesCredentialReference(const std::vector<ConfigurationObjects::Zuvanpoint> &entries) {
    for (const auto &entry : entries) {
        if (isReference(entry.certificate) || isReference(entry.certificateKey)) return true;
        for (const auto &ca : entry.caCertificates) {
            if (isReference(ca)) return true;
        }
    }
    return false;
}

// A text that would make this node read a file or its environment: a file
// reference in the form the crypto layer reads, a file URL, or an
// environment reference as the configuration loaders expand them.
bool isLocalReference(const std::string &text) {
    return strncasecmp(text.c_str(), "@file://", 8) == 0 || strncasecmp(text.c_str(), "file://", 7) == 0 ||
           text.find("$@{") != std::string::npos;
}

// Walks the JSON value depth first and stops at the first hit. Object keys are tested as well as
// values; for an array, key() is the index as text ("0", "1"), which matches none of the forms.
// Numbers, booleans and null end the walk with false.
bool namesLocalReference(const nlohmann::json &value) {
    if (value.is_string()) return isLocalReference(value.get_ref<const std::string &>());
    if (value.is_array() || value.is_object()) {
        for (const auto &item : value.items()) {
            if (isLocalReference(item.key()) || namesLocalReference(item.value())) return true;
        }
    }
    return false;
}

}  // namespace

// The one place that decides between handling an event at once and queueing it. The name labels
// the queued task and plays no part when the event is handled at once.
void Engine::handleGroupEvent(const char *name, std::function<void()> handling) {
    // A second task would run after whatever is queued behind this one (a
    // stop's deletion of every group, then its onEngineStopped): the answer
    // to a request queued before the stop would come after the stop, or
    // find its group gone and be lost.
    if (TaskExecutor::currentExecutor() == engineMainQ_.get()) {
        // Runs before the group's call that raised the event returns. Code on engineMainQ that
        // calls into a group must therefore expect marks such as joinReported to have changed by
        // the next line; leaveGroupTask and deleteGroupTask read them after leave() for that
        // reason.
        handling();
        return;
    }
    engineMainQ_->submit(name, std::move(handling));
}

// Adds the table lookup to handleGroupEvent. The event carries the group's id and not its pointer,
// because the group may be deleted, or replaced by another of the same id, before a queued task
// runs.
void Engine::postGroupEvent(const char *name, const std::string &id, GroupEventDelivery delivery,
                            std::function<void(Group *)> handler) {
    handleGroupEvent(name, [this, id, delivery, handler = std::move(handler)] {
        // Looked up when the event is handled, not when it is raised, so the pointer belongs to
        // the table as it is now.
        Group *group = findGroup(id);
        // Under whileGroupKnown the handler can rely on a group that is not null. Under
        // GroupEventDelivery::always it may get null and has to test before using it, as
        // onGroupTxStarted does.
        if (delivery == GroupEventDelivery::whileGroupKnown && group == nullptr) return;
        handler(group);
    });
}

// ---- events passed on as they are ----

#define TAVRIX_RELAY_ID_EXTRA(name, delivery)                                                                          \
    void Engine::name(const char *id, const char *extra) {                                                             \
        std::string i = copyText(id), x = copyText(extra);                                                             \
        postGroupEvent(#name, i, GroupEventDelivery::delivery, [this, i, x](Group *) {                                 \
            if (groupSubscriber_ != nullptr) groupSubscriber_->name(i.c_str(), x.c_str());                             \
        });                                                                                                            \
    }

// The same relay with a JSON text between id and extra. The name is used three times, as the
// Engine's method, as the task's label and as the subscriber's method, so the subscriber must have
// a method of that name and signature. The subscriber is tested inside the handler, so what counts
// is the one set when the event is handled.
#define TAVRIX_RELAY_ID_JSON_EXTRA(name, delivery)                                                                     \
    void Engine::name(const char *id, const char *json, const char *extra) {                                           \
        std::string i = copyText(id), j = copyText(json), x = copyText(extra);                                         \
        postGroupEvent(#name, i, GroupEventDelivery::delivery, [this, i, j, x](Group *) {                              \
            if (groupSubscriber_ != nullptr) groupSubscriber_->name(i.c_str(), j.c_str(), x.c_str());                  \
        });                                                                                                            \
    }

// Reports and timeline events, passed on also once the group is gone, with
// a debug line.
#define TAVRIX_RELAY_REPORT(name)                                                                                      \
    void Engine::name(const char *id, const char *json, const char *extra) {                                           \
        std::string i = copyText(id), j = copyText(json), x = copyText(extra);                                         \
        EngineLog::debug("{%p} " #name " %s, '%s'", static_cast<void *>(this), Utils::logSafe(i).c_str(),              \
                         Utils::logSafe(j, 400).c_str());                                                              \
        postGroupEvent(#name, i, GroupEventDelivery::always, [this, i, j, x](Group *) {                                \
            if (groupSubscriber_ != nullptr) groupSubscriber_->name(i.c_str(), j.c_str(), x.c_str());                  \
        });                                                                                                            \
    }

// The second argument decides what happens to an event whose group is no longer in the table.
// Failures such as onGroupCreateFailed and onGroupJoinFailed must go through regardless, since
// their id may never have had a group. With whileGroupKnown a late event is dropped.
// deleteGroupTask erases the group first and then calls the subscriber's onGroupDeleted directly;
// through this relay that call would be dropped.
TAVRIX_RELAY_ID_EXTRA(onGroupCreated, whileGroupKnown)
TAVRIX_RELAY_ID_EXTRA(onGroupCreateFailed, always)
TAVRIX_RELAY_ID_EXTRA(onGroupDeleted, whileGroupKnown)
TAVRIX_RELAY_ID_EXTRA(onGroupConnectFailed, whileGroupKnown)
TAVRIX_RELAY_ID_EXTRA(onGroupDisconnected, whileGroupKnown)
TAVRIX_RELAY_ID_EXTRA(onGroupJoinFailed, always)
TAVRIX_RELAY_ID_EXTRA(onGroupTxFailed, always)
TAVRIX_RELAY_ID_EXTRA(onGroupTxUsurpedByPriority, whileGroupKnown)
TAVRIX_RELAY_ID_EXTRA(onGroupMaxTxTimeExceeded, whileGroupKnown)
TAVRIX_RELAY_ID_EXTRA(onGroupRxStarted, whileGroupKnown)
TAVRIX_RELAY_ID_EXTRA(onGroupRxEnded, whileGroupKnown)
TAVRIX_RELAY_ID_EXTRA(onGroupRxMuted, whileGroupKnown)
TAVRIX_RELAY_ID_EXTRA(onGroupRxUnmuted, whileGroupKnown)
TAVRIX_RELAY_ID_EXTRA(onGroupTxMuted, whileGroupKnown)
TAVRIX_RELAY_ID_EXTRA(onGroupTxUnmuted, whileGroupKnown)
TAVRIX_RELAY_ID_EXTRA(onGroupBlobSent, always)
TAVRIX_RELAY_ID_EXTRA(onGroupBlobSendFailed, always)
TAVRIX_RELAY_ID_EXTRA(onGroupRtpSent, always)
TAVRIX_RELAY_ID_EXTRA(onGroupRtpSendFailed, always)
TAVRIX_RELAY_ID_EXTRA(onGroupRawSent, always)
TAVRIX_RELAY_ID_EXTRA(onGroupRawSendFailed, always)
TAVRIX_RELAY_ID_EXTRA(onGroupTimelineReportFailed, always)
TAVRIX_RELAY_ID_EXTRA(onGroupHealthReportFailed, always)
TAVRIX_RELAY_ID_EXTRA(onGroupStatsReportFailed, always)
TAVRIX_RELAY_ID_EXTRA(onGroupReconfigured, always)
TAVRIX_RELAY_ID_EXTRA(onGroupReconfigurationFailed, always)

TAVRIX_RELAY_ID_JSON_EXTRA(onGroupRxSpeakersChanged, whileGroupKnown)
TAVRIX_RELAY_ID_JSON_EXTRA(onGroupTimelineReport, always)
TAVRIX_RELAY_ID_JSON_EXTRA(onGroupRxDtmf, whileGroupKnown)

TAVRIX_RELAY_REPORT(onGroupTimelineEventStarted)
TAVRIX_RELAY_REPORT(onGroupTimelineEventUpdated)
TAVRIX_RELAY_REPORT(onGroupTimelineEventEnded)
TAVRIX_RELAY_REPORT(onGroupTimelineGroomed)
TAVRIX_RELAY_REPORT(onGroupHealthReport)
TAVRIX_RELAY_REPORT(onGroupStatsReport)

#undef TAVRIX_RELAY_ID_EXTRA
#undef TAVRIX_RELAY_ID_JSON_EXTRA
#undef TAVRIX_RELAY_REPORT

void Engine::onGroupMembershipCountChanged(const char *id, uint64_t count, const char *extra) {
    std::string i = copyText(id), x = copyText(extra);
    // Written out because of the count, which the relay macros have no place for. A count that
    // arrives after the group is gone is dropped.
    postGroupEvent("onGroupMembershipCountChanged", i, GroupEventDelivery::whileGroupKnown,
                   [this, i, count, x](Group *) {
                       if (groupSubscriber_ == nullptr) return;
                       groupSubscriber_->onGroupMembershipCountChanged(i.c_str(), count, x.c_str());
                   });
}

void Engine::onGroupRxVolumeChanged(const char *id, int32_t leftLevel, int32_t rightLevel, const char *extra) {
    std::string i = copyText(id), x = copyText(extra);
    // Both levels are captured by value and passed on unchanged; no range is applied to them here.
    postGroupEvent("onGroupRxVolumeChanged", i, GroupEventDelivery::whileGroupKnown,
                   [this, i, leftLevel, rightLevel, x](Group *) {
                       if (groupSubscriber_ == nullptr) return;
                       groupSubscriber_->onGroupRxVolumeChanged(i.c_str(), leftLevel, rightLevel, x.c_str());
                   });
}

// ---- events with rules of their own ----

void Engine::onGroupConnected(const char *id, const char *extra) {
    std::string i = copyText(id), x = copyText(extra);
    // The group may be used without a null test, as whileGroupKnown has dropped the event
    // otherwise. It also stays valid across the subscriber's call: a host that calls deleteGroup
    // from there only queues the deletion.
    postGroupEvent("onGroupConnected", i, GroupEventDelivery::whileGroupKnown, [this, i, x](Group *group) {
        // The host hears of the connection before the presence updates that follow from it.
        if (groupSubscriber_ != nullptr) groupSubscriber_->onGroupConnected(i.c_str(), x.c_str());
        // A presence group that connects announces every group afresh.
        if (group->type() == ConfigurationObjects::Group::gtPresence) {
            // Runs over the live table, so updatePresenceForGroup must not remove the entry being
            // visited.
            for (const auto &entry : groups_) updatePresenceForGroup(entry.first);
        }
    });
}

void Engine::onGroupJoined(const char *id, const char *extra) {
    std::string i = copyText(id), x = copyText(extra);
    // Together with onGroupLeft, leaveGroupTask and deleteGroupTask this keeps joins and leaves
    // paired for the host through joinReported. The events joined, joined, left, left reach the
    // subscriber as one onGroupJoined and one onGroupLeft.
    postGroupEvent("onGroupJoined", i, GroupEventDelivery::whileGroupKnown, [this, i, x](Group *group) {
        if (group->joinReported != 0) return;
        // Set before the subscriber is called, so that a further join event handled during that
        // call already finds the mark and is dropped.
        group->joinReported = 1;
        if (groupSubscriber_ != nullptr) groupSubscriber_->onGroupJoined(i.c_str(), x.c_str());
    });
}

void Engine::onGroupLeft(const char *id, const char *extra) {
    std::string i = copyText(id), x = copyText(extra);
    postGroupEvent("onGroupLeft", i, GroupEventDelivery::whileGroupKnown, [this, i, x](Group *group) {
        // A clear mark means either that no join was passed on or that leaveGroupTask or
        // deleteGroupTask has already reported the leave. Without this test the host would hear
        // the same leave twice.
        if (group->joinReported == 0) return;
        group->joinReported = 0;
        if (groupSubscriber_ != nullptr) groupSubscriber_->onGroupLeft(i.c_str(), x.c_str());
    });
}

void Engine::onGroupTxStarted(const char *id, const char *extra) {
    std::string i = copyText(id), x = copyText(extra);
    // Delivered even without a group, unlike the matching end, because the host still needs an
    // answer to its transmit request.
    postGroupEvent("onGroupTxStarted", i, GroupEventDelivery::always, [this, i, x](Group *group) {
        // A start whose group is gone could never be ended: the host gets
        // the failure instead.
        if (group == nullptr) {
            reportGroupTxNotFound(i);
            return;
        }
        // A repeated start while one is still open is dropped, since the host is owed one end per
        // start: started, started, ended, ended gives one start and one end.
        if (group->txStartReported != 0) return;
        group->txStartReported = 1;
        if (groupSubscriber_ != nullptr) groupSubscriber_->onGroupTxStarted(i.c_str(), x.c_str());
    });
}

// The end of a start passed on: its mark lives in the group, and a group's
// deletion passes on the end of a start still marked (deleteGroupTask).
void Engine::onGroupTxEnded(const char *id, const char *extra) {
    std::string i = copyText(id), x = copyText(extra);
    postGroupEvent("onGroupTxEnded", i, GroupEventDelivery::whileGroupKnown, [this, i, x](Group *group) {
        // No open start means there is nothing to end: the start was never passed on, or its end
        // has been reported already. Clearing the mark also lets the next start through.
        if (group->txStartReported == 0) return;
        group->txStartReported = 0;
        if (groupSubscriber_ != nullptr) groupSubscriber_->onGroupTxEnded(i.c_str(), x.c_str());
    });
}

// Differs from the relays above in logging from within the handler, so that a node event for an
// unknown group leaves neither a log line nor a call to the subscriber. The line is written before
// the host is called.
#define TAVRIX_RELAY_NODE(name)                                                                                        \
    void Engine::name(const char *id, const char *json, const char *extra) {                                           \
        std::string i = copyText(id), j = copyText(json), x = copyText(extra);                                         \
        postGroupEvent(#name, i, GroupEventDelivery::whileGroupKnown, [this, i, j, x](Group *) {                       \
            logNodeEvent(#name, i, j);                                                                                 \
            if (groupSubscriber_ != nullptr) groupSubscriber_->name(i.c_str(), j.c_str(), x.c_str());                  \
        });                                                                                                            \
    }

TAVRIX_RELAY_NODE(onGroupNodeDiscovered)
TAVRIX_RELAY_NODE(onGroupNodeRediscovered)
TAVRIX_RELAY_NODE(onGroupNodeUndiscovered)

#undef TAVRIX_RELAY_NODE

void Engine::onGroupAssetDiscovered(const char *id, const char *json, const char *extra) {
    std::string i = copyText(id), j = copyText(json), x = copyText(extra);
    // Queued even when raised on engineMainQ, unlike the events that go through handleGroupEvent.
    // The three asset events share this path, so those of one asset are handled in the order they
    // were raised.
    engineMainQ_->submit("onGroupAssetDiscovered", [this, i, j, x] { handleAssetDiscovered(i, j, x); });
}

void Engine::onGroupAssetRediscovered(const char *id, const char *json, const char *extra) {
    std::string i = copyText(id), j = copyText(json), x = copyText(extra);
    engineMainQ_->submit("onGroupAssetRediscovered", [this, i, j, x] {
        // Once per announcement a gateway sends: held back when they come fast.
        EngineLog::debugRepeated("onGroupAssetRediscovered: %s", Utils::logSafe(i).c_str());
        // The group is looked up by the asset's id. It may be missing because its creation failed
        // or because the host has deleted it; the host is not told of the rediscovery then.
        if (findGroup(i) == nullptr) {
            EngineLog::warningRepeated("onGroupAssetRediscovered: %s for an unknown group!",
                                       Utils::logSafe(i).c_str());
            return;
        }
        if (groupSubscriber_ != nullptr) groupSubscriber_->onGroupAssetRediscovered(i.c_str(), j.c_str(), x.c_str());
    });
}

void Engine::onGroupAssetUndiscovered(const char *id, const char *json, const char *extra) {
    std::string i = copyText(id), j = copyText(json), x = copyText(extra);
    engineMainQ_->submit("onGroupAssetUndiscovered", [this, i, j, x] {
        EngineLog::debugRepeated("onGroupAssetUndiscovered: %s", Utils::logSafe(i).c_str());
        if (findGroup(i) == nullptr) {
            EngineLog::debugRepeated("onGroupAssetUndiscovered: %s for an unknown group!", Utils::logSafe(i).c_str());
            return;
        }
        if (groupSubscriber_ != nullptr) groupSubscriber_->onGroupAssetUndiscovered(i.c_str(), j.c_str(), x.c_str());
        // A task of its own, queued after the host has been told, so the leave, disconnect and
        // delete events of the group follow the undiscovery. The id is looked up again there; if
        // the group has gone in the meantime, deleteGroupTask just logs and returns.
        engineMainQ_->submit("deleteGroup", [this, i] { deleteGroupTask(i); });
    });
}

// Runs on engineMainQ as a row of gates: the text must deserialize, the id must be new, and
// neither the typed fields nor the raw document may name a local source. An asset that fails a
// gate is logged and dropped before the host hears of it or a creation is queued, so a further
// check belongs above the subscriber's call.
void Engine::handleAssetDiscovered(const std::string &id, const std::string &json, const std::string &extra) {
    const std::string safeId = Utils::logSafe(id);
    EngineLog::debugRepeated("onGroupAssetDiscovered: %s", safeId.c_str());
    ConfigurationObjects::Group configuration;
    if (!configuration.deserialize(json.c_str())) {
        EngineLog::errorRepeated("onGroupAssetRediscovered: cannot deserialize json for '%s'", safeId.c_str());
        return;
    }
    // Holds for this moment only. A creation queued earlier may still add the same id before this
    // one's task runs; createGroupTask tests the id again and then fails with status -3.
    if (findGroup(id) != nullptr) {
        EngineLog::warningRepeated("onGroupAssetRediscovered: %s for a known group!", safeId.c_str());
        return;
    }
    // An asset comes from the network: it must not make this node read its
    // files, certificate store or environment.
    if (namesCredentialReference(configuration.zuvanpoints) ||
        namesCredentialReference(configuration.zuvanpointCluster.zuvanpoints)) {
        EngineLog::errorRepeated("onGroupAssetDiscovered: %s refused - it names a certificate, key or CA reference",
                                 safeId.c_str());
        return;
    }
    // The second check reads the document itself and not the record made from it, so it also
    // covers keys and members that the typed check above does not look at. A text that does not
    // parse is refused here too; the || then skips the walk over the document.
    nlohmann::json document;
    if (!ConfigurationObjects::parseJsonText(json.c_str(), document) || namesLocalReference(document)) {
        EngineLog::errorRepeated("onGroupAssetDiscovered: %s refused - it names a local file or an environment value",
                                 safeId.c_str());
        return;
    }
    // Told before the creation is queued, so the host knows the asset before onGroupCreated or
    // onGroupCreateFailed comes. If it queues a createGroup with the same id from this call, that
    // one runs first, and the discovered one fails as a duplicate if it succeeds.
    if (groupSubscriber_ != nullptr) groupSubscriber_->onGroupAssetDiscovered(id.c_str(), json.c_str(), extra.c_str());
    if (apiArgumentLogger_) apiArgumentLogger_("void __cdecl Engine::createGroup(const char *)", "Group", json.c_str());
    // Passes on the very text that was checked; createGroupTask deserializes it again. The origin
    // has to be discovery here, since it selects the held-back log lines and is handed on to
    // attachRelayLink.
    engineMainQ_->submit("createGroup", [this, json] { createGroupTask(json, GroupOrigin::discovery); });
}

void Engine::onGroupBlobReceived(const char *id, const char *json, const uint8_t *bytes, uint64_t size,
                                 const char *extra) {
    std::string i = copyText(id), j = copyText(json), x = copyText(extra);
    // The bytes are copied once and then shared, because a std::function may be copied on its way
    // through the queue and would otherwise copy the whole payload with it.
    auto payload = std::make_shared<std::vector<uint8_t>>(copyBytes(bytes, size));
    handleGroupEvent("onGroupBlobReceived", [this, i, j, x, payload] {
        // One line per packet received: each is held back when they come fast.
        EngineLog::debugRepeated("onGroupBlobReceived: %s", Utils::logSafe(i).c_str());
        if (findGroup(i) == nullptr) {
            EngineLog::errorRepeated("onGroupBlobReceived: %s for an unknown group!", Utils::logSafe(i).c_str());
            return;
        }
        ConfigurationObjects::BlobInfo info;
        // The blob info is needed to find the target, so a blob whose info cannot be read is
        // dropped instead of being delivered to a node it may not be meant for.
        if (!info.deserialize(j.c_str())) {
            EngineLog::warningRepeated("onGroupBlobReceived: %s cannot deserialize blob info", Utils::logSafe(i).c_str());
            return;
        }
        uint8_t targetBytes[Utils::kUuidSize] = {};
        const std::string &target = info.target;
        // The order of the tests matters: parseUuid fills targetBytes, which the two tests after
        // it read. An empty target, one that is no UUID and the null UUID all address every node;
        // any other target must equal this node's id byte for byte.
        const bool forThisNode = target.empty() || !Utils::parseUuid(target.c_str(), targetBytes) ||
                                 Utils::isNullUuid(targetBytes) ||
                                 std::memcmp(targetBytes, nodeIdBytes_, Utils::kUuidSize) == 0;
        // A blob for another node is normal traffic on a shared group, so it is dropped without a
        // warning.
        if (!forThisNode) return;
        if (groupSubscriber_ != nullptr) {
            // The host gets the JSON text as it arrived, not one rebuilt from info, so members
            // that BlobInfo does not read are kept.
            groupSubscriber_->onGroupBlobReceived(i.c_str(), j.c_str(), payload->data(), payload->size(), x.c_str());
        }
    });
}

void Engine::onGroupRtpReceived(const char *id, const char *json, const uint8_t *bytes, uint64_t size,
                                const char *extra) {
    std::string i = copyText(id), j = copyText(json), x = copyText(extra);
    auto payload = std::make_shared<std::vector<uint8_t>>(copyBytes(bytes, size));
    // No target is looked for here: the JSON goes to the host unread, and each packet of a known
    // group is passed on.
    handleGroupEvent("onGroupRtpReceived", [this, i, j, x, payload] {
        EngineLog::debugRepeated("onGroupRtpReceived: %s", Utils::logSafe(i).c_str());
        if (findGroup(i) == nullptr) {
            EngineLog::errorRepeated("onGroupRtpReceived: %s for an unknown group!", Utils::logSafe(i).c_str());
            return;
        }
        if (groupSubscriber_ != nullptr) {
            groupSubscriber_->onGroupRtpReceived(i.c_str(), j.c_str(), payload->data(), payload->size(), x.c_str());
        }
    });
}

void Engine::onGroupRawReceived(const char *id, const uint8_t *bytes, uint64_t size, const char *extra) {
    std::string i = copyText(id), x = copyText(extra);
    auto payload = std::make_shared<std::vector<uint8_t>>(copyBytes(bytes, size));
    // Raw packets come without a JSON text, so beyond the lookup of the group there is nothing to
    // check.
    handleGroupEvent("onGroupRawReceived", [this, i, x, payload] {
        EngineLog::debugRepeated("onGroupRawReceived: %s", Utils::logSafe(i).c_str());
        if (findGroup(i) == nullptr) {
            EngineLog::errorRepeated("onGroupRawReceived: %s for an unknown group!", Utils::logSafe(i).c_str());
            return;
        }
        if (groupSubscriber_ != nullptr) {
            groupSubscriber_->onGroupRawReceived(i.c_str(), payload->data(), payload->size(), x.c_str());
        }
    });
}

// ---- relay links ----

void Engine::postLeafEvent(const char *name, Leaf *leaf, const char *json, bool roundtrip) {
    EngineLog::debug("{%p} %s %p", static_cast<void *>(this), name, static_cast<void *>(leaf));
    // The leaf is read here, in the call that raised the event, and the task gets just the host's
    // name. The leaf may therefore be gone by the time the task runs. A null leaf gives an empty
    // host.
    std::string host = leaf != nullptr ? leaf->currentZuvanpointHost() : "";
    std::string detail = copyText(json);
    int32_t rtMs = 0;
    int32_t rating = 0;
    nlohmann::json value;
    // Text that parses is written again in compact form, so the host sees one line whatever the
    // layout was. Text that does not parse is passed on as it came, with both numbers left at 0.
    if (ConfigurationObjects::parseJsonText(detail.c_str(), value)) {
        detail = ConfigurationObjects::dumpJsonText(value, -1);
        if (roundtrip && value.is_object()) {
            // An iterator into value, used by the lambda below, so value must stay unchanged until
            // both numbers have been read.
            auto connection = value.find("zuvanpointConnectionDetail");
            if (connection != value.end() && connection->is_object()) {
                // Read as the records read their integers: a float outside
                // the 32-bit range (or not finite) is refused and counts 0.
                auto number = [&connection](const char *key) {
                    auto it = connection->find(key);
                    int32_t result = 0;
                    if (it == connection->end() ||
                        !ConfigurationObjects::binding::convertInteger(*it, result, false)) {
                        return 0;
                    }
                    return result;
                };
                // With {"zuvanpointConnectionDetail":{"rtMs":42}} this gives 42, and rating
                // becomes 0 because its key is missing. A report is still sent in that case.
                rtMs = number("rtMs");
                rating = number("rating");
            }
        }
    }
    // The task keeps the pointer name and not a copy of the text, so callers must pass a string
    // that outlives the task; the five callers below pass literals.
    engineMainQ_->submit(name, [this, name, host, detail, rtMs, rating] {
        // Read when the task runs, so an event goes to the subscriber set by then and is dropped
        // if there is none.
        IZuvanpointNotifications *subscriber = zuvanpointSubscriber_;
        if (subscriber == nullptr) return;
        // The name selects the call, so these literals must match those of the callers below. An
        // unmatched name ends in the last branch as a round trip report; a new kind of leaf event
        // therefore needs a branch of its own.
        if (std::strcmp(name, "onLeafConnecting") == 0) {
            subscriber->onZpLeafConnecting(host.c_str(), detail.c_str());
        } else if (std::strcmp(name, "onLeafPausingConnectionAttempt") == 0) {
            subscriber->onZpLeafPausingConnectionAttempt(host.c_str(), detail.c_str());
        } else if (std::strcmp(name, "onLeafConnected") == 0) {
            subscriber->onZpLeafConnected(host.c_str(), detail.c_str());
        } else if (std::strcmp(name, "onLeafDisconnected") == 0) {
            subscriber->onZpLeafDisconnected(host.c_str(), detail.c_str());
        } else {
            subscriber->onZpLeafRoundtripReport(host.c_str(), rtMs, rating, detail.c_str());
        }
    });
}

// The unnamed pointer is not used in any of the five leaf operations; the host is told the relay's
// host name instead.
void Engine::onLeafConnecting(Leaf *leaf, void *, const char *json) {
    postLeafEvent("onLeafConnecting", leaf, json, false);
}
void Engine::onLeafPausingConnectionAttempt(Leaf *leaf, void *, const char *json) {
    postLeafEvent("onLeafPausingConnectionAttempt", leaf, json, false);
}
void Engine::onLeafConnected(Leaf *leaf, void *, const char *json) {
    postLeafEvent("onLeafConnected", leaf, json, false);
}
void Engine::onLeafDisconnected(Leaf *leaf, void *, const char *json) {
    postLeafEvent("onLeafDisconnected", leaf, json, false);
}
// The one leaf event that asks for the numbers to be read from the JSON; the others pass false and
// leave them at 0.
void Engine::onLeafRoundtripReport(Leaf *leaf, void *, const char *json) {
    postLeafEvent("onLeafRoundtripReport", leaf, json, true);
}

// ---- discovery ----

void Engine::onGroupAssetDiscovered(const char *id, const char *json) { onGroupAssetDiscovered(id, json, nullptr); }
// The discovery manager's form without an extra. The null passed on is turned into an empty string
// by the copy in the three-argument operation.
void Engine::onGroupAssetRediscovered(const char *id, const char *json) {
    onGroupAssetRediscovered(id, json, nullptr);
}
void Engine::onGroupAssetUndiscovered(const char *id, const char *json) {
    onGroupAssetUndiscovered(id, json, nullptr);
}

// One line per group of each advert heard: held back when adverts come fast.
void Engine::onGroupDiscovered(const char *id, const char *advert) {
    // This and the next two operations only write a log line. They touch neither the group table
    // nor a subscriber, so they need no task on engineMainQ. copyText is there because id and
    // advert may be null.
    EngineLog::debugRepeated("onGroupDiscovered %s = [%s]", Utils::logSafe(copyText(id)).c_str(),
                             Utils::logSafe(copyText(advert), 400).c_str());
}
void Engine::onGroupRediscovered(const char *id, const char *advert) {
    EngineLog::debugRepeated("onGroupRediscovered %s = [%s]", Utils::logSafe(copyText(id)).c_str(),
                             Utils::logSafe(copyText(advert), 400).c_str());
}
void Engine::onGroupUndiscovered(const char *id, const char *advert) {
    EngineLog::debugRepeated("onGroupUndiscovered %s = [%s]", Utils::logSafe(copyText(id)).c_str(),
                             Utils::logSafe(copyText(advert), 400).c_str());
}

void Engine::onForwardVennorilQueryToActiveDiscoveryManager(const char *json) {
    std::string j = copyText(json);
    // The manager is tested and used on engineMainQ, not in the calling thread. Without one by the
    // time the task runs, the result is dropped.
    engineMainQ_->submit("onForwardVennorilQueryToActiveDiscoveryManager", [this, j] {
        if (discoveryManager_ != nullptr) discoveryManager_->processVennorilQueryResult(j);
    });
}

void Engine::onForwardTrelliswareQueryToActiveDiscoveryManager(const char *json1, const char *json2) {
    std::string a = copyText(json1), b = copyText(json2);
    // Both texts travel in one task, so the manager gets them together and in the order given.
    engineMainQ_->submit("onForwardTrelliswareQueryToActiveDiscoveryManager", [this, a, b] {
        if (discoveryManager_ != nullptr) discoveryManager_->processTrelliswareQueryResult(a, b);
    });
}

void Engine::logNodeEvent(const char *name, const std::string &id, const std::string &nodeJson) const {
    ILogger *logger = processLog();
    // Tested first, so that the descriptor is not deserialized for a line nobody would see.
    if (logger == nullptr || !logger->isLoggable(kLogDebug)) return;
    ConfigurationObjects::PresenceDescriptor descriptor;
    // An unreadable descriptor costs the log line but not the event: TAVRIX_RELAY_NODE calls the
    // subscriber afterwards either way.
    if (!descriptor.deserialize(nodeJson.c_str())) return;
    // One line per presence announcement heard; name (a literal) tells the
    // discovered, rediscovered and undiscovered kinds apart.
    EngineLog::debugRepeatedAs(name, "%s: %s -> nid='%s'%s", name, Utils::logSafe(id).c_str(),
                               Utils::logSafe(descriptor.identity.nodeId).c_str(),
                               descriptor.self ? " (self)" : " (remote)");
}

// ---- engine-wide events from the engine's own components ----

void Engine::onEngineStarted(const char *) {}
// Like onEngineStarted above, accepts the event and does nothing: neither queues a task or calls
// engineSubscriber_.
void Engine::onEngineStopped(const char *) {}

// Engine-wide events have no group to look up, so they skip postGroupEvent and are queued even
// when raised on engineMainQ. The text is copied into the task before the call returns, and the
// subscriber is tested when the task runs.
#define TAVRIX_RELAY_ENGINE_EVENT(name)                                                                                \
    void Engine::name(const char *json) {                                                                              \
        engineMainQ_->submit(#name, [this, j = copyText(json)] {                                                       \
            if (engineSubscriber_ != nullptr) engineSubscriber_->name(j.c_str());                                      \
        });                                                                                                            \
    }

TAVRIX_RELAY_ENGINE_EVENT(onEngineAudioDevicesRefreshed)
TAVRIX_RELAY_ENGINE_EVENT(onEngineGroupByGroupPcmPowerLevels)
TAVRIX_RELAY_ENGINE_EVENT(onEngineAudioDeviceEvent)

#undef TAVRIX_RELAY_ENGINE_EVENT
