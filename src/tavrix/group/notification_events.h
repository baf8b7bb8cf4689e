/*
 * Generates notification declarations and calls from X-macro lists: a user passes the name of a
 * three-argument macro, and a list expands it once per notification with the operation name, the
 * slot and the kind. The kind is pasted onto TAVRIX_PARAMS_ or TAVRIX_ARGS_ to give the parameters
 * of a declaration or the matching arguments of a call. For example, the entry onBridgeDeleted,
 * 57, IdExtra becomes virtual void onBridgeDeleted(const char *id, const char *extra) = 0 through
 * the pure declaration macro, which ignores the slot. A new notification needs one entry with an
 * unused slot; a new kind needs both a PARAMS and an ARGS macro.
 */
#pragma once

// The one table of the engine's notifications. Each list names the
// operations of one notification interface in that interface's order, with
// the callback record member (same name) and its slot, and the argument kind.
// The interfaces, the adapters and the delivery to the host all expand it.
//
// Argument kinds (parameter lists below):
//   Json            one JSON text, may be null
//   IdExtra         id, extra (may be null)
//   IdExtraShown    as IdExtra; the adapter's debug line also shows extra
//   IdJsonExtra     id, JSON, extra
//   IdCountExtra    id, 64-bit count, extra
//   IdRoundtrip     id, round-trip ms, quality rating (32-bit each), extra
//   IdLevels        id, left and right level (32-bit each), extra
//   IdJsonBytes     id, JSON, payload bytes and size, extra
//   IdBytes         id, payload bytes and size, extra

#include <cstdint>

// Nothing separates the entries, so the macro passed as X brings its own terminator, as the
// declaration macros do with their semicolon. A // comment inside a list would swallow the entries
// after it, because continued lines are joined before comments are removed. Slots are unique
// across the four lists together, so check the other three before giving a new entry a number.
#define TAVRIX_ENGINE_NOTIFICATIONS(X)                                                                                 \
    X(onEngineStarted, 0, Json)                                                                                        \
    X(onEngineStopped, 1, Json)                                                                                        \
    X(onEngineAudioDevicesRefreshed, 62, Json)                                                                         \
    X(onEngineGroupByGroupPcmPowerLevels, 68, Json)                                                                    \
    X(onEngineAudioDeviceEvent, 69, Json)

// These slots fall between 54 and 58 of the group list, so the group numbering cannot simply be
// continued through them.
#define TAVRIX_BRIDGE_NOTIFICATIONS(X)                                                                                 \
    X(onBridgeCreated, 55, IdExtra)                                                                                    \
    X(onBridgeCreateFailed, 56, IdExtra)                                                                               \
    X(onBridgeDeleted, 57, IdExtra)

// List order and slot order differ: connecting has slot 3 and stands before pausing with slot 2.
// Take the slot from the entry, never from its position. Sorting the entries by slot would reorder
// the virtual functions declared from them, and code built against the old order would no longer
// match.
#define TAVRIX_ZUVANPOINT_NOTIFICATIONS(X)                                                                             \
    X(onZpLeafConnecting, 3, IdExtra)                                                                                  \
    X(onZpLeafPausingConnectionAttempt, 2, IdExtra)                                                                    \
    X(onZpLeafConnected, 4, IdExtra)                                                                                   \
    X(onZpLeafDisconnected, 5, IdExtra)                                                                                \
    X(onZpLeafRoundtripReport, 6, IdRoundtrip)

// The slots run in blocks out of sequence: 15 is followed by 25 to 29, then 20 to 24, 30, 31 and
// 16 to 19. No list uses 35 to 37 or 65 to 67, so the four lists hold 64 entries but reach slot
// 69: a table indexed by slot needs 70 places, not 64.
#define TAVRIX_GROUP_NOTIFICATIONS(X)                                                                                  \
    X(onGroupCreated, 7, IdExtra)                                                                                      \
    X(onGroupCreateFailed, 8, IdExtra)                                                                                 \
    X(onGroupDeleted, 9, IdExtra)                                                                                      \
    X(onGroupConnected, 10, IdExtraShown)                                                                              \
    X(onGroupConnectFailed, 11, IdExtraShown)                                                                          \
    X(onGroupDisconnected, 12, IdExtraShown)                                                                           \
    X(onGroupJoined, 13, IdExtra)                                                                                      \
    X(onGroupJoinFailed, 14, IdExtra)                                                                                  \
    X(onGroupLeft, 15, IdExtra)                                                                                        \
    X(onGroupTxStarted, 25, IdExtra)                                                                                   \
    X(onGroupTxEnded, 26, IdExtra)                                                                                     \
    X(onGroupTxFailed, 27, IdExtra)                                                                                    \
    X(onGroupTxUsurpedByPriority, 28, IdExtra)                                                                         \
    X(onGroupMaxTxTimeExceeded, 29, IdExtra)                                                                           \
    X(onGroupRxStarted, 20, IdExtra)                                                                                   \
    X(onGroupRxEnded, 21, IdExtra)                                                                                     \
    X(onGroupRxSpeakersChanged, 22, IdJsonExtra)                                                                       \
    X(onGroupRxMuted, 23, IdExtra)                                                                                     \
    X(onGroupRxUnmuted, 24, IdExtra)                                                                                   \
    X(onGroupTxMuted, 30, IdExtra)                                                                                     \
    X(onGroupTxUnmuted, 31, IdExtra)                                                                                   \
    X(onGroupMembershipCountChanged, 16, IdCountExtra)                                                                 \
    X(onGroupNodeDiscovered, 17, IdJsonExtra)                                                                          \
    X(onGroupNodeRediscovered, 18, IdJsonExtra)                                                                        \
    X(onGroupNodeUndiscovered, 19, IdJsonExtra)                                                                        \
    X(onGroupAssetDiscovered, 32, IdJsonExtra)                                                                         \
    X(onGroupAssetRediscovered, 33, IdJsonExtra)                                                                       \
    X(onGroupAssetUndiscovered, 34, IdJsonExtra)                                                                       \
    X(onGroupBlobSent, 38, IdExtra)                                                                                    \
    X(onGroupBlobSendFailed, 39, IdExtra)                                                                              \
    X(onGroupBlobReceived, 40, IdJsonBytes)                                                                            \
    X(onGroupRtpSent, 41, IdExtra)                                                                                     \
    X(onGroupRtpSendFailed, 42, IdExtra)                                                                               \
    X(onGroupRtpReceived, 43, IdJsonBytes)                                                                             \
    X(onGroupRawSent, 44, IdExtra)                                                                                     \
    X(onGroupRawSendFailed, 45, IdExtra)                                                                               \
    X(onGroupRawReceived, 46, IdBytes)                                                                                 \
    X(onGroupTimelineEventStarted, 47, IdJsonExtra)                                                                    \
    X(onGroupTimelineEventUpdated, 48, IdJsonExtra)                                                                    \
    X(onGroupTimelineEventEnded, 49, IdJsonExtra)                                                                      \
    X(onGroupTimelineReport, 50, IdJsonExtra)                                                                          \
    X(onGroupTimelineReportFailed, 51, IdExtra)                                                                        \
    X(onGroupTimelineGroomed, 52, IdJsonExtra)                                                                         \
    X(onGroupHealthReport, 53, IdJsonExtra)                                                                            \
    X(onGroupHealthReportFailed, 54, IdExtra)                                                                          \
    X(onGroupStatsReport, 58, IdJsonExtra)                                                                             \
    X(onGroupStatsReportFailed, 59, IdExtra)                                                                           \
    X(onGroupRxVolumeChanged, 60, IdLevels)                                                                            \
    X(onGroupRxDtmf, 61, IdJsonExtra)                                                                                  \
    X(onGroupReconfigured, 63, IdExtra)                                                                                \
    X(onGroupReconfigurationFailed, 64, IdExtra)

// Every notification of every interface, for code that handles them all.
#define TAVRIX_ALL_NOTIFICATIONS(X)                                                                                    \
    TAVRIX_ENGINE_NOTIFICATIONS(X)                                                                                     \
    TAVRIX_BRIDGE_NOTIFICATIONS(X)                                                                                     \
    TAVRIX_ZUVANPOINT_NOTIFICATIONS(X)                                                                                 \
    TAVRIX_GROUP_NOTIFICATIONS(X)

// Parameter lists of the interface operations, by kind.
#define TAVRIX_PARAMS_Json const char *json
// The parameter names matter as much as the types, since the ARGS macro of the same kind refers to
// them; rename in both places or forwarding stops compiling.
#define TAVRIX_PARAMS_IdExtra const char *id, const char *extra
// Same parameters as IdExtra, so moving an entry between the two kinds keeps its signature and
// existing overrides still match. The separate name lets a macro that pastes the kind treat these
// entries differently.
#define TAVRIX_PARAMS_IdExtraShown const char *id, const char *extra
// All three have the same type, so the compiler accepts json and extra swapped.
#define TAVRIX_PARAMS_IdJsonExtra const char *id, const char *json, const char *extra
// The count is 64 bits wide on every platform; a printf format needs a matching specifier such as
// PRIu64, not %d.
#define TAVRIX_PARAMS_IdCountExtra const char *id, uint64_t count, const char *extra
// The types equal those of IdLevels, so declaring an entry with the wrong one of these two kinds
// still compiles.
#define TAVRIX_PARAMS_IdRoundtrip const char *id, int32_t rtMs, int32_t rating, const char *extra
// Left comes before right, and a swap goes unnoticed because both are int32_t.
#define TAVRIX_PARAMS_IdLevels const char *id, int32_t leftLevel, int32_t rightLevel, const char *extra
// The payload's length comes from size, not from a terminating zero as with the texts. Where
// size_t is 32 bits, passing size on narrows it.
#define TAVRIX_PARAMS_IdJsonBytes const char *id, const char *json, const uint8_t *bytes, uint64_t size, const char *extra
// For payloads delivered without a JSON description; otherwise the same order as IdJsonBytes.
#define TAVRIX_PARAMS_IdBytes const char *id, const uint8_t *bytes, uint64_t size, const char *extra

// The same parameters as an argument list.
#define TAVRIX_ARGS_Json json
// Expands to bare names, so it works only where id and extra are in scope, as in a function whose
// parameters come from the PARAMS macro of the same kind.
#define TAVRIX_ARGS_IdExtra id, extra
// Needed although it equals IdExtra: pasting looks for exactly this name, and without it the call
// would contain an undeclared identifier.
#define TAVRIX_ARGS_IdExtraShown id, extra
// Handed to another function-like macro, this counts as one argument at first, but a macro nested
// inside that one sees three after expansion.
#define TAVRIX_ARGS_IdJsonExtra id, json, extra
// Capturing these names for later use copies the count, but only the pointers of id and extra, not
// their text.
#define TAVRIX_ARGS_IdCountExtra id, count, extra
// Unlike the types, the names differ from IdLevels, so forwarding with the wrong one of the two
// kinds fails to compile.
#define TAVRIX_ARGS_IdRoundtrip id, rtMs, rating, extra
// A call written callback(TAVRIX_ARGS_IdLevels) becomes callback(id, leftLevel, rightLevel,
// extra).
#define TAVRIX_ARGS_IdLevels id, leftLevel, rightLevel, extra
// Keeps size directly after bytes, as the parameter list does; both must travel together, since
// the pointer alone does not tell where the payload ends.
#define TAVRIX_ARGS_IdJsonBytes id, json, bytes, size, extra
// Here bytes is the second argument, not the third as in IdJsonBytes, so code handling both kinds
// cannot rely on a fixed position.
#define TAVRIX_ARGS_IdBytes id, bytes, size, extra

// Declares the operations of one interface list as pure virtual functions.
#define TAVRIX_DECLARE_PURE_NOTIFICATION(name, slot, kind) virtual void name(TAVRIX_PARAMS_##kind) = 0;
// Declares them as overrides, for implementations.
#define TAVRIX_DECLARE_NOTIFICATION_OVERRIDE(name, slot, kind) void name(TAVRIX_PARAMS_##kind) override;
