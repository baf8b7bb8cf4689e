/*
 * Brings up the engine's two task queues at construction and answers audio format queries from the
 * policy held in the object.
 */
#include "tavrix/engine.h"

// Members are built in declaration order, so slowIo_ exists before engineMainQ_ whatever the order
// written here. Each queue is named before it starts.
Engine::Engine(EngineFactories factories)
    : factories_(std::move(factories)), engineMainQ_(std::make_unique<TaskExecutor>()),
      slowIo_(std::make_unique<TaskExecutor>()) {
    engineMainQ_->setName("engineMainQ");
    engineMainQ_->start(TaskExecutor::kPriorityTimeCritical);
    slowIo_->setName("slowIo");
    slowIo_->start(0);
}

// Members go in reverse declaration order: engineMainQ_ first, then slowIo_, so the slow queue is
// still there while the main one is being destroyed.
Engine::~Engine() = default;

bool Engine::performInitialization() { return engineMainQ_->submitAndWait("performInitialization", [] {}); }
void Engine::performCleanup() {}
void Engine::setCertStore(CertStore *) {}
bool Engine::setEngineNotificationSubscriber(IEngineNotifications *) { return true; }
bool Engine::setGroupNotificationSubscriber(IGroupNotifications *) { return true; }
bool Engine::setBridgeNotificationSubscriber(IBridgeNotifications *) { return true; }
bool Engine::setZuvanpointNotificationSubscriber(IZuvanpointNotifications *) { return true; }
void Engine::setInitializationText(const char *) {}
void Engine::setUserIdentity(const char *) {}
bool Engine::setPolicy(const char *) { return true; }
bool Engine::start() { return true; }
void Engine::stop() {}
// Replaces any earlier handler on the caller's thread without a lock, so set it before another
// thread can use it.
void Engine::setEngineStoppedHandler(std::function<void()> handler) { stoppedHandler_ = std::move(handler); }
int32_t Engine::engineRate() { return policy_.audio.internalRate; }
int32_t Engine::engineChannels() { return policy_.audio.internalChannels; }
int32_t Engine::audioDeviceRegister(const char *, AudioDeviceControlFn) { return -2; }
int32_t Engine::audioDeviceUnregister(uint16_t) { return 0; }
std::string Engine::getAudioDevicesJson() { return "{\"list\":[]}"; }
void Engine::buildAudioDeviceList(bool) {}
