#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "config/engine_policy.h"
#include "foundation/task_executor.h"
#include "foundation/timer_manager.h"
#include "tavrix/engine_factories.h"
#include "tavrix/i_engine_audio_format.h"

class CertStore;
class IEngineNotifications;
class IGroupNotifications;
class IBridgeNotifications;
class IZuvanpointNotifications;
class RtpPayloadManager;

// The one object behind the C interface: owns the engine's queues
// ("engineMainQ", time-critical, and "slowIo"), its timer manager, its
// payload-type registry and its audio device registry, and applies the
// engine policy.
//
// Lifecycle: construct (both queues run) → performInitialization →
// setUserIdentity → setPolicy → start/stop any number of times →
// performCleanup → destroy. The library frame drives it from apiCallQ.
class Engine : public IEngineAudioFormat {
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

    bool isRunning() const { return running_.load(); }
    TaskExecutor &engineMainQ() { return *engineMainQ_; }
    TaskExecutor &slowIo() { return *slowIo_; }

    // Read-only after setPolicy.
    const ConfigurationObjects::EnginePolicy &policy() const { return policy_; }
    const std::string &nodeId() const { return nodeId_; }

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

private:
    EngineFactories factories_;
    ConfigurationObjects::EnginePolicy policy_;
    std::string nodeId_;
    std::atomic<bool> running_{false};
    std::function<void()> stoppedHandler_;
    std::unique_ptr<TaskExecutor> engineMainQ_;
    std::unique_ptr<TaskExecutor> slowIo_;
};
