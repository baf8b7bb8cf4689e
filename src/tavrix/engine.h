#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/audio_device_descriptor.h"
#include "config/engine_policy.h"
#include "config/identity.h"
#include "foundation/task_executor.h"
#include "foundation/timer_manager.h"
#include "tavrix/blob_packet.h"
#include "tavrix/buffer_pool.h"
#include "tavrix/engine_factories.h"
#include "tavrix/i_engine_audio_format.h"
#include "tavrix/i_pooled_packet.h"
#include "tavrix/rtp_packet.h"
#include "tavrix/threadsafe_object_pool.h"

class CertStore;
class IEngineNotifications;
class IGroupNotifications;
class IBridgeNotifications;
class IZuvanpointNotifications;
class IHighResTimerNotification;
class LoadableModule;
class RtpPayloadManager;
struct sqlite3;

// The one object behind the C interface: owns the engine's queues
// ("engineMainQ", time-critical, and "slowIo"), its timer manager, its
// payload-type registry and its audio device registry, and applies the
// engine policy.
//
// Lifecycle: construct (both queues run) → performInitialization →
// setUserIdentity → setPolicy → start/stop any number of times →
// performCleanup → destroy. The library frame drives it from apiCallQ.
class Engine : public IEngineAudioFormat, public IPooledPacket::IAllocator {
public:
    // Application audio device control function:
    // (device id, instance id, operation, 0) → result.
    using AudioDeviceControlFn = int32_t (*)(uint16_t deviceId, uint16_t instanceId, int32_t operation, intptr_t);

    explicit Engine(EngineFactories factories = {});
    ~Engine() override;
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    // Runs the task "performInitialization" on engineMainQ and waits.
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

    // Both block the caller until their task has run on engineMainQ.
    bool start();
    void stop();
    // Called by the stop task when a running engine stopped; the library
    // frame plugs in its onEngineStopped delivery and run-state change.
    void setEngineStoppedHandler(std::function<void()> handler);
    // Logs the argument text of a configuration call (signature, record
    // class, text); the library frame plugs in its redacting logger.
    using ApiArgumentLogger = std::function<void(const char *signature, const char *className, const char *text)>;
    void setApiArgumentLogger(ApiArgumentLogger logger);

    bool isRunning() const { return running_.load(); }
    TaskExecutor &engineMainQ() { return *engineMainQ_; }
    TaskExecutor &slowIo() { return *slowIo_; }

    // Read-only after setPolicy.
    const ConfigurationObjects::EnginePolicy &policy() const { return policy_; }
    const ConfigurationObjects::Identity &identity() const { return identity_; }
    const std::string &nodeId() const { return identity_.nodeId; }
    const std::string &initializationText() const { return initializationText_; }
    RtpPayloadManager *payloadManager() { return payloadManager_.get(); }
    int32_t maxTxSecsLimit() const { return maxTxSecsLimit_; }
    int32_t maxRxSecsLimit() const { return maxRxSecsLimit_; }
    // "lastHousekeepingMs" (or now) plus the housekeeping interval.
    uint64_t nextHousekeepingTime() const;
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

    // Both run on engineMainQ.
    void performHousekeeping();

    // ---- core timers (engine_core_timers.cc) ----
    // One HighResolutionTimer per distinct period; each tick runs the
    // period's registrants in one task on engineMainQ. Ignored while the
    // engine is not running.
    void registerForHighResolutionTimer(IHighResTimerNotification *registrant, uint64_t periodNanos);
    void unregisterFromHighResolutionTimer(IHighResTimerNotification *registrant, uint64_t periodNanos);
    // Stops the period's timer thread; its record and registrants stay.
    void stopCoreTimer(uint64_t periodNanos);
    // The engine's stop: stops and discards every core timer without
    // releasing the registrants.
    void discardAllCoreTimers();

    // ---- packets and inbound RTP processor admission (engine_packet_allocator.cc) ----
    // IPooledPacket::IAllocator
    IPooledPacket *allocatePacket(int32_t kind) override;
    bool canCreateRtpProcessor();
    void countRtpProcessorAllowed();
    void countRtpProcessorDenied();
    ThreadsafeObjectPool<RtpPacket> &rtpPacketPool() { return rtpPacketPool_; }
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

    // Null when missing or after cleanup; owned by engineMainQ.
    DiscoveryManager *discoveryManager() const { return discoveryManager_; }
    // Null unless running with timelines enabled; owned by engineMainQ.
    TimelineManager *timelineManager() const { return timelineManager_.get(); }

private:
    struct RegistryAudioDevice {
        ConfigurationObjects::AudioDeviceDescriptor descriptor;
        AudioDeviceControlFn controlFn = nullptr;
    };

    void internalInitialize();  // runs on engineMainQ
    void internalCleanup();     // runs on engineMainQ
    void internalStop();        // runs on engineMainQ
    void setupDiscovery();      // runs on engineMainQ
    void startTimelines();      // runs on engineMainQ
    static void housekeepingTimerCallback(uint64_t timerId, void *context);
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
    DiscoveryManager *discoveryManager_ = nullptr;
    std::unique_ptr<TimelineManager> timelineManager_;
    // The engine database and its maintenance flag (rebuild timeline rows).
    sqlite3 *database_ = nullptr;
    bool databaseMaintenance_ = false;

    // Owned by engineMainQ.
    IEngineNotifications *engineSubscriber_ = nullptr;
    IGroupNotifications *groupSubscriber_ = nullptr;
    IBridgeNotifications *bridgeSubscriber_ = nullptr;
    IZuvanpointNotifications *zuvanpointSubscriber_ = nullptr;

    std::function<void()> stoppedHandler_;
    ApiArgumentLogger apiArgumentLogger_;

    TimerManager timerManager_;
    std::atomic<bool> housekeepingEnabled_{false};
    uint64_t housekeepingTimerId_ = 0;
    std::atomic<uint64_t> lastHousekeepingMs_{0};
    uint64_t lastTaskQueueStatsMs_ = 0;
    uint64_t lastTimelineGroomMs_ = 0;
    uint64_t lastDiscoveryHousekeepingMs_ = 0;
    std::atomic<bool> cleanupNeeded_{true};

    // Guards the audio registry and its id counter; recursive because
    // group creation resolves ids while holding it.
    std::recursive_mutex deviceMutex_;
    std::map<int16_t, std::shared_ptr<RegistryAudioDevice>> audioDevices_;
    int32_t audioIdCounter_ = 0;

    // Packet and buffer pools; sized at every start from "internals"."tuning".
    ThreadsafeObjectPool<RtpPacket> rtpPacketPool_;
    ThreadsafeObjectPool<BlobPacket> blobPacketPool_;
    BufferPool inboundPacketBufferPool_;
    BufferPool inputAudioBufferPool_;

    // Loaded external codec modules, in load order; engineMainQ.
    std::vector<std::unique_ptr<LoadableModule>> codecModules_;

    // Declared last: destroyed (stopped) first, so no task outlives the
    // members it uses.
    std::unique_ptr<TaskExecutor> slowIo_;
    std::unique_ptr<TaskExecutor> engineMainQ_;
};
