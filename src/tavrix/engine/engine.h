#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/audio_device_descriptor.h"
#include "config/engine_policy.h"
#include "config/identity.h"
#include "config/network_device_descriptor.h"
#include "foundation/process_monitor.h"
#include "foundation/reference_counted_object.h"
#include "foundation/task_executor.h"
#include "foundation/timer_manager.h"
#include "tavrix/audio/i_audio_recording_notifications.h"
#include "tavrix/audio/i_high_res_timer_notification.h"
#include "tavrix/codecs/i_engine_audio_format.h"
#include "tavrix/codecs/rtp_packet.h"
#include "tavrix/engine/database_in_use_mark.h"
#include "tavrix/engine/engine_factories.h"
#include "discovery/i_discovery_listener.h"
#include "tavrix/engine/i_engine_notifications.h"
#include "tavrix/engine/paged_database_file.h"
#include "timelines/i_group_timeline_event_notifier.h"
#include "tavrix/group/group_housekeeping_list.h"
#include "tavrix/group/group_traffic.h"
#include "tavrix/group/i_group_engine.h"
#include "tavrix/group/i_group_notifications.h"
#include "relay/i_leaf_notifications.h"
#include "relay/leaf.h"
#include "media/blob_packet.h"
#include "media/buffer_pool.h"
#include "media/i_pooled_packet.h"
#include "media/threadsafe_object_pool.h"
#include "tavrix.h"

class AudioEntity;
class AudioInput;
class AudioOutput;
class Bridge;
class CertStore;
class FileMicrophone;
class IAudioCapturedNotification;
class Group;
class IMonotonicClock;
class IGroupNotifications;
class IBridgeNotifications;
class IZuvanpointNotifications;
class LoadableModule;
class RtpPayloadManager;
struct sqlite3;

namespace ConfigurationObjects {
class Group;
}

// The one object behind the C interface: owns the engine's queues
// ("engineMainQ", time-critical, "slowIo" and "timelineQuery"), its timer manager, its
// payload-type registry and its audio device registry, and applies the
// engine policy.
//
// Lifecycle: construct (both queues run) → performInitialization →
// setUserIdentity → setPolicy → start/stop any number of times →
// performCleanup → destroy. The library frame drives it from apiCallQ.
class Engine : public IGroupEngine,
               public ILeafNotifications,
               public IDiscoveryListener,
               public IGroupTimelineEventNotifier,
               public IEngineNotifications,
               public IAudioRecordingNotifications,
               public IHighResTimerNotification {
public:
    // Application audio device control function:
    // (device id, instance id, operation, 0) → result.
    using AudioDeviceControlFn = int32_t (*)(uint16_t deviceId, uint16_t instanceId, int32_t operation, intptr_t);

    explicit Engine(EngineFactories factories = {});
    ~Engine() override;
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    // Runs the task "performInitialization" on engineMainQ and waits. False
    // when one of the engine's queues has no thread.
    bool performInitialization();
    // Runs the task "performCleanup" on engineMainQ and waits, then stops both
    // queues. Afterwards only destruction is allowed.
    void performCleanup();

    // Borrowed; stored at once.
    void setCertStore(CertStore *store);
    // Each posts a task of its own name to engineMainQ that stores the
    // pointer; the result is the submission result.
    bool setEngineNotificationSubscriber(IEngineNotifications *subscriber);
    bool setGroupNotificationSubscriber(IGroupNotifications *subscriber);
    bool setBridgeNotificationSubscriber(IBridgeNotifications *subscriber);
    bool setZuvanpointNotificationSubscriber(IZuvanpointNotifications *subscriber);

    // Called on the caller's thread (apiCallQ), in this order, before start.
    void setInitializationText(const char *text);
    void setUserIdentity(const char *text);
    // false: unreadable policy or no identity certificate and key.
    bool setPolicy(const char *text);

    // Both block the caller until their tasks have run on engineMainQ. The
    // timeline store's long work runs on the caller's thread, between them,
    // where no watchdog waits for it: start opens the store (a rebuild of
    // its rows from every event file, a purge) between "start" and
    // "startServices". stop first posts "leaveAllGroups" and
    // "deleteAllGroups" and waits until that work is done, then ends the
    // store's queries and waits for every event write queued on slowIo
    // (however long they take) before its short task "stop". False, the
    // engine left stopped, when its timer thread cannot be had.
    bool start();
    void stop();
    // Post the tasks "leaveAllGroups" and "deleteAllGroups" to engineMainQ.
    // Each works through the groups in slices of bounded time, queueing the
    // rest behind whatever else waits, so that no single task holds the
    // queue past its watchdog; the two never overtake each other.
    void leaveAllGroups();
    void deleteAllGroups();
    // Blocks until the work of every leaveAllGroups and deleteAllGroups
    // posted so far has ended (or was dropped by a stopping queue).
    void waitForBulkGroupWork();
    // Called by the stop task when a running engine stopped; the library
    // frame plugs in its onEngineStopped delivery and run-state change.
    void setEngineStoppedHandler(std::function<void()> handler);
    // Logs the argument text of a configuration call (signature, record
    // class, text); the library frame plugs in its redacting logger.
    using ApiArgumentLogger = std::function<void(const char *signature, const char *className, const char *text)>;
    void setApiArgumentLogger(ApiArgumentLogger logger);
    // ---- group transmit path ----
    // Passes a call's argument text to the argument logger (groups log
    // their transmit parameters through it).
    void logApiArguments(const char *signature, const char *className, const char *text) const override {
        if (apiArgumentLogger_) apiArgumentLogger_(signature, className, text);
    }

    bool isRunning() const override { return running_.load(); }
    TaskExecutor &engineMainQ() override { return *engineMainQ_; }
    TaskExecutor &slowIo() { return *slowIo_; }

    // Read-only after setPolicy.
    const ConfigurationObjects::EnginePolicy &policy() const override { return policy_; }
    const ConfigurationObjects::Identity &identity() const override { return identity_; }
    const std::string &nodeId() const override { return identity_.nodeId; }
    const std::string &initializationText() const { return initializationText_; }
    RtpPayloadManager *payloadManager() { return payloadManager_.get(); }
    int32_t maxTxSecsLimit() const override { return maxTxSecsLimit_; }
    int32_t maxRxSecsLimit() const { return maxRxSecsLimit_; }
    // "lastHousekeepingMs" (or now) plus the housekeeping interval.
    uint64_t nextHousekeepingTime() const override;
    // Name and hardware id of the built-in output that plays nothing.
    static const char *const kNullOutputDeviceName;

    // IEngineAudioFormat
    int32_t engineRate() override;
    int32_t engineChannels() override;

    // Audio device registry; host threads.
    int32_t audioDeviceRegister(const char *descriptorJson, AudioDeviceControlFn controlFn);
    int32_t audioDeviceUnregister(uint16_t deviceId);
    // Waits for a task on engineMainQ.
    std::string getAudioDevicesJson();
    // runs on engineMainQ (or the policy caller before start)
    void buildAudioDeviceList(bool clearFirst);

    // One housekeeping pass; runs on engineMainQ.
    void performHousekeeping();

    // ---- engine database (engine_database.cc) ----
    // Asks for a "VACUUM;" at the next database check; any thread.
    void requestDatabaseCleanup() { cleanupNeeded_ = true; }
    bool isDatabaseCleanupNeeded() const { return cleanupNeeded_.load(); }
    // The path the policy chose: ":memory:" (each open then makes a new
    // shared in-memory database), the folder in which each open makes the
    // paged temporary file (PagedDatabaseFile), or a file.
    const std::string &databasePath() const { return databasePath_; }
    // The open connection or null; shared with the timeline store.
    sqlite3 *database() const { return database_; }
    // Called with each connection the engine opens, before it reads or
    // writes anything, so that a test can make the database refuse writes or
    // wait less for a lock; null: none. Process-wide.
    using DatabaseOpenedHook = void (*)(sqlite3 *connection);
    static void setDatabaseOpenedHookForTesting(DatabaseOpenedHook hook);

    // ---- core timers (engine_core_timers.cc) ----
    // One HighResolutionTimer per distinct period; each tick runs the
    // period's registrants in one task on engineMainQ. False, nothing
    // registered, while the engine is not running or when the period's timer
    // cannot get a thread (logged).
    bool registerForHighResolutionTimer(IHighResTimerNotification *registrant, uint64_t periodNanos) override;
    void unregisterFromHighResolutionTimer(IHighResTimerNotification *registrant, uint64_t periodNanos) override;
    void setHighResolutionTimerIdle(IHighResTimerNotification *registrant, uint64_t periodNanos, bool idle) override;
    // Stops the period's timer thread; its record and registrants stay.
    void stopCoreTimer(uint64_t periodNanos);
    // The engine's stop: stops and discards every core timer, dropping the
    // references the timers held on their registrants.
    void discardAllCoreTimers();
    // The body of the tick task "notifyHighResTimerRegistrants": calls the
    // period's registrants, Begin, Tick, End, across all of them.
    // runs on engineMainQ
    void runCoreTimerTick(uint64_t periodNanos);
    // Ticks that ran after their period's next tick was due (each made up
    // later), and ticks dropped because their period fell too far behind.
    uint64_t coreTimerTicksLate() const { return coreTimerTicksLate_.load(); }
    uint64_t coreTimerTicksDropped() const { return coreTimerTicksDropped_.load(); }
    // IGroupEngine; any thread.
    uint64_t coreTimerTicksBehind(uint64_t periodNanos) override;
    // The engine's own registrant: each tick it receives reports the PCM
    // power levels (registered for 100 ms while a group tracks its power).
    IHighResTimerNotification *pcmPowerTimerFace() { return this; }
    // IHighResTimerNotification: only the tick acts.
    void onTimerTickBegin(uint64_t, uint64_t) final {}
    void onTimerTick(uint64_t, uint64_t) override { reportGroupPcmPowerLevels(); }
    void onTimerTickEnd(uint64_t, uint64_t) final {}
    void timerAddRef() override {}
    void timerRelease() override {}
    bool hasTickBoundaries() const override { return false; }
    // Raises onEngineGroupByGroupPcmPowerLevels with a compact JSON array of
    // {"id","in","out"}, one per group tracking its PCM power.
    // runs on engineMainQ
    void reportGroupPcmPowerLevels();

    // ---- packets and inbound RTP processor admission (engine_packet_allocator.cc) ----
    // IPooledPacket::IAllocator
    IPooledPacket *allocatePacket(int32_t kind) override;
    bool canCreateRtpProcessor();

    // ---- presence, discovery adverts and platform notices (engine_presence.cc) ----
    // Each copies its texts (null: empty) and posts a task of its own name to
    // engineMainQ; the work is done there.
    // Hands the descriptor to every presence group, or only to the one with
    // this id when it is not empty. Always true.
    bool updatePresenceDescriptor(const char *groupId, const char *descriptorJson, bool sendNow);
    void advertiseGroup(const char *groupId, int32_t groupType, const char *rxAddress, int32_t rxPort,
                        const char *txAddress, int32_t txPort) override;
    void unadvertiseGroup(const char *groupId) override;
    // A JSON array of platform change names.
    void platformNotifyChanges(const char *changesJson);
    void platformServiceDiscovered(const char *serviceId, const char *serviceJson);
    void platformServiceRediscovered(const char *serviceId, const char *serviceJson);
    void platformServiceUndiscovered(const char *serviceId);
    void onNotifyGroupInboundRtpProcessorDrained(const char *groupId, uint32_t ssrc) override;
    // Blocks until engineMainQ has stored it; null stores the all-zero
    // identifier text.
    void setMissionId(const char *missionId);
    // engineMainQ only.
    const std::string &missionId() const { return missionId_; }
    // Rebuilds the audio device list and raises onEngineAudioDevicesRefreshed
    // with the registry JSON. false when the task could not be queued.
    bool refreshAudioDevices();
    // The rest run on the caller's thread.
    void enableWatchdog(bool on);
    // A pooled copy of the bytes (samples), or null when the pool refuses.
    ReferencedBuffer *allocateInboundPacketBuffer(const uint8_t *bytes, size_t length) override;
    ReferencedBuffer *allocateInputAudioBuffer(const int16_t *samples, size_t sampleCount) override;
    RtpPayloadManager *getRtpPayloadManager() override { return payloadManager_.get(); }
    void countRtpProcessorAllowed() override;
    void countRtpProcessorDenied() override;
    // ---- g3recv: groups' inbound processor expiry timers ----
    TimerManager &timerManager() override { return timerManager_; }
    // ---- end g3recv ----
    // The calling thread's decode scratch area (RtpPacket::kDecodeScratchSamples
    // samples), made on first use and freed when the thread ends. Each
    // decoding thread has its own, so decodes on different threads never
    // write into each other's samples.
    static int16_t *decodeScratchForThisThread() { return RtpPacket::decodeScratchForThisThread(); }
    ThreadsafeObjectPool<RtpPacket> &rtpPacketPool() override { return rtpPacketPool_; }
    ThreadsafeObjectPool<BlobPacket> &blobPacketPool() { return blobPacketPool_; }
    BufferPool &inboundPacketBufferPool() { return inboundPacketBufferPool_; }
    BufferPool &inputAudioBufferPool() { return inputAudioBufferPool_; }

    // ---- external codec modules (engine_codec_modules.cc) ----
    // Loads the policy's "externalCodecs" in order; stops at the first
    // failure (earlier modules stay). true when every module loaded.
    bool loadExternalCodecModules();
    // Calls each loaded module's shutdown entry once and frees them.
    void unloadExternalCodecModules();

    // ---- missions (engine_missions.cc) ----
    // Runs on apiCallQ. Signs with the element of the store file (or the
    // engine's identity when storeFile is empty); "" without an identity.
    std::string generateMission(const std::string &passphrase, int32_t count, const std::string &relayHost,
                                const std::string &missionName, const std::string &storeFile,
                                const std::string &storePassword, const std::string &certificateId);

    // ---- groups (engine_groups.cc) ----
    // Each copies its texts (null: empty), posts a task of its own name to
    // engineMainQ and returns; outcomes come back as events.
    void createGroup(const char *json);
    void deleteGroup(const char *id);
    void joinGroup(const char *id);
    void leaveGroup(const char *id);
    // The rest run on engineMainQ.
    Group *findGroup(const std::string &id) const;
    size_t groupCount() const { return groups_.size(); }
    // The bodies of "leaveAllGroups" and "deleteAllGroups" and the stop's
    // group deletion: leave every group, or delete every group as
    // "deleteGroup" does, in table order.
    void leaveAllGroupsNow();
    void deleteAllGroupsForStop();
    // One slice of the bulk work, queueing the next slice when some is left.
    void runBulkGroupWork();
    // Group::performHouseKeeping on every group that has housekeeping work
    // (a group with none has nothing for it to do).
    void housekeepGroups();
    const GroupHousekeepingList &housekeepingList() const { return housekeepingList_; }
    // Asks the group's presence refresh.
    void updatePresenceForGroup(const std::string &id) override;

    // ---- bridges (engine_bridges.cc) ----
    void createBridge(const char *json);
    void deleteBridge(const char *id);
    // The rest run on engineMainQ. Recomputes every group's peers: all
    // groups connected to it through any chain of bridges.
    void rebuildBridging();
    // The same for the groups connected, after a change, to any of these
    // (existing) groups; the others are not touched.
    void rebuildBridgingAround(const std::vector<std::string> &seedGroupIds);
    Bridge *findBridge(const std::string &id) const;
    size_t bridgeCount() const { return bridges_.size(); }
    // Deletes every bridge with onBridgeDeleted, in table order.
    void deleteAllBridgesForStop();

    // ---- shared relay links (engine_relay_links.cc); engineMainQ ----
    // Called by Group::join and Group::leave for each of the group's links.
    void retainLeaf(Leaf *leaf) override;
    void releaseLeaf(Leaf *leaf) override;
    // One housekeeping turn over the links: running links get their
    // housekeeping (and a round-trip request on a round-trip turn), links
    // idle past their deadline are stopped and kept.
    void housekeepRelayLinks(uint64_t nowMs, bool roundtripTurn);
    // The stop: waits 100 ms, stops and destroys every link, waits 100 ms.
    void stopSharedRelayLinksForStop();
    // true while a link whose start failed waits for its next attempt.
    bool relayLinkStartRetryPending(const Leaf *leaf) const { return relayLinkRetries_.count(leaf) != 0; }
    size_t relayLinkCount() const { return relayLinks_.size(); }
    // The idle deadline's clock; borrowed, set before start.
    void setRelayLinkClock(IMonotonicClock *clock);
    // The device identifier every relay link of the process presents.
    const std::string &relayDeviceId() const { return relayDeviceId_; }

    // ---- the Engine as listener (engine_listener.cc) ----
    // Every operation copies its arguments; a group event raised on
    // engineMainQ is handled at once, in the raising task, any other event
    // (and every asset event, which discovery raises) in a task of its own
    // name posted to engineMainQ. The handling applies the rules and passes
    // the event on.
    TAVRIX_GROUP_NOTIFICATIONS(TAVRIX_DECLARE_NOTIFICATION_OVERRIDE)
    // ILeafNotifications
    void onLeafConnecting(Leaf *leaf, void *context, const char *json) override;
    void onLeafPausingConnectionAttempt(Leaf *leaf, void *context, const char *json) override;
    void onLeafConnected(Leaf *leaf, void *context, const char *json) override;
    void onLeafDisconnected(Leaf *leaf, void *context, const char *json) override;
    void onLeafRoundtripReport(Leaf *leaf, void *context, const char *json) override;
    // IDiscoveryListener
    void onGroupAssetDiscovered(const char *id, const char *json) override;
    void onGroupAssetRediscovered(const char *id, const char *json) override;
    void onGroupAssetUndiscovered(const char *id, const char *json) override;
    void onGroupDiscovered(const char *id, const char *advert) override;
    void onGroupRediscovered(const char *id, const char *advert) override;
    void onGroupUndiscovered(const char *id, const char *advert) override;
    void onForwardVennorilQueryToActiveDiscoveryManager(const char *json) override;
    void onForwardTrelliswareQueryToActiveDiscoveryManager(const char *json1, const char *json2) override;
    // IGroupTimelineEventNotifier: the group operations of the same names.
    // IAudioRecordingNotifications: each posts a task of its own name; the
    // task passes the event to the recording subscriber, which nothing sets.
    void onAudioRecordingStarted(const char *id, const char *json) override;
    void onAudioRecordingFailed(const char *id, const char *json) override;
    void onAudioRecordingEnded(const char *id, const char *json) override;
    // IEngineNotifications, raised by the engine's own components (file
    // recordings, audio devices): started and stopped do nothing (the library
    // frame raises those); the others post a task of their own name that
    // passes the JSON to the engine subscriber.
    TAVRIX_ENGINE_NOTIFICATIONS(TAVRIX_DECLARE_NOTIFICATION_OVERRIDE)

    // ---- group transmission, reception, data and reports
    // (engine_group_controls.cc, engine_group_data.cc) ----
    // Each copies its arguments, posts a task of its own name to engineMainQ
    // and returns; the task calls the group, or for a missing group writes
    // "<operation>/group '<id>' not found" and raises the failure event where
    // the host waits for an outcome (transmit starts, reconfiguration,
    // reports). Requests made while engineMainQ refuses tasks are dropped.
    void beginGroupTx(const char *id, int32_t priority, uint32_t flags);
    void beginGroupTxAdvanced(const char *id, const char *advancedTxParamsJson, bool reBegin);
    // Also called by a group whose maximum transmit time ran out. Passes on
    // one onGroupTxEnded (status 2) when a transmit start was passed on.
    void endGroupTx(const char *id) override;
    Timeline *acquireGroupTimeline(const std::string &groupId, const std::string &groupName) override;
    uint64_t timelineAudioEventMaxBytes() const override;
    void muteGroupRx(const char *id);
    void unmuteGroupRx(const char *id);
    void muteGroupTx(const char *id);
    void unmuteGroupTx(const char *id);
    void setGroupRxTag(const char *id, uint16_t tag);
    void setGroupRxVolume(const char *id, int32_t left, int32_t right);
    void setGroupRules(const char *id, const char *rulesJson);
    void reconfigureGroup(const char *id, const char *groupConfigurationJson);
    // The first group to track makes the engine's one 100 ms registration
    // for the PCM power report; the last one to stop removes it. A
    // registration refused leaves the group untracked (an error line when
    // the timer had no thread).
    void beginGroupPcmPowerTracking(const char *id);
    void endGroupPcmPowerTracking(const char *id);
    // The byte array travels with the request: handed to the group (which
    // frees it) when the group exists, freed otherwise, also when the task is
    // dropped.
    void sendGroupBlob(const char *id, std::unique_ptr<uint8_t[]> bytes, size_t size, const char *blobInfoJson);
    void sendGroupRaw(const char *id, std::unique_ptr<uint8_t[]> bytes, size_t size, const char *json);
    void sendGroupRtp(const char *id, std::unique_ptr<uint8_t[]> bytes, size_t size, const char *rtpHeaderJson);
    void registerGroupRtpHandler(const char *id, uint16_t payloadId);
    void unregisterGroupRtpHandler(const char *id, uint16_t payloadId);
    void requestGroupStatsReport(const char *id);
    // Fills each entry's counters and handle from its group (found 0 and
    // handle 0 when there is none) in one engineMainQ task, and waits for
    // it; on engineMainQ itself it reads at once. false when the queue did
    // not run the read.
    bool readGroupTraffic(TavrixGroupTraffic *entries, size_t count);
    void requestGroupHealthReport(const char *id);
    void requestGroupTimelineReport(const char *id, const char *queryJson);
    // bytes may be null; the group copies what it keeps and the task frees
    // the array.
    void addGroupTimelineEvent(const char *id, const char *eventJson, std::unique_ptr<uint8_t[]> bytes, size_t size);
    void updateGroupTimelineEvent(const char *id, const char *eventJson, std::unique_ptr<uint8_t[]> bytes,
                                  size_t size);
    void deleteGroupTimelineEvent(const char *id, const char *eventId);
    // Whether any group of the table has an in or an out PCM power tracker.
    // runs on engineMainQ
    bool anyGroupTracksPcmPower() const;

    // ---- audio inputs and outputs ----
    // (engine_audio_io.cc) Devices are made through the factories' device
    // makers, one per device id, shared by their users and kept in the open
    // maps until the last user releases them. Everything but the two buffer
    // exchanges and the clock setter runs on engineMainQ.
    // An input with one more user, or null; device id 0 asks for the default
    // input.
    AudioInput *createAudioInput(int32_t deviceId) override;
    // A new, never shared input streaming the file the URI names ("file://"
    // optional), with one user; a negative repeat count plays endlessly. Null
    // when this build has no file input.
    FileMicrophone *createFileAudioInput(const char *uri, int32_t repeatCount) override;
    // An output with one more user, or null; device id 0 asks for the default
    // output.
    AudioOutput *createAudioOutput(int32_t deviceId) override;
    // One user less; the last one stops the device and takes it out of the
    // open map. Null is ignored.
    void releaseAudioInput(AudioInput *input) override;
    void releaseAudioOutput(AudioOutput *output) override;
    // true when the target is subscribed and the input runs; the first
    // target starts the input (or takes it off the delayed closure list).
    bool subscribeToAudioInput(AudioInput *input, IAudioCapturedNotification *target) override;
    // The last target leaving stops the input at once, or after
    // "internals"."delayedMicrophoneClosureSecs" (checked by housekeeping).
    void unsubscribeFromAudioInput(AudioInput *input, IAudioCapturedNotification *target) override;
    // Host threads. The samples an application output instance played into
    // the buffer; -5 when the instance is not open or is not an application
    // device; -1 for a null buffer with a count.
    int32_t audioDeviceReadBuffer(uint16_t deviceId, uint16_t instanceId, int16_t *buffer, uint64_t count);
    // Host threads. Queues a copy of the samples for the application input
    // instance (task "audioDeviceWriteBuffer"); 0, or -1 when no buffer was
    // available or the samples are null with a count.
    int32_t audioDeviceWriteBuffer(uint16_t deviceId, uint16_t instanceId, const int16_t *samples, uint64_t count);
    // The clock of the delayed microphone closure; borrowed, null restores the
    // steady clock. Set before start.
    void setMicrophoneClosureClock(IMonotonicClock *clock);
    // A device's key in the open maps: its key tag (file inputs) in bits
    // 32 to 63, its device id in 16 to 31, its instance id in 0 to 15.
    static uint64_t audioDeviceKey(AudioEntity &device);
    // The keys of the open maps, ascending.
    std::vector<uint64_t> openAudioInputKeys() const;
    std::vector<uint64_t> openAudioOutputKeys() const;

    // ---- file recordings (engine_file_recording.cc) ----
    // Called on apiCallQ; each runs its work as a task of its own name on
    // engineMainQ and waits for it, so the recordings table and the open
    // inputs have the one owner. Outcomes come back as recording events.
    // A request that cannot be read, or whose id is in use, is refused with
    // onAudioRecordingFailed.
    void beginFileRecording(const char *requestJson);
    // Stops the recording, releases its input and raises
    // onAudioRecordingEnded; an unknown id is ignored.
    void endFileRecording(const char *id);
    // The ids of the recordings in progress, ascending. runs on engineMainQ
    std::vector<std::string> fileRecordingIds() const;

    // Null when missing or after cleanup; owned by engineMainQ.
    IDiscoveryManager *discoveryManager() const { return discoveryManager_; }
    // Null unless running with timelines enabled; owned by engineMainQ.
    ITimelineManager *timelineManager() const { return timelineManager_.get(); }

private:
    // Names the housekeeping step in progress on the executor's operation
    // stack, so that a watchdog hang report says which step hangs. Does
    // nothing unless the library tracks operations.
    class ScopedOperation {
    public:
        ScopedOperation(TaskExecutor &executor, const char *name);
        ~ScopedOperation();
        ScopedOperation(const ScopedOperation &) = delete;
        ScopedOperation &operator=(const ScopedOperation &) = delete;

    private:
        TaskExecutor *executor_ = nullptr;
    };

    struct RegistryAudioDevice {
        ConfigurationObjects::AudioDeviceDescriptor descriptor;
        AudioDeviceControlFn controlFn = nullptr;
    };

    void internalInitialize();  // runs on engineMainQ
    void internalCleanup();     // runs on engineMainQ
    void internalStop();        // runs on engineMainQ
    void setupDiscovery();      // runs on engineMainQ
    void startTimelines();      // runs on engineMainQ
    void stopTimelineQueries();  // runs on engineMainQ
    // On the thread that starts or stops the engine, never on one of its
    // queues: the store's start-up work, and the end of its queries and
    // writes before the stop task.
    void openTimelineStore();
    void finishTimelineWork();
    static void housekeepingTimerCallback(uint64_t timerId, void *context);
    // runs on engineMainQ; false, nothing opened, when the timer thread
    // cannot be had
    bool startTask();
    void startServicesTask();   // runs on engineMainQ
    void applyPoolLimits();

    // ---- engine database (engine_database.cc); engineMainQ unless noted ----
    // The path chosen by "database" of the policy; called by setPolicy.
    std::string chooseDatabasePath() const;
    void openDatabase();
    // Judges where the fixed database file `name` leads (its folders, links
    // and the file itself): false, with the refusal logged, where it is not
    // to be opened; otherwise `name` becomes its real path, the mark beside
    // it is attached through the folder judged, and `unreached` says why the
    // file's folder was not reached, if it was not.
    bool judgeFixedDatabaseFile(std::string &name, std::string &unreached);
    bool createDatabaseSchema();
    // Decides databaseMaintenance_ from the policy, the database's mark and
    // the mark beside a fixed database file (inUseMark_), and
    // timelineRebuildDue_ from that mark.
    void checkDatabaseShutdownState();
    // Marks the database in use as the run begins: "shutdown_ok" = "0", and
    // the mark beside a fixed database file while a rebuild is due; what
    // cannot be written is due again (markDatabaseInUse). Judges whether the
    // database takes writes (databaseRefusesWrites_).
    void markDatabaseInUseAtStart();
    // Makes the mark beside a fixed database file, or leaves it due with its
    // line; under databaseMutex_.
    void makeInUseMark();
    // The maintenance flag to hand the timeline store about to take the
    // database: databaseMaintenance_, but false, with a line saying so,
    // where the database takes no writes and a rebuild would only fail.
    bool timelineStoreMaintenance();
    // A timeline store took the database with that maintenance flag: a
    // rebuild due is its own now, and a fixed file gets the mark beside it.
    void timelineStoreTookDatabase(bool maintenance);
    // Writes the orderly-shutdown mark and removes the mark beside the file,
    // unless timeline rows are missing (timelineRowsMissing_) or their due
    // rebuild never ran, and closes the database.
    void closeDatabase();
    // Closes the connection without the marker and removes the paged file.
    void releaseDatabase();
    // Posts "cleanDatabase" to slowIo when due and none is pending.
    void cleanDatabase();
    void runDatabaseCleanup();  // runs on slowIo
    // Posts "markDatabaseInUse" to slowIo while the start could not mark the
    // database in use (either mark), and none is pending; tells the timeline
    // store whether the next start is sure to rebuild its missing rows.
    void markDatabaseInUse();
    void runMarkDatabaseInUse();  // runs on slowIo
    bool isFixedFileDatabase() const;
    // Whether a stop with timeline rows missing leaves a mark the next start
    // reads: a database of memory or of a paged file (rebuilt at every
    // start), or a fixed file with either of its marks of a run in use
    // written. Any thread.
    bool missingRowsRecorded() const;

    // ---- status report (engine_status_report.cc) ----
    void buildStatusReport();  // runs on engineMainQ
    void produceStatusReportIfNeeded(const std::string &reportText);  // runs on slowIo

    // ---- audio steps of the stop and housekeeping (engine_audio_io.cc);
    // all run on engineMainQ ----
    void stopAllDelayedAudioInputs();
    void audioSystemShutdown();
    // The stop: ends every recording in progress (stopped, input released).
    void endAllFileRecordings();
    // The cleanup's notice of audio devices whose users never released them.
    void warnAboutOpenAudioDevices();
    void checkSpeakersForInactivity();
    void checkOnDelayedAudioInputs(uint64_t nowMs);
    bool applyDefaultIdentityCertificate();
    void logCertificate(const char *format, const std::string &text);
    // Under the device mutex. 0 when every id is in use.
    int32_t nextAudioDeviceId();
    void clearAudioDeviceRegistry();
    void mergeAudioDeviceRegistry(const std::vector<SystemAudioDeviceInfo> &inputs,
                                  const std::vector<SystemAudioDeviceInfo> &outputs);

    EngineFactories factories_;
    uint64_t sysFlags0_ = 0;
    CertStore *certStore_ = nullptr;
    ConfigurationObjects::EnginePolicy policy_;
    ConfigurationObjects::Identity identity_;
    uint8_t nodeIdBytes_[16] = {};
    std::atomic<bool> running_{false};
    std::string initializationText_;
    int32_t maxTxSecsLimit_ = 0;
    int32_t maxRxSecsLimit_ = 0;
    std::unique_ptr<RtpPayloadManager> payloadManager_;
    // Holds one reference while set.
    IDiscoveryManager *discoveryManager_ = nullptr;
    std::unique_ptr<ITimelineManager> timelineManager_;
    // Between the two start tasks: the manager configured by "start", whose
    // start-up work runs on the starting thread before "startServices"
    // takes it as timelineManager_.
    std::unique_ptr<ITimelineManager> startingTimelineManager_;
    // Set by finishTimelineWork once the manager's writes are done (its
    // stop ran), so that the stop task does not stop it again.
    bool timelineWorkFinished_ = false;
    // The engine database and its maintenance flag (rebuild timeline rows).
    // database_ is opened and closed on engineMainQ; databaseMutex_ keeps a
    // clean-up running on slowIo from using a connection being closed.
    sqlite3 *database_ = nullptr;
    std::mutex databaseMutex_;
    std::string databasePath_;
    // The paged database's file while this engine has it: removed at close.
    PagedDatabaseFile pagedFile_;
    bool databaseMaintenance_ = false;
    // The start could not write the mark of a database in use ("0"): an
    // unclean end would find the previous run's mark. Cleared once written,
    // and by the stop; under databaseMutex_ where a task of slowIo writes it.
    std::atomic<bool> databaseInUseMarkDue_{false};
    std::atomic<bool> markDatabaseInUsePending_{false};
    // The mark beside a fixed database file, and whether it is still to be
    // made (as databaseInUseMarkDue_). Under databaseMutex_ once the start
    // has opened the database.
    DatabaseInUseMark inUseMark_;
    std::atomic<bool> inUseFileDue_{false};
    // The start found the mark beside a fixed database file (an earlier run
    // may have missed rows) and no timeline store has taken the rebuild on
    // (timelines disabled, no store, or a database that takes no writes):
    // the rows stay as suspect as the start found them. engineMainQ.
    bool timelineRebuildDue_ = false;
    // The start's "0" was refused as the database is read-only (a read-only
    // file or folder, or a connection that writes nothing): a rebuild would
    // fail too. engineMainQ.
    bool databaseRefusesWrites_ = false;
    // Why the stopping timeline store lacks rows (its missingRowsReason), or
    // empty; taken by closeDatabase. engineMainQ.
    std::string timelineRowsMissing_;

    // Owned by engineMainQ.
    IEngineNotifications *engineSubscriber_ = nullptr;
    IGroupNotifications *groupSubscriber_ = nullptr;
    IBridgeNotifications *bridgeSubscriber_ = nullptr;
    IZuvanpointNotifications *zuvanpointSubscriber_ = nullptr;
    // Where recording events would go; no operation sets it.
    IAudioRecordingNotifications *recordingSubscriber_ = nullptr;

    std::function<void()> stoppedHandler_;
    ApiArgumentLogger apiArgumentLogger_;

    TimerManager timerManager_;
    std::atomic<bool> housekeepingEnabled_{false};
    uint64_t housekeepingTimerId_ = 0;
    std::atomic<uint64_t> lastHousekeepingMs_{0};
    uint64_t lastTaskQueueStatsMs_ = 0;
    uint64_t lastTimelineGroomMs_ = 0;
    uint64_t lastDiscoveryHousekeepingMs_ = 0;
    uint64_t lastRoundtripTestMs_ = 0;
    uint64_t lastDatabaseCheckMs_ = 0;
    // A "VACUUM;" is due; set by initialisation, start and the timeline store.
    std::atomic<bool> cleanupNeeded_{true};
    // A "cleanDatabase" task is queued or running: one at a time.
    std::atomic<bool> cleanDatabasePending_{false};
    // Monotonic ms at which the next status report is due; 0 after start.
    uint64_t nextStatusReportMs_ = 0;
    // Samples the system CPU load while the engine runs.
    Sys::ProcessMonitor processMonitor_;

    // Guards the audio registry and its id counter; recursive because
    // group creation resolves ids while holding it.
    std::recursive_mutex deviceMutex_;
    std::map<int16_t, std::shared_ptr<RegistryAudioDevice>> audioDevices_;
    int32_t audioIdCounter_ = 0;

    // ---- core timers (engine_core_timers.cc) ----
    struct CoreTimer;
    struct CoreTimerTicks;
    struct CoreTimerDeleter {
        void operator()(CoreTimer *timer) const;
    };
    struct GroupPcmPowerLevel {
        std::string id;
        double in = 0;
        double out = 0;
    };
    // The timer thread's callback: queues one tick task unless one is pending.
    static bool notifyHighResTimerRegistrants(void *coreTimer, uint64_t periodNanos);
    static void queueCoreTimerTick(const std::shared_ptr<CoreTimerTicks> &ticks);
    // The tick task: one tick of the period's work, then the next one queued
    // while the period is behind. runs on engineMainQ
    void runQueuedCoreTimerTick(CoreTimerTicks &ticks);
    // One tick of the period's record when it is still the one expected
    // (null: whichever record the period has).
    void runCoreTimerTick(uint64_t periodNanos, const CoreTimerTicks *expected);
    // Under the core-timer mutex: the period's record leaves the map, its
    // thread is told to end (not joined) and the record is kept until then.
    void retireCoreTimer(uint64_t periodNanos);
    // Under the core-timer mutex: frees retired records whose thread ended.
    void reapRetiredCoreTimers();
    // The body of registerForHighResolutionTimer, under coreTimerMutex_: false
    // when the timer could not start (the references to release are added).
    bool startCoreTimerFor(IHighResTimerNotification *registrant, uint64_t periodNanos,
                           std::vector<IHighResTimerNotification *> &released);
    // Under the core-timer mutex: releases the timer's reference at once
    // (appended to releaseNow, released after unlocking) or, during a tick
    // walk, when the walk ends.
    void dropTimerReference(IHighResTimerNotification *registrant, std::vector<IHighResTimerNotification *> &releaseNow);
    // Ends one tick walk; the last one releases the deferred references.
    void endCoreTimerWalk();
    // The groups tracking their PCM power, in group-table order. runs on engineMainQ
    std::vector<GroupPcmPowerLevel> collectGroupPcmPowerLevels();
    // Guards coreTimers_, the retired records and every record's registrant
    // list. Recursive: registrants may register from inside a registration.
    // Timer threads never take it (stopping a timer joins its thread under it).
    std::recursive_mutex coreTimerMutex_;
    std::unordered_map<uint64_t, std::unique_ptr<CoreTimer, CoreTimerDeleter>> coreTimers_;
    std::vector<std::unique_ptr<CoreTimer, CoreTimerDeleter>> retiredCoreTimers_;
    std::atomic<uint64_t> coreTimerTicksLate_{0};
    std::atomic<uint64_t> coreTimerTicksDropped_{0};
    // Tick walks under way, and the timer references dropped meanwhile: a
    // registrant removed during a walk stays alive until every walk ends.
    int32_t coreTimerWalks_ = 0;
    std::vector<IHighResTimerNotification *> deferredTimerReleases_;

    // Packet and buffer pools; sized at every start from "internals"."tuning".
    ThreadsafeObjectPool<RtpPacket> rtpPacketPool_;
    ThreadsafeObjectPool<BlobPacket> blobPacketPool_;

    // ---- presence and platform notices (engine_presence.cc); engineMainQ ----
    void updatePresenceDescriptorTask(const std::string &groupId, const std::string &descriptorJson, bool sendNow);
    void platformNotifyChangesTask(const std::string &changesJson);
    // Recapture of every open audio input, then every open output.
    void recaptureAudioDevices();
    // Hands one service notice to the discovery manager when there is one.
    void withDiscoveryManager(const char *name, std::function<void(IDiscoveryManager &)> call);
    BufferPool inboundPacketBufferPool_;
    BufferPool inputAudioBufferPool_;

public:
    // ---- application network devices, datagram connections (engine_network_devices.cc) ----
    // Host threads. The new id (1 to 32767), or -2 for an unreadable
    // descriptor or when every id is in use.
    int32_t networkDeviceRegister(const char *descriptorJson, NetworkDeviceControlFn controlFn);
    // Host threads. Always 0; an id not registered is ignored. Connections
    // built on the device keep their own id and control function.
    int32_t networkDeviceUnregister(uint16_t deviceId);
    // The control-function calls of an application transport, made on its
    // threads; each gives the function's result (-1 without a function).
    static int32_t appNetworkDeviceStart(uint16_t deviceId, const char *text, NetworkDeviceControlFn controlFn);
    static int32_t appNetworkDeviceStop(uint16_t deviceId, const char *text, NetworkDeviceControlFn controlFn);
    static int32_t appNetworkDeviceWrite(uint16_t deviceId, const uint8_t *bytes, int32_t length, int32_t value,
                                         const char *text, NetworkDeviceControlFn controlFn);
    static int32_t appNetworkDeviceRead(uint16_t deviceId, uint8_t *buffer, int32_t capacity, int32_t waitMs,
                                        const char *text, NetworkDeviceControlFn controlFn);
    // runs on engineMainQ. Without a device name a UDP socket connection;
    // otherwise an application transport over the registered device of that
    // name (ASCII case ignored, the lowest id first). Null when no such
    // device is registered or the maker is missing. Release it below.
    IDatagramSocketConnection *createDatagramSocketConnection(const char *networkDeviceName,
                                                              const char *connectionName, int32_t flags,
                                                              IPacketReceiver *receiver, uint64_t contextTag) override;
    // runs on engineMainQ. Stops and deletes it through the release maker;
    // null allowed.
    void releaseDatagramSocketConnection(IDatagramSocketConnection *connection) override;

private:
    struct RegistryNetworkDevice {
        ConfigurationObjects::NetworkDeviceDescriptor descriptor;
        NetworkDeviceControlFn controlFn = nullptr;
    };
    // Under the device mutex. 0 when every id is in use.
    int32_t nextNetworkDeviceId();
    // Under the device mutex, like the audio registry.
    std::map<int16_t, std::shared_ptr<RegistryNetworkDevice>> networkDevices_;
    int32_t networkIdCounter_ = 0;

    // Loaded external codec modules, in load order; engineMainQ.
    std::vector<std::unique_ptr<LoadableModule>> codecModules_;

    // ---- audio inputs and outputs ----
    // Keeps one reference on a device while it is held.
    class HeldAudioDevice {
    public:
        HeldAudioDevice(AudioEntity *device, ReferenceCountedObject *reference);
        HeldAudioDevice(HeldAudioDevice &&other) noexcept;
        HeldAudioDevice &operator=(HeldAudioDevice &&other) noexcept;
        HeldAudioDevice(const HeldAudioDevice &) = delete;
        HeldAudioDevice &operator=(const HeldAudioDevice &) = delete;
        ~HeldAudioDevice();
        AudioEntity *device() const { return device_; }

    private:
        AudioEntity *device_ = nullptr;
        ReferenceCountedObject *reference_ = nullptr;
    };
    struct DelayedAudioInput {
        AudioInput *input;
        HeldAudioDevice held;
        uint64_t deadlineMs;
    };
    // Under the device mutex: the entry for a request (the requested id when
    // it has the direction, else the default), or null, with the lines of
    // the operation ("createAudioInput" or "createAudioOutput").
    std::shared_ptr<RegistryAudioDevice> chooseAudioDevice(int32_t deviceId, int32_t direction,
                                                          const char *operation);
    // Owner, ids, engine format, descriptor values, buffer defaults, denoiser.
    void configureAudioDevice(AudioEntity &device, int32_t deviceId, const RegistryAudioDevice *entry,
                              bool denoise);
    // Opens the device's raw PCM save file in the data directory's suffix,
    // named by the variable or else by the wall-clock time; path is set.
    // `refusal` says why it was not opened.
    bool openAudioSaveFile(AudioEntity &device, const char *suffix, const char *variable, std::string &path,
                           std::string &refusal);
    void audioDeviceWriteBufferTask(uint16_t deviceId, uint16_t instanceId, ReferencedBuffer *buffer);
    IMonotonicClock &microphoneClosureClock() const;
    // The open maps belong to engineMainQ, which alone changes them, under
    // openAudioDevicesMutex_ so that host threads can look outputs up.
    mutable std::mutex openAudioDevicesMutex_;
    std::map<uint64_t, HeldAudioDevice> openAudioInputs_;
    std::map<uint64_t, HeldAudioDevice> openAudioOutputs_;
    uint64_t fileInputTagCounter_ = 0;
    // Inputs without targets that stay open until their deadline; engineMainQ.
    std::vector<DelayedAudioInput> delayedAudioInputs_;
    IMonotonicClock *microphoneClosureClock_ = nullptr;

    // ---- file recordings (engine_file_recording.cc); engineMainQ ----
    struct FileRecording {
        AudioInput *input = nullptr;
        std::unique_ptr<IRecording> recording;
    };
    void beginFileRecordingTask(const std::string &requestJson);
    void endFileRecordingTask(const std::string &id);
    // deliver passes the copied id and JSON to the subscriber's operation.
    using RecordingEventDelivery = void (*)(IAudioRecordingNotifications &subscriber, const char *id,
                                            const char *json);
    void postRecordingEvent(const char *name, const char *id, const char *json, RecordingEventDelivery deliver);
    // Recording id to its input (one user held) and recording.
    std::map<std::string, FileRecording> fileRecordings_;

    // ---- groups, bridges and relay links; owned by engineMainQ ----
    enum class GroupOrigin { host, discovery };
    void createGroupTask(const std::string &json, GroupOrigin origin);
    void deleteGroupTask(const std::string &id);
    void joinGroupTask(const std::string &id);
    void leaveGroupTask(const std::string &id);
    void createBridgeTask(const std::string &json);
    void deleteBridgeTask(const std::string &id);
    // Finds or makes the shared link for a group being created and attaches
    // it; false (with the reason) when this build has no relay links.
    bool attachRelayLink(Group &group, const ConfigurationObjects::Group &configuration, GroupOrigin origin,
                         std::string &reason);
    // One user less on each of the group's links; an unused link is stopped
    // and destroyed.
    void releaseRelayLinksOfDeletedGroup(Group &group);
    // Whether a group event still reaches the host once its group is gone.
    enum class GroupEventDelivery {
        // The group's own news (connections, reception, talkers, marks kept
        // in the group): dropped with the group.
        whileGroupKnown,
        // An answer the host waits for (a transmit's failure, a send's
        // outcome, a report, a timeline event): passed on all the same.
        always,
    };
    // Runs handling on engineMainQ: at once when called there (where groups
    // raise their events, each in the task that acts on the group), else in
    // a task of that name.
    void handleGroupEvent(const char *name, std::function<void()> handling);
    // handleGroupEvent of the handler with the group of that id (null when
    // gone); a whileGroupKnown event whose group is gone is dropped.
    void postGroupEvent(const char *name, const std::string &id, GroupEventDelivery delivery,
                        std::function<void(Group *)> handler);
    void postLeafEvent(const char *name, Leaf *leaf, const char *json, bool roundtrip);
    void handleAssetDiscovered(const std::string &id, const std::string &json, const std::string &extra);
    // At debug level: the node a presence event names, and whether it is
    // this node.
    void logNodeEvent(const char *name, const std::string &id, const std::string &nodeJson) const;

    // The groups with housekeeping work (a subset of groups_). Before
    // groups_, so that it outlives every group that may still point at it.
    GroupHousekeepingList housekeepingList_;
    // Id to group, one reference each.
    std::unordered_map<std::string, Group *> groups_;
    // A slot for each group of groups_, holding the group's traffic counters
    // (Group::setTrafficStorage) and its id side by side, so that a caller
    // reading the same groups again and again (the status report's traffic
    // read) walks one table instead of looking each id up and reading each
    // group. A handle names a slot: index + 1 in the low half, the slot's
    // generation (bumped whenever the slot is freed) in the high half. Slots
    // sit in chunks of kGroupSlotsPerChunk, so that they never move (the
    // groups point into them) and a walk over them reads memory in order.
    struct GroupSlot {
        Group *group = nullptr;
        uint32_t generation = 1;
        // The group's key in groups_.
        std::string id;
        GroupTraffic traffic;
    };
    static constexpr size_t kGroupSlotsPerChunk = 256;
    std::vector<std::unique_ptr<GroupSlot[]>> groupSlotChunks_;
    size_t groupSlotCount_ = 0;
    std::vector<uint32_t> freeGroupSlots_;
    GroupSlot &groupSlot(size_t index) const {
        return groupSlotChunks_[index / kGroupSlotsPerChunk][index % kGroupSlotsPerChunk];
    }
    std::unordered_map<const Group *, uint32_t> groupSlotIndex_;
    void addGroupSlot(const std::string &id, Group *group);
    void removeGroupSlot(Group *group);
    // The group's handle and slot; 0 and null for a group without one.
    uint64_t groupHandle(const Group *group, const GroupSlot **slot) const;
    // The slot a handle names, when its group still exists and has the id; else null.
    const GroupSlot *groupSlotOfHandle(uint64_t handle, const char *id) const;
    // The presence groups (type 2) of groups_, without references of their
    // own: presence work touches these only, never the whole table.
    std::unordered_map<std::string, Group *> presenceGroups_;
    // Id to bridge, ordered by the id's bytes; one reference each.
    std::map<std::string, Bridge *> bridges_;
    // Pending "leaveAllGroups" and "deleteAllGroups" work, in posting order
    // (engineMainQ). Each entry holds a token that counts it outstanding
    // until the entry, or the task carrying it, is destroyed.
    struct BulkGroupWork {
        bool deleting = false;
        bool started = false;
        std::vector<std::string> ids;
        size_t next = 0;
        std::shared_ptr<void> token;
    };
    std::deque<BulkGroupWork> bulkGroupWork_;
    bool bulkGroupSliceQueued_ = false;
    std::shared_ptr<void> makeBulkGroupToken();
    void postBulkGroupWork(bool deleting);
    // Shared with the tokens, which may outlive the engine in a dropped task.
    struct BulkGroupCounter {
        std::mutex mutex;
        std::condition_variable done;
        int32_t outstanding = 0;
    };
    std::shared_ptr<BulkGroupCounter> bulkGroupCounter_ = std::make_shared<BulkGroupCounter>();
    // Group id to the ids of the bridges naming it: exactly as written (the
    // peers), and in upper case (the loop check, which ignores case).
    std::unordered_map<std::string, std::set<std::string>> bridgeIdsByGroupId_;
    std::unordered_map<std::string, std::set<std::string>> bridgeIdsByUpperGroupId_;
    void indexBridge(const Bridge &bridge, bool add);
    bool wouldCloseLoop(const std::vector<std::string> &members) const;
    std::vector<std::string> existingGroupIds(const std::vector<std::string> &ids) const;
    std::vector<Group *> directBridgePeers(const std::string &groupId) const;
    // The other groups of every bridge naming this id, whether they exist.
    std::vector<std::string> directBridgePeerIds(const std::string &groupId) const;
    std::vector<std::string> groupIdsInTableOrder() const;
    // Resets the bridging of every group (all of them are about to go).
    void unlinkAllBridgedGroups();
    // Set by unlinkAllBridgedGroups, cleared when any group gets a peer.
    bool bridgingAllReset_ = false;
    // Adds their peers to the groups of these ids (already reset).
    void linkBridgedGroups(const std::vector<std::string> &ids);
    // In creation order; the list owns its links.
    std::list<std::unique_ptr<Leaf>> relayLinks_;
    // The policy's CA certificates, decoded once when the policy is set (on
    // the API queue, before any watchdog runs), for every link entry that
    // names none of its own: a link made on engineMainQ takes references to
    // them instead of decoding each text again, which for a large store
    // held the queue past its watchdog.
    std::shared_ptr<const InheritedAuthorities> policyAuthorities_;
    // A joined link whose start failed is started again after the link's own
    // reconnect pause, which grows with each failure, until it starts, its
    // last group leaves, it is destroyed or the engine stops.
    struct RelayLinkRetry {
        uint64_t timerId = 0;
        int32_t pauseMs = 0;
    };
    std::map<const Leaf *, RelayLinkRetry> relayLinkRetries_;
    // Starts the link; on failure logs, notifies and arms its retry.
    void startRelayLink(Leaf *leaf);
    void cancelRelayLinkRetry(const Leaf *leaf);
    // Timer thread: posts retryRelayLinkStart to engineMainQ.
    static void relayLinkRetryTimerCallback(uint64_t timerId, void *context);
    void retryRelayLinkStart(uint64_t timerId);
    // Handed to each relay link entry of a new group.
    std::string missionId_;
    // /etc/machine-id as an identifier text, else one made here.
    static std::string makeRelayDeviceId();
    static IMonotonicClock *defaultRelayLinkClock();
    std::string relayDeviceId_ = makeRelayDeviceId();
    IMonotonicClock *relayLinkClock_ = defaultRelayLinkClock();

    // ---- group controls and data (engine_group_controls.cc, engine_group_data.cc) ----
    // Posts a task that runs found(group) for a known group and otherwise
    // writes "<name>/group '<id>' not found" and runs missing().
    void postGroupOperation(const char *name, const std::string &id, std::function<void(Group &)> found,
                            std::function<void()> missing = nullptr);
    // onGroupTxFailed with status -9 (group not found), when subscribed.
    void reportGroupTxNotFound(const std::string &id);
    // onGroupTxEnded with status 2 (ended), when subscribed; the caller has
    // cleared the group's txStartReported mark.
    void reportGroupTxEnded(const std::string &id);
    void reconfigureGroupTask(const std::string &id, const std::string &json);

    // Declared last: destroyed (stopped) first, so no task outlives the
    // members it uses.
    std::unique_ptr<TaskExecutor> slowIo_;
    std::unique_ptr<TaskExecutor> engineMainQ_;
    // Timeline queries ("timelineQuery"): apart from slowIo, so that queued
    // queries never hold back the event writes there. No watchdog: each
    // query is bounded by its time budget.
    std::unique_ptr<TaskExecutor> timelineQueries_;
};

// Sets the clean-up flag of the library's engine, when there is one. Called by
// the timeline store after it changed the database's contents.
void requestEngineDatabaseCleanup();
