// The requests of the C interface that act on an existing group: transmit,
// mute, receive tag and volume, rules, reconfiguration, PCM power tracking,
// reports, sends, RTP payload handlers and timeline events. Each checks the
// library state, copies its arguments, writes its debug line and queues one
// task on apiCallQ, named after the export, that calls the Engine.

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "config/advanced_tx_params.h"
#include "foundation/i_logger.h"
#include "tavrix.h"
#include "tavrix/capi/library_frame.h"
#include "tavrix/engine/engine.h"
#include "timelines/timeline_event.h"

namespace {

constexpr const char *kTag = LibraryFrame::kTag;
LibraryFrame &frame() { return LibraryFrame::instance(); }

// The largest payload a blob, raw or RTP send takes: larger ones cannot
// travel in one datagram.
constexpr uint64_t kMaxPayloadBytes = 65535;

// The copy is needed because the queued task runs after the export may have returned, when the
// host's buffer could be gone. A null text becomes an empty string, so the Engine call receives ""
// and not null.
std::string copyText(const char *text) { return text != nullptr ? text : ""; }

// A call with a single text picks the plain overload below, because a non-template function wins
// over a template with an empty pack; that overload comes back here with "%s" and one argument.
// The arguments are evaluated even when there is no logger, and strings must be passed as c_str().
template <class... Args> void debugLine(const char *format, Args... args) {
    if (ILogger *logger = frame().logger()) logger->debug(kTag, format, args...);
}

// A fixed text, never read as a format.
void debugLine(const char *text) { debugLine("%s", text); }

// The shared frame of every export here: catches everything (-1), then the
// two guards (-2, -5), then the export's own body.
template <class Body> int32_t guarded(const char *exportName, Body &&body) {
    // The initialized guard runs before the started one, so a call made before initialization gets
    // -2 and not -5. Both come before the body, so a call they refuse copies nothing, writes no
    // debug line and queues nothing.
    return runExport(exportName, -1, [&]() -> int32_t {
        LibraryFrame &f = frame();
        if (!f.guardInitialized(exportName)) return -2;
        if (!f.guardStarted(exportName)) return -5;
        return body();
    });
}

// Queues the Engine call on apiCallQ under the export's name while the
// engine is started: 0, or -5 when a stop has begun since the guard passed
// (the call would otherwise run after the stop, on an engine without groups,
// and its outcome never arrive).
int32_t queue(const char *exportName, std::function<void(Engine &)> call) {
    // The result tells only whether the task was queued. What the Engine makes of the request is
    // not known yet when the export returns, so a 0 is no proof that the group exists or that the
    // request succeeded.
    return frame().queueWhileStarted(exportName, [call = std::move(call)] {
        // The engine pointer is read when the task runs, not when it is queued. A shutdown in
        // between takes the pointer out of the frame, and the task then finds null and does
        // nothing.
        if (Engine *engine = frame().engine.load()) call(*engine);
    });
}

// A heap copy of the host's bytes whose ownership travels with the request.
// Task closures must be copyable, hence the shared holder.
using HeldBytes = std::shared_ptr<std::unique_ptr<uint8_t[]>>;

// The outer holder is always set, while the inner pointer stays null for null bytes or a size of
// 0. Callers therefore test *held, not held, to learn whether there is data.
HeldBytes copyBytes(const uint8_t *bytes, uint64_t size) {
    auto held = std::make_shared<std::unique_ptr<uint8_t[]>>();
    if (bytes != nullptr && size != 0) {
        // A failed allocation leaves as an exception, which guarded turns into -1. As the copy is
        // made before queuing, no task is left behind in that case.
        held->reset(new uint8_t[static_cast<size_t>(size)]);
        std::memcpy(held->get(), bytes, static_cast<size_t>(size));
    }
    return held;
}

using SimpleCall = void (Engine::*)(const char *);

// The body shared by the exports that carry nothing but a group id. Each export passes its own
// name and the Engine method to run, so a new request of this shape needs only one more line of
// that kind.
int32_t simpleRequest(const char *exportName, const char *groupId, SimpleCall call) {
    return guarded(exportName, [&] {
        std::string id = copyText(groupId);
        debugLine("%s(%s)", exportName, id.c_str());
        // The id moves into the closure only after the debug line has read it. The closure owns
        // the string, so the pointer given to the Engine method is valid for the length of that
        // call; a method that needs the id later has to copy it.
        return queue(exportName, [id = std::move(id), call](Engine &engine) { (engine.*call)(id.c_str()); });
    });
}

using SendCall = void (Engine::*)(const char *, std::unique_ptr<uint8_t[]>, size_t, const char *);

// A size of 0 or above the payload limit, or null bytes, refuse the send
// without a word and without queuing anything.
int32_t sendRequest(const char *exportName, const char *groupId, const uint8_t *bytes, uint64_t size,
                    const char *jsonArgument, const char *json, SendCall call) {
    return guarded(exportName, [&] {
        // Sizes 1 to 65535 pass; 0 and 65536 give -1. The check stands before the copy, so an
        // oversized request costs no allocation, and after the guards, so -2 and -5 win over it.
        if (size == 0 || size > kMaxPayloadBytes || bytes == nullptr) return -1;
        std::string id = copyText(groupId);
        std::string text = copyText(json);
        HeldBytes held = copyBytes(bytes, size);
        debugLine("%s(%s, %zu bytes)", exportName, id.c_str(), static_cast<size_t>(size));
        // The call's outcome does not steer anything here: the text goes on to the Engine whatever
        // is noted about its depth. It must come before the move below, which empties the local
        // string.
        frame().noteTooDeepJson(exportName, jsonArgument, text.c_str());
        // Running the task moves the buffer out of the shared holder into the Engine call, which
        // then owns it. The closure can deliver its bytes once only; a second run would pass a
        // null buffer with the old size.
        return queue(exportName, [id = std::move(id), text = std::move(text), held, size, call](Engine &engine) {
            (engine.*call)(id.c_str(), std::move(*held), static_cast<size_t>(size), text.c_str());
        });
    });
}

using TimelineEventCall = void (Engine::*)(const char *, const char *, std::unique_ptr<uint8_t[]>, size_t);

// The attachment is optional here, unlike in sendRequest, and has no upper size limit of its own.
// Both texts and the bytes are copied before the text is judged, so a refusal simply drops the
// copies.
int32_t timelineEventRequest(const char *exportName, const char *groupId, const char *eventJson,
                             const uint8_t *bytes, uint64_t size, TimelineEventCall call) {
    return guarded(exportName, [&] {
        // Null bytes with a size of 0 mean no attachment and pass. Null bytes with a size of 12
        // contradict each other and give -1.
        if (bytes == nullptr && size != 0) return -1;
        std::string id = copyText(groupId);
        std::string json = copyText(eventJson);
        HeldBytes held = copyBytes(bytes, size);
        // Keeps pointer and length in step: 12 real bytes give a buffer and 12, while a non-null
        // pointer with size 0 gives a null buffer and 0.
        const size_t carried = *held ? static_cast<size_t>(size) : 0;
        debugLine("%s()", exportName);
        frame().noteTooDeepJson(exportName, "timelineEventJson", json.c_str());
        // Text the host may take for JSON that the event could not keep: a
        // refusal, not an event stored without the attachment.
        const std::string unstorable = TimelineEvent::unstorableJsonText(json.data(), json.size());
        // An empty result means the text can be kept. Otherwise the result describes the obstacle
        // for the log line, and the -4 is returned before anything is queued, so the host learns
        // of it directly.
        if (!unstorable.empty()) {
            if (ILogger *logger = frame().logger()) {
                logger->error(kTag, "%s: timelineEventJson holds %s - refused", exportName, unstorable.c_str());
            }
            return -4;
        }
        return queue(exportName, [id = std::move(id), json = std::move(json), held, carried, call](Engine &engine) {
            (engine.*call)(id.c_str(), json.c_str(), std::move(*held), carried);
        });
    });
}

}  // namespace

extern "C" {

// Priority and flags travel by value and reach the Engine as the host gave them; no range is
// checked at this point.
TAVRIX_API int32_t tavrixBeginGroupTx(const char *groupId, int32_t priority, uint32_t flags) {
    return guarded("tavrixBeginGroupTx", [&] {
        std::string id = copyText(groupId);
        debugLine("tavrixBeginGroupTx(%s, %d, %u)", id.c_str(), priority, flags);
        return queue("tavrixBeginGroupTx", [id = std::move(id), priority, flags](Engine &engine) {
            engine.beginGroupTx(id.c_str(), priority, flags);
        });
    });
}

TAVRIX_API int32_t tavrixBeginGroupTxAdvanced(const char *groupId, const char *advancedTxParamsJson) {
    return guarded("tavrixBeginGroupTxAdvanced", [&] {
        std::string id = copyText(groupId);
        std::string json = copyText(advancedTxParamsJson);
        debugLine("tavrixBeginGroupTxAdvanced(%s, %s)", id.c_str(), json.c_str());
        frame().noteTooDeepJson("tavrixBeginGroupTxAdvanced", "advancedTxParamsJson", json.c_str());
        ConfigurationObjects::AdvancedTxParams params;
        // The text is parsed here so that a bad one is refused at once with -4 instead of failing
        // later on the queue. A null argument has become an empty string and is refused the same
        // way.
        if (json.empty() || !params.deserialize(json.c_str())) {
            if (ILogger *logger = frame().logger()) logger->error(kTag, "failed to deserialize group tx advanced params");
            return -4;
        }
        // The flag is the one value taken from the parsed object, which ends with this body. The
        // Engine receives the host's own text beside it, not a text written back from params.
        const bool reBegin = params.reBegin;
        return queue("tavrixBeginGroupTxAdvanced", [id = std::move(id), json = std::move(json), reBegin](Engine &engine) {
            engine.beginGroupTxAdvanced(id.c_str(), json.c_str(), reBegin);
        });
    });
}

TAVRIX_API int32_t tavrixEndGroupTx(const char *groupId) {
    return simpleRequest("tavrixEndGroupTx", groupId, &Engine::endGroupTx);
}

TAVRIX_API int32_t tavrixMuteGroupRx(const char *groupId) {
    return simpleRequest("tavrixMuteGroupRx", groupId, &Engine::muteGroupRx);
}

TAVRIX_API int32_t tavrixUnmuteGroupRx(const char *groupId) {
    return simpleRequest("tavrixUnmuteGroupRx", groupId, &Engine::unmuteGroupRx);
}

TAVRIX_API int32_t tavrixMuteGroupTx(const char *groupId) {
    return simpleRequest("tavrixMuteGroupTx", groupId, &Engine::muteGroupTx);
}

TAVRIX_API int32_t tavrixUnmuteGroupTx(const char *groupId) {
    return simpleRequest("tavrixUnmuteGroupTx", groupId, &Engine::unmuteGroupTx);
}

TAVRIX_API int32_t tavrixSetGroupRxTag(const char *groupId, uint32_t tag) {
    return guarded("tavrixSetGroupRxTag", [&] {
        std::string id = copyText(groupId);
        // Only the low 16 bits are kept, so 65537 becomes 1. The narrowing comes before the debug
        // line, which therefore shows the number the Engine receives.
        const uint16_t tag16 = static_cast<uint16_t>(tag);
        debugLine("tavrixSetGroupRxTag(%s, %u)", id.c_str(), static_cast<unsigned>(tag16));
        return queue("tavrixSetGroupRxTag",
                     [id = std::move(id), tag16](Engine &engine) { engine.setGroupRxTag(id.c_str(), tag16); });
    });
}

TAVRIX_API int32_t tavrixSetGroupRxVolume(const char *groupId, int32_t left, int32_t right) {
    return guarded("tavrixSetGroupRxVolume", [&] {
        std::string id = copyText(groupId);
        debugLine("tavrixSetGroupRxVolume(%s, %d, %d)", id.c_str(), left, right);
        // Left and right are passed on without clamping, negative values included, so limits have
        // to be applied by the Engine's side.
        return queue("tavrixSetGroupRxVolume", [id = std::move(id), left, right](Engine &engine) {
            engine.setGroupRxVolume(id.c_str(), left, right);
        });
    });
}

TAVRIX_API int32_t tavrixSetGroupRules(const char *groupId, const char *rulesJson) {
    return guarded("tavrixSetGroupRules", [&] {
        std::string id = copyText(groupId);
        std::string json = copyText(rulesJson);
        debugLine("tavrixSetGroupRules(%s, %s)", id.c_str(), json.c_str());
        frame().noteTooDeepJson("tavrixSetGroupRules", "rulesJson", json.c_str());
        // The rules are not parsed before queuing, unlike the parameters in
        // tavrixBeginGroupTxAdvanced. A malformed text can thus still return 0 here.
        return queue("tavrixSetGroupRules", [id = std::move(id), json = std::move(json)](Engine &engine) {
            engine.setGroupRules(id.c_str(), json.c_str());
        });
    });
}

TAVRIX_API int32_t tavrixReconfigureGroup(const char *groupId, const char *groupConfigurationJson) {
    return guarded("tavrixReconfigureGroup", [&] {
        std::string id = copyText(groupId);
        // Configuration texts carry secrets: never logged here.
        std::string json = copyText(groupConfigurationJson);
        debugLine("tavrixReconfigureGroup()");
        frame().noteTooDeepJson("tavrixReconfigureGroup", "groupConfigurationJson", json.c_str());
        return queue("tavrixReconfigureGroup", [id = std::move(id), json = std::move(json)](Engine &engine) {
            engine.reconfigureGroup(id.c_str(), json.c_str());
        });
    });
}

TAVRIX_API int32_t tavrixBeginGroupPcmPowerTracking(const char *groupId) {
    return simpleRequest("tavrixBeginGroupPcmPowerTracking", groupId, &Engine::beginGroupPcmPowerTracking);
}

TAVRIX_API int32_t tavrixEndGroupPcmPowerTracking(const char *groupId) {
    return simpleRequest("tavrixEndGroupPcmPowerTracking", groupId, &Engine::endGroupPcmPowerTracking);
}

// The report itself does not come back through this call; 0 means that the request for it was
// queued.
TAVRIX_API int32_t tavrixQueryGroupStats(const char *groupId) {
    return simpleRequest("tavrixQueryGroupStats", groupId, &Engine::requestGroupStatsReport);
}

TAVRIX_API int32_t tavrixQueryGroupHealth(const char *groupId) {
    return simpleRequest("tavrixQueryGroupHealth", groupId, &Engine::requestGroupHealthReport);
}

// Answers on the caller's thread and fills the host's array before it returns, so it uses neither
// queue() nor a copy. The array must hold at least count entries and stay valid for the whole
// call.
TAVRIX_API int32_t tavrixReadGroupTraffic(TavrixGroupTraffic *entries, uint32_t count) {
    return guarded("tavrixReadGroupTraffic", [&]() -> int32_t {
        if (entries == nullptr && count > 0) return -1;
        // Standing before the thread check, this answers an empty read with 0 on any thread, even
        // with a null array, because nothing has to be waited for.
        if (count == 0) return 0;
        LibraryFrame &f = frame();
        // The read waits for the engine's queue, which must not wait for itself.
        if (f.refuseWaitOnQueueThread("tavrixReadGroupTraffic", LibraryFrame::kEngineQueues)) return -1;
        Engine *engine = f.engine.load();
        // A missing engine and a read that the engine refuses give the same -1; the host cannot
        // tell them apart by the code.
        if (engine == nullptr || !engine->readGroupTraffic(entries, count)) return -1;
        return 0;
    });
}

TAVRIX_API int32_t tavrixQueryGroupTimeline(const char *groupId, const char *timelineQueryJson) {
    return guarded("tavrixQueryGroupTimeline", [&] {
        std::string id = copyText(groupId);
        std::string json = copyText(timelineQueryJson);
        debugLine("tavrixQueryGroupTimeline(%s, %s)", id.c_str(), json.c_str());
        frame().noteTooDeepJson("tavrixQueryGroupTimeline", "timelineQueryJson", json.c_str());
        return queue("tavrixQueryGroupTimeline", [id = std::move(id), json = std::move(json)](Engine &engine) {
            engine.requestGroupTimelineReport(id.c_str(), json.c_str());
        });
    });
}

// The argument name passed beside the JSON serves only the depth note, so that it names the
// parameter the host knows. The three send exports differ in that name, the export name and the
// Engine method.
TAVRIX_API int32_t tavrixSendGroupBlob(const char *groupId, const uint8_t *bytes, uint64_t size,
                                       const char *blobInfoJson) {
    return sendRequest("tavrixSendGroupBlob", groupId, bytes, size, "blobInfoJson", blobInfoJson,
                       &Engine::sendGroupBlob);
}

TAVRIX_API int32_t tavrixSendGroupRaw(const char *groupId, const uint8_t *bytes, uint64_t size,
                                      const char *rawInfoJson) {
    return sendRequest("tavrixSendGroupRaw", groupId, bytes, size, "rawInfoJson", rawInfoJson,
                       &Engine::sendGroupRaw);
}

TAVRIX_API int32_t tavrixSendGroupRtp(const char *groupId, const uint8_t *bytes, uint64_t size,
                                      const char *rtpHeaderJson) {
    return sendRequest("tavrixSendGroupRtp", groupId, bytes, size, "rtpHeaderJson", rtpHeaderJson,
                       &Engine::sendGroupRtp);
}

TAVRIX_API int32_t tavrixRegisterGroupRtpHandler(const char *groupId, uint32_t payloadId) {
    return guarded("tavrixRegisterGroupRtpHandler", [&] {
        std::string id = copyText(groupId);
        // Cut to 16 bits like the receive tag: 65632 registers as 96.
        const uint16_t payload16 = static_cast<uint16_t>(payloadId);
        debugLine("tavrixRegisterGroupRtpHandler(%s, %u)", id.c_str(), static_cast<unsigned>(payload16));
        return queue("tavrixRegisterGroupRtpHandler", [id = std::move(id), payload16](Engine &engine) {
            engine.registerGroupRtpHandler(id.c_str(), payload16);
        });
    });
}

TAVRIX_API int32_t tavrixUnregisterGroupRtpHandler(const char *groupId, uint32_t payloadId) {
    return guarded("tavrixUnregisterGroupRtpHandler", [&] {
        std::string id = copyText(groupId);
        // The same narrowing as at registration, so a number that registered a handler also names
        // it here: 65632 again becomes 96.
        const uint16_t payload16 = static_cast<uint16_t>(payloadId);
        debugLine("tavrixUnregisterGroupRtpHandler(%s, %u)", id.c_str(), static_cast<unsigned>(payload16));
        return queue("tavrixUnregisterGroupRtpHandler", [id = std::move(id), payload16](Engine &engine) {
            engine.unregisterGroupRtpHandler(id.c_str(), payload16);
        });
    });
}

TAVRIX_API int32_t tavrixAddGroupTimelineEvent(const char *groupId, const char *timelineEventJson,
                                               const uint8_t *bytes, uint64_t size) {
    return timelineEventRequest("tavrixAddGroupTimelineEvent", groupId, timelineEventJson, bytes, size,
                                &Engine::addGroupTimelineEvent);
}

// Adding and updating share one path, so the attachment rules and the -4 refusal are the same for
// both; only the Engine method differs.
TAVRIX_API int32_t tavrixUpdateGroupTimelineEvent(const char *groupId, const char *timelineEventJson,
                                                  const uint8_t *bytes, uint64_t size) {
    return timelineEventRequest("tavrixUpdateGroupTimelineEvent", groupId, timelineEventJson, bytes, size,
                                &Engine::updateGroupTimelineEvent);
}

// The event id is a plain text, so neither the depth note nor the storable-text check applies. A
// null id reaches the Engine as an empty one.
TAVRIX_API int32_t tavrixDeleteGroupTimelineEvent(const char *groupId, const char *eventId) {
    return guarded("tavrixDeleteGroupTimelineEvent", [&] {
        std::string id = copyText(groupId);
        std::string event = copyText(eventId);
        debugLine("tavrixDeleteGroupTimelineEvent()");
        return queue("tavrixDeleteGroupTimelineEvent", [id = std::move(id), event = std::move(event)](Engine &engine) {
            engine.deleteGroupTimelineEvent(id.c_str(), event.c_str());
        });
    });
}

}  // extern "C"
