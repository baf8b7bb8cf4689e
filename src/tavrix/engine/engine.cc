/*
 * Takes the engine through its life cycle, settles its policy and keeps the registry of audio
 * devices. Control work runs as tasks on engineMainQ; the timeline manager gets slowIo for its
 * work and a third queue for its queries, so that long file and row work stays off engineMainQ.
 * The calls build on each other: performInitialization, then the cert store and identity, then
 * setPolicy, start, stop and performCleanup. A start runs partly on engineMainQ and partly on the
 * calling thread, and a stop takes things down so that the database closes after its users. The
 * device registry has a lock of its own, as hosts reach it from their own threads.
 */
#include "tavrix/engine/engine.h"

#include <cinttypes>
#include <cstdlib>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/list_of_audio_device_descriptor.h"
#include "config/settings_without_effect.h"
#include "foundation/i_logger.h"
#include "foundation/product_version.h"
#include "foundation/repeated_line_throttle.h"
#include "foundation/utils_env.h"
#include "foundation/utils_files.h"
#include "foundation/utils_text.h"
#include "foundation/utils_time.h"
#include "foundation/utils_uuid.h"
#include "platform/platform.h"
#include "shared/cert_store.h"
#include "shared/crypto_certificates.h"
#include "shared/crypto_setup.h"
#include "tavrix/codecs/loadable_module.h"
#include "tavrix/codecs/rtp_payload_manager.h"
#include "tavrix/engine/engine_globals.h"
#include "tavrix/engine/engine_log.h"
#include "tavrix/engine/i_engine_notifications.h"
#include "tavrix/group/engine_process_values.h"
#include "tavrix/group/group.h"

namespace {

constexpr const char *kCertStorePrefix = "@certstore://";
constexpr const char *kDataDirectorySuffix = "/com.zuvantek.tavrix/engine";
constexpr const char *kTimelineDirectorySuffix = "/com.zuvantek.tavrix/engine/timelines";
// The largest value of int16_t, the type the registry's keys are cast to. A higher limit would let
// ids wrap to negative keys, so that the id handed to the host and the key would no longer agree.
constexpr int32_t kMaxDeviceId = 32767;


// Resolves "${node_id}" and environment references and creates the folder.
std::string resolveDirectory(const std::string &configured, const std::string &nodeId, const char *suffix) {
    // The node id goes in first, so that the environment expansion does not meet the placeholder:
    // with node id "n1", "/data/${node_id}" is already "/data/n1" when the next line looks for
    // references.
    std::string path = Utils::replaceAll(configured, "${node_id}", nodeId);
    path = Utils::expandEnvironmentReferences(path.c_str());
    Utils::ensureDirectory(path, suffix);
    return path;
}

// Decides in a merge whether a listed device is one the registry has already. Direction and all
// the descriptive fields must agree, so the same hardware with another serial number becomes a new
// entry. The default flag is left out: a change of default does not make another device.
bool sameDevice(const ConfigurationObjects::AudioDeviceDescriptor &d, int32_t direction,
                const SystemAudioDeviceInfo &info) {
    return d.direction == direction && d.name == info.name && d.manufacturer == info.manufacturer &&
           d.model == info.model && d.hardwareId == info.hardwareId && d.serialNumber == info.serialNumber &&
           d.type == info.type && d.extra == info.extra;
}

// The braces fill SystemAudioDeviceInfo by position. Several neighbouring fields are strings, so a
// changed field order there would still compile here and put, say, the model in the manufacturer's
// place; change both together, and fromNamed as well.
std::vector<SystemAudioDeviceInfo> fromRegistry(const std::vector<ConfigurationObjects::AudioRegistryDevice> &list) {
    std::vector<SystemAudioDeviceInfo> out;
    for (const auto &d : list) {
        out.push_back({d.hardwareId, d.name, d.manufacturer, d.model, d.serialNumber, d.isDefault, d.type, d.extra});
    }
    return out;
}

// Same positional order as fromRegistry, but a named device has no hardware id of its own: its
// configured id takes that place, and sameDevice compares it as such.
std::vector<SystemAudioDeviceInfo> fromNamed(const std::vector<ConfigurationObjects::NamedAudioDevice> &list) {
    std::vector<SystemAudioDeviceInfo> out;
    for (const auto &d : list) {
        out.push_back({d.id, d.name, d.manufacturer, d.model, d.serialNumber, d.isDefault, d.type, d.extra});
    }
    return out;
}

} // namespace

// Serves as both hardware id and name of the output that buildAudioDeviceList adds to the listed
// ones. A host can find that output by this text even where hardware audio is disabled.
const char *const Engine::kNullOutputDeviceName = "76964560-4910-4523-9F06-0CA9ADCB7490";

namespace {

// engineMainQ's longest stretch of work before it lets the threads that feed
// it run: a quarter of the longest wait a received datagram may have, so that
// a queue behind its load still leaves the socket loop time to read its
// sockets well within that wait, and no more often, as each pass the loop
// makes then hands over more than the queue can work off.
constexpr uint32_t kMainQueueYieldMs = 50;
// With 50 ms the product is 200, so the build fails once Group::kMaxRxWaitMs drops below 200.
// Whoever shortens that wait has to shorten the yield time with it.
static_assert(kMainQueueYieldMs * 4 <= Group::kMaxRxWaitMs, "the loop reads well within a datagram's wait");

}  // namespace

Engine::Engine(EngineFactories factories)
    : factories_(std::move(factories)), slowIo_(std::make_unique<TaskExecutor>()),
      engineMainQ_(std::make_unique<TaskExecutor>()), timelineQueries_(std::make_unique<TaskExecutor>()) {
    // A queue without its thread refuses every task: the initialization
    // that follows fails and the host is told.
    engineMainQ_->setName("engineMainQ");
    // The socket loop, the core timer and the timer thread run at this
    // queue's own real-time priority and hand it their work: behind its
    // load, it gives them the core every kMainQueueYieldMs, so that the
    // loop goes on reading (the sockets keep only what one talker sends in
    // Group::kMaxRxWaitMs) and the ticks go out, instead of all of them
    // waiting until the queue has worked off everything it holds.
    engineMainQ_->setYieldAfterMs(kMainQueueYieldMs);
    engineMainQ_->start(ThreadClass::realTime);
    slowIo_->setName("slowIo");
    // Normal priority, unlike engineMainQ: file work and queries may run long and must not compete
    // with the real-time threads for the core.
    slowIo_->start(ThreadClass::normal);
    timelineQueries_->setName("timelineQuery");
    timelineQueries_->start(ThreadClass::normal);
}

Engine::~Engine() {
    // A host that never ran the cleanup still must not leave timer threads
    // calling into a dead engine.
    timerManager_.stop();
    discardAllCoreTimers();
    // Gives back the reference taken in internalInitialize. After a cleanup the pointer is null
    // already, so the reference is not given back twice.
    if (discoveryManager_ != nullptr) discoveryManager_->release();
}

bool Engine::performInitialization() {
    // Each queue that could not get its thread said so when it started; an
    // engine without one of them would refuse that queue's work for good.
    if (!slowIo_->isRunning() || !timelineQueries_->isRunning()) return false;
    // The result tells only whether the queue ran the task. internalInitialize itself reports
    // nothing back: without a discovery manager, for example, it logs a warning and the
    // initialization still succeeds.
    return engineMainQ_->submitAndWait("performInitialization", [this] { internalInitialize(); });
}

// Runs on engineMainQ and puts the members back to their state before a start. It also forgets the
// cert store and the subscribers, so these have to be set after the initialization, not before it.
void Engine::internalInitialize() {
    certStore_ = nullptr;
    housekeepingTimerId_ = 0;
    lastHousekeepingMs_ = 0;
    sysFlags0_ = 0;
    {
        // The counter belongs to the device registry, which host threads change through
        // audioDeviceRegister without passing through engineMainQ; hence the lock even during
        // initialization.
        std::lock_guard<std::recursive_mutex> lock(deviceMutex_);
        audioIdCounter_ = 0;
    }
    std::string flags = Utils::getEnvString("TAVRIX_SYS_FLAGS_0");
    if (!flags.empty()) {
        // Read as decimal up to the first character that is no digit: "12" gives 12, "12abc" gives
        // 12 as well, and "0x10" gives 0.
        sysFlags0_ = std::strtoull(flags.c_str(), nullptr, 10);
        EngineLog::info("TAVRIX_SYS_FLAGS_0 set to %llu", static_cast<unsigned long long>(sysFlags0_));
    }
    payloadManager_ = std::make_unique<RtpPayloadManager>(this);

    identity_.clear();
    // A random id stands in until setUserIdentity brings one, and remains if that identity has
    // none or an unusable one. nodeIdBytes_ holds the same id in binary form; the two must change
    // together.
    identity_.nodeId = Utils::generateUuid();
    Utils::parseUuid(identity_.nodeId.c_str(), nodeIdBytes_);

    // A repeated initialization would otherwise lose the pointer to the earlier manager together
    // with the reference held on it.
    if (discoveryManager_ != nullptr) {
        discoveryManager_->release();
        discoveryManager_ = nullptr;
    }
    if (factories_.makeDiscoveryManager) discoveryManager_ = factories_.makeDiscoveryManager();
    if (discoveryManager_ == nullptr) {
        EngineLog::warning("no discovery manager available - discovery disabled");
    } else {
        // This is the engine's own reference. It is given back in one of three places:
        // internalCleanup, the destructor, or the next initialization.
        discoveryManager_->addRef();
        // The manager is only wired up here: queue, listener and allocator are in place before
        // setupDiscovery configures and starts it. It holds pointers into this engine, so it has
        // to be stopped before the engine goes.
        discoveryManager_->setTaskQueue(engineMainQ_.get());
        discoveryManager_->setListener(this);
        discoveryManager_->setPacketAllocator(this);
        // The policy is applied afterwards: this is the record's default.
        discoveryManager_->setMulticastRejoinSecs(policy_.networking.multicastRejoinSecs);
        discoveryManager_->setNodeId(identity_.nodeId);
        discoveryManager_->setToolName(std::string("Tavrix Engine ") + productVersion());
        discoveryManager_->setServiceBrowseHooks(factories_.beginServiceBrowse, factories_.endServiceBrowse);
    }

    engineSubscriber_ = nullptr;
    groupSubscriber_ = nullptr;
    bridgeSubscriber_ = nullptr;
    zuvanpointSubscriber_ = nullptr;
    housekeepingEnabled_ = false;
    lastTaskQueueStatsMs_ = 0;
    lastTimelineGroomMs_ = 0;
    lastDiscoveryHousekeepingMs_ = 0;
    lastRoundtripTestMs_ = 0;
    lastDatabaseCheckMs_ = 0;
    database_ = nullptr;
    databaseMaintenance_ = false;
    databaseInUseMarkDue_ = false;
    inUseFileDue_ = false;
    timelineRebuildDue_ = false;
    databaseRefusesWrites_ = false;
    running_ = false;
    cleanupNeeded_ = true;
}

// Ends the engine for good: start() makes the queues accept tasks again but does not restart their
// threads, which the constructor started. Works for an engine that was stopped before and for one
// still running. It waits on engineMainQ and so must not be called from a task there.
void Engine::performCleanup() {
    if (engineMainQ_ == nullptr) return;
    // A stop leaves the queues refusing work; the cleanup must still run.
    engineMainQ_->setAcceptingTasks(true);
    slowIo_->setAcceptingTasks(true);
    // A running engine (one never stopped) stops in the cleanup task: its
    // timeline work ends here first, as at a stop.
    finishTimelineWork();
    engineMainQ_->submitAndWait("performCleanup", [this] { internalCleanup(); });
    timelineQueries_->stop();
    slowIo_->stop();
    engineMainQ_->stop();
}

// Runs on engineMainQ. Discovery goes first and its pointer is cleared, so that internalStop skips
// it. For an engine already stopped internalStop returns at once, and the rest here still runs.
void Engine::internalCleanup() {
    if (discoveryManager_ != nullptr) {
        discoveryManager_->stop();
        discoveryManager_->release();
        discoveryManager_ = nullptr;
    }
    internalStop();
    processMonitor_.stop();
    warnAboutOpenAudioDevices();
    payloadManager_.reset();
    // The packet pools are emptied after internalStop has deleted the groups and bridges, so
    // packets those gave back on their way out are dropped too.
    rtpPacketPool_.clear();
    blobPacketPool_.clear();
    std::lock_guard<std::recursive_mutex> lock(deviceMutex_);
    clearAudioDeviceRegistry();
}

// Only reports; it closes nothing. The two flags are copied under the mutex and the lines are
// written after it is released, so that logging does not hold up a thread that opens or closes a
// device.
void Engine::warnAboutOpenAudioDevices() {
    bool outputsOpen = false;
    bool inputsOpen = false;
    {
        std::lock_guard<std::mutex> lock(openAudioDevicesMutex_);
        outputsOpen = !openAudioOutputs_.empty();
        inputsOpen = !openAudioInputs_.empty();
    }
    if (outputsOpen) EngineLog::warning("speakers are still active during deinitialize");
    if (inputsOpen) EngineLog::warning("microphones are still active during deinitialize");
}

// Keeps the plain pointer, so the store must outlive its use. It has to be set between the
// initialization, which clears it, and setPolicy, which looks up the default identity and the CA
// certificates in it.
void Engine::setCertStore(CertStore *store) { certStore_ = store; }

// This and the three setters below change their pointer in a task, so that it changes between
// tasks and not in the middle of one. True means the change is queued, not done: tasks ahead of it
// still see the former subscriber.
bool Engine::setEngineNotificationSubscriber(IEngineNotifications *subscriber) {
    return engineMainQ_->submit("setEngineNotificationSubscriber", [this, subscriber] { engineSubscriber_ = subscriber; });
}

bool Engine::setGroupNotificationSubscriber(IGroupNotifications *subscriber) {
    return engineMainQ_->submit("setGroupNotificationSubscriber", [this, subscriber] { groupSubscriber_ = subscriber; });
}

bool Engine::setBridgeNotificationSubscriber(IBridgeNotifications *subscriber) {
    return engineMainQ_->submit("setBridgeNotificationSubscriber", [this, subscriber] { bridgeSubscriber_ = subscriber; });
}

bool Engine::setZuvanpointNotificationSubscriber(IZuvanpointNotifications *subscriber) {
    return engineMainQ_->submit("setZuvanpointNotificationSubscriber",
                                [this, subscriber] { zuvanpointSubscriber_ = subscriber; });
}

void Engine::setInitializationText(const char *text) { initializationText_ = text != nullptr ? text : ""; }

// Takes the host's identity but does not let go of a usable node id. Text that cannot be read
// leaves the other fields cleared, and the former id returns; the same id replaces one that is
// empty or no GUID. Belongs before setPolicy, which builds directory names from the node id.
void Engine::setUserIdentity(const char *text) {
    const std::string remembered = identity_.nodeId;
    if (!identity_.deserialize(text)) {
        identity_.clear();
        EngineLog::error("invalid user identity json configuration");
    }
    if (identity_.nodeId.empty()) identity_.nodeId = remembered;
    if (!Utils::parseUuid(identity_.nodeId.c_str(), nodeIdBytes_)) {
        EngineLog::error("invalid user identity nodeId - not a GUID - resetting to '%s'", remembered.c_str());
        identity_.nodeId = remembered;
        // Parsed once more because the failed attempt was made on the same buffer: nodeIdBytes_
        // must hold the id that is kept.
        Utils::parseUuid(identity_.nodeId.c_str(), nodeIdBytes_);
    }
    // Discovery was given the generated id at initialization and would go on announcing it without
    // this.
    if (discoveryManager_ != nullptr) discoveryManager_->setNodeId(identity_.nodeId);
}

void Engine::setApiArgumentLogger(ApiArgumentLogger logger) { apiArgumentLogger_ = std::move(logger); }

// The format must contain exactly one %s, which takes the description. What reaches the log is the
// text made by describeCertificatePem, not the certificate as configured.
void Engine::logCertificate(const char *format, const std::string &text) {
    EngineLog::info(format, Crypto::describeCertificatePem(text.c_str()).c_str());
}

// Makes sure there is a default certificate with its key, or fails setPolicy. If either is
// missing, both are taken from the cert store, so that they belong together: a policy with a
// certificate but no key does not keep its certificate once the tag is found.
bool Engine::applyDefaultIdentityCertificate() {
    auto &certificate = policy_.security.certificate;
    if ((certificate.certificate.empty() || certificate.key.empty()) && certStore_ != nullptr) {
        static const char *const kDefaultTag = "-enginedefault";
        std::string id;
        if (certStore_->findIdByTag(kDefaultTag, id)) {
            certificate.certificate = kCertStorePrefix + id;
            certificate.key = kCertStorePrefix + id;
            EngineLog::info("using certstore identity with tag '%s' : '%s'", kDefaultTag, id.c_str());
        }
    }
    // Checked again, because without a store, or without an entry under that tag, the fields are
    // as incomplete as before.
    if (certificate.certificate.empty() || certificate.key.empty()) {
        EngineLog::fatal("no default identity certificate and/or key provided");
        return false;
    }
    logCertificate("default identity certificate:\n%s", certificate.certificate);
    return true;
}

// Reads the policy and then corrects it in place, so that later code can use policy_ without
// checking these ranges again. The order matters: the default certificate comes before the
// timeline one that copies it, and the audio format before the device list that is stamped with
// it. False means no usable policy, certificate or codec table.
bool Engine::setPolicy(const char *text) {
    if (apiArgumentLogger_) apiArgumentLogger_("bool __cdecl Engine::setPolicy(const char *)", "EnginePolicy", text);
    if (!policy_.deserialize(text)) {
        EngineLog::fatal("setPolicy failed to deserialize!");
        return false;
    }
    ConfigurationObjects::warnSettingsWithoutEffect(
        ConfigurationObjects::settingsWithoutEffect(policy_.discovery.vennoril.tls, "discovery.vennoril.tls"),
        kEngineLogTag, "engine policy");
    Crypto::setOsTrustStoreEnabled(policy_.security.useOsTrustStore);

    auto &tuning = policy_.internals.tuning;
    // Holds a pointer into policy_, so that writing through it changes the policy itself. Zero
    // counts as not configured, which means a policy cannot ask for a limit of zero here.
    struct DefaultedLimit {
        uint32_t *value;
        uint32_t fallback;
        const char *name;
    };
    constexpr uint32_t kActiveObjects = ConfigurationObjects::TuningSettings::kDefaultMaxActiveObjects;
    const DefaultedLimit limits[] = {
        {&tuning.maxPooledRtpMb, 4, "maxPooledRtpMb"},
        {&tuning.maxPooledBlobMb, 4, "maxPooledBlobMb"},
        {&tuning.maxPooledBufferMb, 4, "maxPooledBufferMb"},
        {&tuning.maxActiveRtpObjects, kActiveObjects, "maxActiveRtpObjects"},
        {&tuning.maxActiveBlobObjects, kActiveObjects, "maxActiveBlobObjects"},
        {&tuning.maxActiveBufferObjects, kActiveObjects, "maxActiveBufferObjects"},
    };
    for (const auto &limit : limits) {
        if (*limit.value == 0) {
            *limit.value = limit.fallback;
            EngineLog::debug("assigning default %u to %s", limit.fallback, limit.name);
        }
    }
    // The pools are bounded by bytes, never by object counts.
    tuning.maxPooledRtpObjects = 0;
    tuning.maxPooledBlobObjects = 0;
    tuning.maxPooledBufferObjects = 0;

    if (!applyDefaultIdentityCertificate()) return false;

    auto &security = policy_.security;
    // The store's CA certificates fill in only for an empty list. A policy that names even one CA
    // gets just what it names.
    if (security.caCertificates.empty() && certStore_ != nullptr) {
        for (const auto &id : certStore_->findIdsByTags({"-ca", "-cadefault"})) {
            security.caCertificates.push_back(kCertStorePrefix + id);
            EngineLog::info("added CA certificate from certstore '%s'", id.c_str());
        }
    }
    for (const auto &ca : security.caCertificates) logCertificate("ca certificate:\n%s", ca);
    // Built once the list is complete, so entries from the cert store are included. A later policy
    // puts a new object in its place, and whoever still shares the former one keeps it unchanged.
    policyAuthorities_ = std::make_shared<const InheritedAuthorities>(security.caCertificates);

    auto &internals = policy_.internals;
    // From here on a value below 1, negative ones included, is taken as not configured and gets
    // its default with no more than a debug line.
    if (internals.zpConnectionTimeoutSecs < 1) {
        internals.zpConnectionTimeoutSecs = 5;
        EngineLog::debug("assigning default zpConnectionTimeoutSecs to %d seconds", internals.zpConnectionTimeoutSecs);
    }
    if (internals.zpTransactionTimeoutMs < 1) {
        internals.zpTransactionTimeoutMs = 10000;
        EngineLog::debug("assigning default zpTransactionTimeoutMs to %d ms", internals.zpTransactionTimeoutMs);
    }
    if (internals.stickyTidHangSecs < 1) {
        internals.stickyTidHangSecs = 10;
        EngineLog::debug("assigning default stickyTidHangSecs to %d seconds", internals.stickyTidHangSecs);
    }
    // A repeating timer needs a positive interval.
    if (internals.housekeeperIntervalMs <= 0) {
        EngineLog::warning("housekeeperIntervalMs of %d is not usable - using 1000 ms", internals.housekeeperIntervalMs);
        internals.housekeeperIntervalMs = 1000;
    }

    auto &timelines = policy_.timelines;
    if (timelines.maxEventAgeSecs < 1) {
        // 30 days of 86400 seconds each.
        timelines.maxEventAgeSecs = 2592000;
        EngineLog::debug("assigning default timeline event age to 30 days");
    }
    if (timelines.maxEvents < 1) {
        timelines.maxEvents = 1000;
        EngineLog::debug("assigning default timeline max events to %d", timelines.maxEvents);
    }
    if (timelines.groomingIntervalSecs < 1) {
        timelines.groomingIntervalSecs = 1800;
        EngineLog::debug("assigning default timeline grooming interval to 30 minutes");
    }
    // As with the default identity, one missing half replaces both, so that certificate and key
    // match. The values copied were settled by applyDefaultIdentityCertificate above and may be
    // cert store references.
    if (timelines.security.certificate.empty() || timelines.security.key.empty()) {
        timelines.security.certificate = security.certificate.certificate;
        timelines.security.key = security.certificate.key;
        EngineLog::debug("assigning default certificate for timeline signing");
    }
    logCertificate("timeline signing certificate:\n%s", timelines.security.certificate);

    auto &rtp = policy_.networking.rtpProfile;
    // One lower bound with its own replacement, which need not be the bound itself: a
    // jitterTrimPercentage of -1 becomes 10, while 0 is accepted and stays. tooLow is worked out
    // as the table is built, before any replacement is written.
    struct Bound {
        int32_t *value;
        bool tooLow;
        int32_t replacement;
        const char *message;
    };
    const Bound bounds[] = {
        {&rtp.jitterMinMs, rtp.jitterMinMs < 20, 20, "rtpJitterMinMs cannot be less than 20"},
        {&rtp.jitterMaxFactor, rtp.jitterMaxFactor < 1, 1, "rtpJitterMaxFactor cannot be less than 1"},
        {&rtp.jitterTrimPercentage, rtp.jitterTrimPercentage < 0, 10, "rtpJitterTrimPercentage cannot be less than 0"},
        {&rtp.jitterUnderrunReductionThresholdMs, rtp.jitterUnderrunReductionThresholdMs < 1500, 1500,
         "rtpJitterUnderrunReductionThresholdMs cannot be less than 1500"},
        {&rtp.jitterUnderrunReductionAger, rtp.jitterUnderrunReductionAger < 1, 1,
         "rtpJitterUnderrunReductionAger cannot be less than 1"},
        {&rtp.latePacketSequenceRange, rtp.latePacketSequenceRange < 1, 5,
         "rtpProfile.latePacketSequenceRange cannot be less than or equal to 0"},
        {&rtp.latePacketTimestampRangeMs, rtp.latePacketTimestampRangeMs <= 20, 20,
         "rtpProfile.latePacketTimestampRangeMs cannot be less than or equal to 20"},
        {&rtp.inboundProcessorInactivityMs, rtp.inboundProcessorInactivityMs < 250, 250,
         "rtpProfile.inboundProcessorInactivityMs cannot be less than 250"},
    };
    for (const auto &bound : bounds) {
        if (bound.tooLow) {
            *bound.value = bound.replacement;
            // The message is itself the format string, so the texts in the table may not contain a
            // percent sign.
            EngineLog::error(bound.message);
        }
    }

    auto &networking = policy_.networking;
    if (networking.multicastRejoinSecs < 5) {
        networking.multicastRejoinSecs = 5;
        EngineLog::error("multicastRejoinSecs cannot be less than 5");
    }
    if (networking.zuvanpointRtTestIntervalMs < 5000) {
        networking.zuvanpointRtTestIntervalMs = 5000;
        EngineLog::error("zuvanpointRtTestIntervalMs cannot be less than 5000");
    }

    auto &audio = policy_.audio;
    // Any other rate becomes 16000 and any other channel count 2, without a line of its own. These
    // are the same rates and counts that audioDeviceRegister accepts from the host.
    if (audio.internalRate != 8000 && audio.internalRate != 16000) audio.internalRate = 16000;
    if (audio.internalChannels != 1 && audio.internalChannels != 2) audio.internalChannels = 2;
    EngineLog::info("all audio set to rate of %dKhz %s", audio.internalRate / 1000,
            audio.internalChannels == 2 ? "stereo" : "mono");

    // Resolved before the timeline root, whose default is built on it: "/srv/e" gives
    // "/srv/e/timelines". With no root configured, that path then goes through resolveDirectory as
    // well.
    policy_.dataDirectory = resolveDirectory(policy_.dataDirectory, identity_.nodeId, kDataDirectorySuffix);
    EngineLog::info("using '%s' as the engine root data directory", policy_.dataDirectory.c_str());
    databasePath_ = chooseDatabasePath();

    if (timelines.enabled) {
        if (timelines.storageRoot.empty()) timelines.storageRoot = policy_.dataDirectory + "/timelines";
        timelines.storageRoot = resolveDirectory(timelines.storageRoot, identity_.nodeId, kTimelineDirectorySuffix);
        EngineLog::info("using '%s' as the timeline persistence root ", timelines.storageRoot.c_str());
    }

    auto &udp = networking.zpUdpStreaming;
    if (udp.enabled) {
        if (udp.port < 0) {
            udp.port = 0;
            EngineLog::warning("invalid port for UDP streaming, defaulted to %d", udp.port);
        }
        if (udp.keepaliveIntervalSecs < 5 || udp.keepaliveIntervalSecs > 60) {
            udp.keepaliveIntervalSecs = 10;
            EngineLog::warning("invalid kepalive time for UDP streaming, defaulted to %d", udp.keepaliveIntervalSecs);
        }
        // The TTL of an IPv4 packet is one byte, and a packet with 0 is not forwarded: hence 1 to
        // 255. A value outside becomes 64 rather than the nearest bound.
        if (udp.ttl < 1 || udp.ttl > 255) {
            udp.ttl = 64;
            EngineLog::warning("invalid TTL for UDP streaming, defaulted to %d", udp.ttl);
        }
    }

    maxTxSecsLimit_ = internals.maxTxSecs;
    maxRxSecsLimit_ = 0;

    buildAudioDeviceList(true);

    // An empty map means the built-in table. It can fail in two ways, as text that is no JSON or
    // as JSON of another shape; the conversion throws for the second, and the catch turns that
    // into a false result instead of an exception in the host.
    if (policy_.rtpMap.empty()) {
        nlohmann::json table;
        if (!ConfigurationObjects::parseJsonText(defaultRtpMapJson(), table)) {
            EngineLog::error("cannot read the built-in codec table");
            return false;
        }
        try {
            policy_.rtpMap = table.get<std::vector<ConfigurationObjects::RtpMapEntry>>();
        } catch (const std::exception &e) {
            EngineLog::error("cannot read the built-in codec table: %s", e.what());
            return false;
        }
    }
    if (payloadManager_ != nullptr) payloadManager_->setPayloadTable(policy_.rtpMap);
    return true;
}

int32_t Engine::engineRate() { return policy_.audio.internalRate; }
int32_t Engine::engineChannels() { return policy_.audio.internalChannels; }

void Engine::setEngineStoppedHandler(std::function<void()> handler) { stoppedHandler_ = std::move(handler); }

// Names the running operation on a queue for as long as the object lives. The tracking switch is
// read once, here: executor_ is set only if the name was pushed, so the destructor pops exactly
// what was pushed even when the switch changes in between.
Engine::ScopedOperation::ScopedOperation(TaskExecutor &executor, const char *name) {
    if (!engineGlobals().trackTaskExecutorOperations.load()) return;
    executor_ = &executor;
    executor_->pushOperation(name);
}

Engine::ScopedOperation::~ScopedOperation() {
    if (executor_ != nullptr) executor_->popOperation();
}

// Brings the engine up in three steps: startTask on engineMainQ, openTimelineStore on this thread,
// startServicesTask on engineMainQ again. It waits for each, so it must not be called from a task
// of engineMainQ. On a running engine it does nothing and returns true.
bool Engine::start() {
    if (running_) return true;
    running_ = true;
    nextStatusReportMs_ = 0;
    EngineProcessValues &values = engineProcessValues();
    values.activeRtpProcessors = 0;
    processMonitor_.start();
    values.engineStartUtcMs = static_cast<uint64_t>(Utils::utcNowMs());
    // The last stop left the queues refusing tasks; without this the start task below would be
    // turned away.
    engineMainQ_->setAcceptingTasks(true);
    slowIo_->setAcceptingTasks(true);
    timelineQueries_->setAcceptingTasks(true);
    // Stays false when the task is refused as well as when the timer thread fails, so both end in
    // the failure path below.
    bool timersRunning = false;
    engineMainQ_->submitAndWait("start", [this, &timersRunning] { timersRunning = startTask(); });
    if (!timersRunning) {
        // No housekeeping, group timer or expiry would ever run: the start
        // fails, with nothing yet opened, and a later start tries again.
        EngineLog::error("cannot start the engine - its timer thread cannot be had");
        engineMainQ_->setAcceptingTasks(false);
        slowIo_->setAcceptingTasks(false);
        timelineQueries_->setAcceptingTasks(false);
        processMonitor_.stop();
        running_ = false;
        return false;
    }
    openTimelineStore();
    engineMainQ_->submitAndWait("startServices", [this] { startServicesTask(); });
    EngineLog::debug("engine started");
    return true;
}

void Engine::applyPoolLimits() {
    const auto &tuning = policy_.internals.tuning;
    constexpr uint64_t kMb = 1048576;
    struct Limits {
        IPoolBase *pool;
        uint32_t pooledMb;
        uint32_t pooledObjects;
        uint32_t activeObjects;
    };
    // Both buffer pools get the full buffer limits, not a share each: with maxPooledBufferMb at 4,
    // each of the two may keep 4 MB.
    const Limits limits[] = {
        {&rtpPacketPool_, tuning.maxPooledRtpMb, tuning.maxPooledRtpObjects, tuning.maxActiveRtpObjects},
        {&blobPacketPool_, tuning.maxPooledBlobMb, tuning.maxPooledBlobObjects, tuning.maxActiveBlobObjects},
        {&inboundPacketBufferPool_, tuning.maxPooledBufferMb, tuning.maxPooledBufferObjects,
         tuning.maxActiveBufferObjects},
        {&inputAudioBufferPool_, tuning.maxPooledBufferMb, tuning.maxPooledBufferObjects,
         tuning.maxActiveBufferObjects},
    };
    for (const auto &limit : limits) {
        // Worked out in 64 bits: 4 MB gives 4194304 bytes, and 4096 MB gives 4294967296, one more
        // than 32 bits can hold.
        limit.pool->setMaxPooledBytes(static_cast<uint64_t>(limit.pooledMb) * kMb);
        limit.pool->setMaxPooledObjects(limit.pooledObjects);
        limit.pool->setMaxActiveObjects(limit.activeObjects);
    }
}

// First part of a start, on engineMainQ. The timer thread comes before the database and the
// timelines, so that a start failing here has nothing to close again.
bool Engine::startTask() {
    EngineProcessValues &values = engineProcessValues();
    values.rtpProcessorAllocationsAllowed = 0;
    values.rtpProcessorAllocationsDenied = 0;
    values.shedding.clear();
    values.maxActiveRtpProcessors = policy_.internals.tuning.maxActiveRtpProcessors;
    applyPoolLimits();
    // Its callbacks only post to engineMainQ, one per group and expiry
    // period (and the datagrams a receive jitter impairment holds): in the
    // queue's class, so that no post preempts it.
    if (!timerManager_.start(ThreadClass::realTime)) return false;
    if (Utils::getEnvBool("TAVRIX_DISABLE_DATABASE", false)) {
        EngineLog::warning("database operation has been disabled by environment");
    } else {
        openDatabase();
    }
    // After openDatabase, because the timeline manager is configured with database_.
    startTimelines();
    return true;
}

void Engine::openTimelineStore() {
    // The rebuild of a large store reads every event file: seconds, or
    // minutes, that no task may hold engineMainQ or slowIo for. Nothing
    // else reaches the store yet, and no watchdog runs before
    // "startServices".
    if (startingTimelineManager_ != nullptr) startingTimelineManager_->start();
}

void Engine::startServicesTask() {
    // From here on the engine's tasks can reach the timelines; until this point
    // acquireGroupTimeline answers null. The store is already open by now, so no task meets it in
    // the middle of its rebuild.
    timelineManager_ = std::move(startingTimelineManager_);
    setupDiscovery();
    databaseMaintenance_ = false;
    loadExternalCodecModules();
    // Set before the timer exists, as performHousekeeping does nothing while it is false.
    housekeepingEnabled_ = true;
    lastTaskQueueStatsMs_ = 0;
    lastHousekeepingMs_ = 0;
    lastDatabaseCheckMs_ = 0;
    cleanupNeeded_ = true;
    housekeepingTimerId_ = timerManager_.setTimer(&Engine::housekeepingTimerCallback, this,
                                                  static_cast<uint64_t>(policy_.internals.housekeeperIntervalMs), true);
    const auto &watchdog = policy_.internals.watchdog;
    // A process halted at a breakpoint looks like a hung queue, and with abortOnHang set the
    // watchdog could end it under the debugger.
    if (Utils::isDebuggerAttached()) {
        EngineLog::warning("watchdog has been disabled due to this process being debugged");
    } else if (!watchdog.enabled) {
        EngineLog::error("watchdog has been disabled by policy");
    } else {
        TaskExecutor::WatchdogSettings mainSettings;
        mainSettings.enabled = true;
        mainSettings.intervalMs = watchdog.intervalMs;
        mainSettings.hangDetectionMs = watchdog.hangDetectionMs;
        mainSettings.abortOnHang = watchdog.abortOnHang;
        mainSettings.slowExecutionThresholdMs = watchdog.slowExecutionThresholdMs;
        engineMainQ_->startWatchdog(&mainSettings);
        // slowIo runs long file and database work: fixed, lenient settings.
        TaskExecutor::WatchdogSettings slowSettings;
        slowSettings.enabled = true;
        slowSettings.intervalMs = 180000;
        slowSettings.hangDetectionMs = 60000;
        slowSettings.abortOnHang = true;
        slowSettings.slowExecutionThresholdMs = 15000;
        slowIo_->startWatchdog(&slowSettings);
    }
    const int32_t slow = watchdog.slowExecutionThresholdMs;
    // Zero and negative settings are passed as 0. A plain cast of -1 would give
    // 18446744073709551615 instead.
    engineMainQ_->setSlowExecutionThresholdMs(slow > 0 ? static_cast<uint64_t>(slow) : 0);
}

// Prepares the timeline manager without starting it. Disabled timelines, a missing factory and a
// failed configure all end with no manager; the engine starts anyway and merely records nothing.
void Engine::startTimelines() {
    if (!policy_.timelines.enabled) {
        EngineLog::info("timeline recording has been disabled");
        return;
    }
    std::unique_ptr<ITimelineManager> manager;
    if (factories_.makeTimelineManager) manager = factories_.makeTimelineManager();
    if (manager == nullptr) {
        EngineLog::warning("no timeline manager available - timeline recording disabled");
        return;
    }
    manager->setTaskQueue(slowIo_.get());
    manager->setQueryQueue(timelineQueries_.get());
    manager->setNodeId(identity_.nodeId);
    manager->setEventNotifier(this);
    // Asked once and handed to both calls below, so that the manager and the engine's record of
    // the database go by the same answer.
    const bool maintenance = timelineStoreMaintenance();
    // A manager that refuses its settings is destroyed on return. The database does not count as
    // taken by a timeline store then, as the next line is not reached.
    if (!manager->configure(policy_.timelines, database_, maintenance)) return;
    // Belongs between configure and the manager's start in openTimelineStore: the in-use mark
    // beside the database has to exist before the store writes its first row.
    timelineStoreTookDatabase(maintenance);
    manager->setMissingRowsRecorded(missingRowsRecorded());
    timelineWorkFinished_ = false;
    // Started on the starting thread (openTimelineStore).
    startingTimelineManager_ = std::move(manager);
}

void Engine::stopTimelineQueries() {
    // finishTimelineWork has answered and drained every query queued before
    // the stop. What is left here was begun since, or the stop came without
    // it (from one of the engine's own queues), and engineMainQ, running the
    // stop, takes no answer any more: queued queries are dropped, and the
    // one running ends at once, whether it waits for the queued writes,
    // reads rows or runs a raw statement (whose thread, cut short, ends on
    // its own). This wait ends it before the database it reads is closed.
    timelineQueries_->discardPendingTasks();
    if (timelineManager_ != nullptr) timelineManager_->stopQueries();
    // An empty task used as a barrier: the wait ends when the query running ahead of it has ended.
    // It is queued after the discard, which would otherwise drop it too.
    timelineQueries_->submitAndWait("drainTimelineQueries", [] {});
    timelineQueries_->setAcceptingTasks(false);
}

// Null when recording is disabled or could not be set up, and before startServicesTask and after
// internalStop, so callers must be ready for a group without a timeline.
Timeline *Engine::acquireGroupTimeline(const std::string &groupId, const std::string &groupName) {
    if (timelineManager_ == nullptr) return nullptr;
    return timelineManager_->getTimelineForGroup(groupId, groupName);
}

uint64_t Engine::timelineAudioEventMaxBytes() const {
    const int32_t megabytes = policy_.timelines.maxAudioEventMemMb;
    // Decimal megabytes, unlike the 1048576 bytes used for the pools: 5 gives 5000000 bytes. Zero
    // and negative settings give 0.
    return megabytes > 0 ? static_cast<uint64_t>(megabytes) * 1000000u : 0;
}

// Fills the gaps in the discovery settings, then configures and starts the manager. The defaults
// are written into policy_ itself, so a second start under the same policy finds them filled in.
void Engine::setupDiscovery() {
    if (discoveryManager_ == nullptr) return;
    auto &discovery = policy_.discovery;
    if (!discovery.vennoril.enabled && !discovery.ssdp.enabled && !discovery.sap.enabled &&
        !discovery.cistech.enabled && !discovery.trellisware.enabled) {
        EngineLog::info("discovery has been disabled");
        return;
    }
    const std::string &defaultNic = policy_.networking.defaultNic;
    for (std::string *name : {&discovery.vennoril.interfaceName, &discovery.ssdp.interfaceName,
                              &discovery.sap.interfaceName, &discovery.cistech.interfaceName}) {
        if (name->empty()) *name = defaultNic;
    }
    auto &vennorilSecurity = discovery.vennoril.security;
    if (discovery.vennoril.enabled && (vennorilSecurity.certificate.empty() || vennorilSecurity.key.empty())) {
        vennorilSecurity.certificate = policy_.security.certificate.certificate;
        vennorilSecurity.key = policy_.security.certificate.key;
        EngineLog::info("assigned engine default certificate and key for vennoril discovery");
    }
    // A manager that does not accept the settings is not started; the engine then runs without
    // discovery and the start goes on.
    if (discoveryManager_->configure(discovery)) discoveryManager_->start();
}

// This and deleteAllGroups only hand the work over, the flag telling deletion from leaving. A
// caller that needs it finished follows with waitForBulkGroupWork, as stop() does.
void Engine::leaveAllGroups() { postBulkGroupWork(false); }

void Engine::deleteAllGroups() { postBulkGroupWork(true); }

// Called by stop() and performCleanup on the caller's thread, to carry out the slow end of the
// timelines before the stop task. It takes the manager's pointer on engineMainQ, where running_
// and the manager change, and then waits here without holding that queue.
void Engine::finishTimelineWork() {
    // A thread of one of the engine's own queues (no path of the library's
    // stops from there) cannot wait here: a wait on its own queue never
    // ends. The stop task then ends the timeline work itself, in
    // internalStop, on engineMainQ.
    TaskExecutor *current = TaskExecutor::currentExecutor();
    if (current == engineMainQ_.get() || current == slowIo_.get() || current == timelineQueries_.get()) return;
    ITimelineManager *timelines = nullptr;
    engineMainQ_->submitAndWait("stopTimelineQueries", [this, &timelines] {
        if (!running_ || timelineManager_ == nullptr || timelineWorkFinished_) return;
        timelines = timelineManager_.get();
        // Writes queued from here on are dropped: the groups are gone, and
        // those queued before all land. slowIo's watchdog runs on while they
        // do; the probes it sends meanwhile are refused, which it takes for
        // no hang, however long the writes take.
        slowIo_->setAcceptingTasks(false);
        timelines->stopQueries();
    });
    if (timelines == nullptr) return;
    // Only this thread stops or destroys the manager (the stop task runs
    // after this), so the pointer holds. The query running ends at once,
    // and each one still queued, run now, is answered at once that the
    // engine stopped: the host asked for them before the stop, and their
    // answers go on ahead of the stop task. The writes, here, take as long
    // as they need, and an ephemeral store's purge follows them.
    timelineQueries_->submitAndWait("drainTimelineQueries", [] {});
    timelines->stop();
    // Tells internalStop that the manager is stopped already, so that it does not stop it a second
    // time. The stop task is queued after this, so it sees the flag.
    timelineWorkFinished_ = true;
}

// Stops in an order that lets work in progress land: groups are left, then deleted, then that work
// is waited for, and only then do the timelines end, so that the last events of the groups are
// still written. Waits on engineMainQ.
void Engine::stop() {
    processMonitor_.stop();
    leaveAllGroups();
    deleteAllGroups();
    waitForBulkGroupWork();
    // Queries and queued writes of a large store take seconds: they end
    // here, on the stopping thread, so that the task "stop" stays short
    // and engineMainQ's watchdog never waits on them.
    finishTimelineWork();
    // The queue begins to refuse tasks while this one is still running on it, so nothing new can
    // line up behind the stop. running_ is checked inside the task, which makes a second stop
    // harmless.
    engineMainQ_->submitAndWait("stop", [this] {
        engineMainQ_->setAcceptingTasks(false);
        slowIo_->setAcceptingTasks(false);
        if (running_) {
            internalStop();
            // Called on engineMainQ after a real stop only, so the handler must not wait for that
            // queue. A cleanup that stops a running engine goes straight to internalStop and does
            // not call it.
            if (stoppedHandler_) stoppedHandler_();
        }
    });
}

// The one teardown that both stop() and the cleanup reach, on engineMainQ. Timers go first, so
// that nothing new is triggered, then bridges, groups, discovery and relay links, then the
// timelines these may have written to, and after them the database.
void Engine::internalStop() {
    if (!running_) {
        EngineLog::debug("_internal_stop already stopped");
        return;
    }
    EngineLog::debug("_internal_stop");
    // Also needed where stop() has done it already, as performCleanup opens the queues again
    // before it gets here.
    engineMainQ_->setAcceptingTasks(false);
    slowIo_->setAcceptingTasks(false);
    running_ = false;
    timerManager_.stop();
    discardAllCoreTimers();
    housekeepingEnabled_ = false;
    if (housekeepingTimerId_ != 0) {
        timerManager_.cancelTimer(housekeepingTimerId_);
        housekeepingTimerId_ = 0;
    }
    deleteAllBridgesForStop();
    deleteAllGroupsForStop();
    if (discoveryManager_ != nullptr) discoveryManager_->stop();
    stopSharedRelayLinksForStop();
    stopTimelineQueries();
    if (timelineManager_ != nullptr) {
        // Short unless the stop came another way than Engine::stop (a
        // cleanup of a running engine): the writes then land here.
        if (!timelineWorkFinished_) timelineManager_->stop();
        // Asked after the last writes have ended and before the manager is destroyed, so the
        // answer covers them and is kept until the database is closed.
        timelineRowsMissing_ = timelineManager_->missingRowsReason();
        timelineManager_.reset();
    }
    timelineWorkFinished_ = false;
    endAllFileRecordings();
    stopAllDelayedAudioInputs();
    audioSystemShutdown();
    // The timeline manager was given database_, so it has to be gone before this.
    closeDatabase();
    engineMainQ_->stopWatchdog();
    slowIo_->stopWatchdog();
    // Near the very end, because code of a loaded module cannot run once it is unloaded: groups,
    // recordings and audio are down by now.
    unloadExternalCodecModules();
    EngineLog::debug("engine stopped @ _internal_stop");
}

// Called by the timer manager. It only posts, so that housekeeping runs on engineMainQ like the
// other control work; once a stop has begun, the queue refuses the post.
void Engine::housekeepingTimerCallback(uint64_t, void *context) {
    auto *engine = static_cast<Engine *>(context);
    engine->engineMainQ_->submit("performHousekeeping", [engine] { engine->performHousekeeping(); });
}

// Before the first pass there is no last time, and the current one stands in. With an interval of
// 1000 ms, a last pass at 5000 gives 6000.
uint64_t Engine::nextHousekeepingTime() const {
    uint64_t last = lastHousekeepingMs_.load();
    if (last == 0) last = static_cast<uint64_t>(Utils::steadyNowMs());
    return last + static_cast<uint64_t>(policy_.internals.housekeeperIntervalMs);
}

void Engine::performHousekeeping() {
    // A pass queued just before the stop may still come up for execution after it; this keeps it
    // from touching what is already torn down.
    if (!housekeepingEnabled_) return;
    const uint64_t now = static_cast<uint64_t>(Utils::steadyNowMs());
    // Stored at the start of a pass, so the time that nextHousekeepingTime gives does not move
    // with how long the pass takes.
    lastHousekeepingMs_ = now;
    TaskExecutor &queue = *engineMainQ_;

    const int32_t statsInterval = policy_.internals.logTaskQueueStatsIntervalMs;
    if (statsInterval > 0 && now - lastTaskQueueStatsMs_ > static_cast<uint64_t>(statsInterval)) {
        lastTaskQueueStatsMs_ = now;
        const TaskExecutor::Statistics s = queue.getStatistics();
        EngineLog::info("task queue depth=%llu, maxDepth=%llu, opsExecuted=%llu, wakeups=%llu, spuriousWakeups=%llu, "
                "minExecMs=%.6f, maxExecMs=%.6f, avgExecMs=%.6f",
                static_cast<unsigned long long>(s.normalPriorityQueueDepth + s.lowPriorityQueueDepth),
                static_cast<unsigned long long>(s.normalPriorityQueueMaxDepth + s.lowPriorityQueueMaxDepth),
                static_cast<unsigned long long>(s.count), static_cast<unsigned long long>(s.wakeUps),
                static_cast<unsigned long long>(s.spuriousWakeups), s.minExecNanos / 1000000.0,
                s.maxExecNanos / 1000000.0, s.avgExecNanos / 1000000.0);
    }
    {
        ScopedOperation operation(queue, "Engine:5094");
        checkSpeakersForInactivity();
    }
    // The slower steps each keep their own last time and are due once enough has passed, so they
    // fall on the first pass after that: with a pass every 1000 ms, this one comes about every
    // fifth.
    if (timelineManager_ != nullptr && now - lastTimelineGroomMs_ >= 5000) {
        ScopedOperation operation(queue, "Engine:5166");
        lastTimelineGroomMs_ = now;
        timelineManager_->groomEvents();
    }
    if (discoveryManager_ != nullptr && now - lastDiscoveryHousekeepingMs_ >= 10000) {
        ScopedOperation operation(queue, "Engine:5178");
        lastDiscoveryHousekeepingMs_ = now;
        discoveryManager_->performHouseKeeping();
    }
    {
        ScopedOperation operation(queue, "Engine:5190");
        housekeepGroups();
    }
    // A flood of outside lines that stopped leaves its held-back count; it
    // is written here when no other line follows.
    flushProcessLineThrottle();
    // Decided once for the pass and handed on, so that the relay links are judged by one decision
    // rather than each by a clock reading of its own.
    bool roundtripTurn = false;
    {
        ScopedOperation operation(queue, "Engine:5200");
        const int32_t interval = policy_.networking.zuvanpointRtTestIntervalMs;
        if (now - lastRoundtripTestMs_ >= static_cast<uint64_t>(interval > 0 ? interval : 0)) {
            lastRoundtripTestMs_ = now;
            roundtripTurn = true;
        }
    }
    {
        ScopedOperation operation(queue, "Engine:5210");
        housekeepRelayLinks(now, roundtripTurn);
    }
    {
        ScopedOperation operation(queue, "Engine:5242");
        checkOnDelayedAudioInputs(now);
    }
    if (now - lastDatabaseCheckMs_ > 59999) {
        ScopedOperation operation(queue, "Engine:5255");
        lastDatabaseCheckMs_ = now;
        cleanDatabase();
    }
    markDatabaseInUse();
    {
        ScopedOperation operation(queue, "Engine:5277");
        buildStatusReport();
    }
}

// ---- audio device registry ----

int32_t Engine::nextAudioDeviceId() {
    // Bounded: with every id taken the counter would otherwise spin forever.
    for (int32_t tries = 0; tries < kMaxDeviceId; ++tries) {
        // Ids go up from the last one given and start again at 1 after 32767, so an id just freed
        // is not handed out again at once. 0 is not a valid id and stands for none left. The
        // caller must hold deviceMutex_ until the entry is stored, or two callers could get the
        // same id.
        ++audioIdCounter_;
        if (audioIdCounter_ < 1 || audioIdCounter_ > kMaxDeviceId) audioIdCounter_ = 1;
        if (audioDevices_.find(static_cast<int16_t>(audioIdCounter_)) == audioDevices_.end()) return audioIdCounter_;
    }
    return 0;
}

// Adds a device that the host drives through controlFn. Returns its id, from 1 to 32767, or -2 for
// a bad descriptor or a full registry. The descriptor is checked before the lock is taken, so a
// bad one does not touch the registry.
int32_t Engine::audioDeviceRegister(const char *descriptorJson, AudioDeviceControlFn controlFn) {
    auto entry = std::make_shared<RegistryAudioDevice>();
    entry->controlFn = controlFn;
    auto &d = entry->descriptor;
    const char *problem = nullptr;
    if (!d.deserialize(descriptorJson)) {
        problem = "cannot parse audio device descriptor JSON configuration";
    } else if (d.samplingRate != 8000 && d.samplingRate != 16000) {
        problem = "audio device descriptor has an invalid sampling rate";
    } else if (d.channels != 1 && d.channels != 2) {
        problem = "audio device descriptor has an invalid channel count";
    } else if (d.direction != 1 && d.direction != 2) {
        problem = "audio device descriptor has an invalid direction";
    }
    if (problem != nullptr) {
        EngineLog::error(problem);
        return -2;
    }
    std::lock_guard<std::recursive_mutex> lock(deviceMutex_);
    const int32_t id = nextAudioDeviceId();
    if (id == 0) {
        EngineLog::error("audioDeviceRegister found no free device id");
        return -2;
    }
    // Overwrites whatever the descriptor text said: id, origin and presence are for the engine to
    // decide.
    d.deviceId = id;
    d.isAdad = true;
    d.isPresent = true;
    EngineLog::debug("audioDeviceRegister returning an id of %d", id);
    audioDevices_[static_cast<int16_t>(id)] = std::move(entry);
    return id;
}

// Returns 0 whether or not something was removed. An id beyond the range finds nothing: 40000 cast
// to int16_t is -25536, and no key is negative.
int32_t Engine::audioDeviceUnregister(uint16_t deviceId) {
    std::lock_guard<std::recursive_mutex> lock(deviceMutex_);
    auto it = audioDevices_.find(static_cast<int16_t>(deviceId));
    if (it == audioDevices_.end()) return 0;
    if (!it->second->descriptor.isAdad) {
        EngineLog::error("audioDeviceUnregister attempted to unregister a non-adad device %d", static_cast<int>(deviceId));
        return 0;
    }
    // Entries are shared pointers, so code holding a copy of one keeps its record after it has
    // left the registry.
    audioDevices_.erase(it);
    return 0;
}

std::string Engine::getAudioDevicesJson() {
    EngineLog::debug("{%p} getAudioDevicesJson", static_cast<void *>(this));
    auto build = [this] {
        std::lock_guard<std::recursive_mutex> lock(deviceMutex_);
        ConfigurationObjects::ListOfAudioDeviceDescriptor list;
        for (const auto &entry : audioDevices_) list.list.push_back(entry.second->descriptor);
        return list.serialize(-1);
    };
    std::string out;
    // The registry has its own lock, so a stopped engine (queue refusing
    // work) still answers from the caller's thread.
    if (!engineMainQ_->submitAndWait("getAudioDevicesJson", [&out, &build] { out = build(); })) out = build();
    return out;
}

// Collects the devices from the policy or the operating system and merges them into the registry.
// With audio disabled as a whole it leaves the registry alone; with only the hardware disabled the
// null output and the named devices are still listed.
void Engine::buildAudioDeviceList(bool clearFirst) {
    const auto &audio = policy_.audio;
    if (!audio.enabled) return;
    std::vector<SystemAudioDeviceInfo> inputs;
    std::vector<SystemAudioDeviceInfo> outputs;
    if (audio.hardwareEnabled) {
        // Chosen for each direction separately: a policy that lists inputs but no outputs gets its
        // own inputs and the system's outputs. The numbers passed to the enumeration are the
        // descriptor's directions, 1 for input and 2 for output.
        if (!audio.registry.inputs.empty()) {
            inputs = fromRegistry(audio.registry.inputs);
        } else if (factories_.enumerateAudioDevices) {
            inputs = factories_.enumerateAudioDevices(1);
        }
        if (!audio.registry.outputs.empty()) {
            outputs = fromRegistry(audio.registry.outputs);
        } else if (factories_.enumerateAudioDevices) {
            outputs = factories_.enumerateAudioDevices(2);
        }
        if (!factories_.enumerateAudioDevices && (audio.registry.inputs.empty() || audio.registry.outputs.empty())) {
            EngineLog::warning("no audio device enumeration available - operating system devices not listed");
        }
    } else {
        EngineLog::info("hardware audio disabled");
    }
    SystemAudioDeviceInfo nullOutput;
    nullOutput.hardwareId = kNullOutputDeviceName;
    nullOutput.name = kNullOutputDeviceName;
    nullOutput.manufacturer = "ZuvanTek Systems";
    outputs.push_back(nullOutput);

    // Taken only now, so that a slow enumeration does not hold up host threads that register or
    // look up devices.
    std::lock_guard<std::recursive_mutex> lock(deviceMutex_);
    if (clearFirst) clearAudioDeviceRegistry();
    mergeAudioDeviceRegistry(inputs, outputs);
}

void Engine::clearAudioDeviceRegistry() { audioDevices_.clear(); }

void Engine::mergeAudioDeviceRegistry(const std::vector<SystemAudioDeviceInfo> &inputs,
                                      const std::vector<SystemAudioDeviceInfo> &outputs) {
    // Application devices exist as long as the host keeps them registered;
    // no operating system listing can make them absent.
    for (auto &entry : audioDevices_) {
        if (!entry.second->descriptor.isAdad) entry.second->descriptor.isPresent = false;
    }
    const std::vector<SystemAudioDeviceInfo> namedInputs = fromNamed(policy_.namedAudioDevices.inputs);
    const std::vector<SystemAudioDeviceInfo> namedOutputs = fromNamed(policy_.namedAudioDevices.outputs);
    // Pairs each list with its direction. Named devices follow the listed ones of the same
    // direction, so a named one equal in all fields to a listed one finds that entry and is not
    // added twice.
    const std::pair<const std::vector<SystemAudioDeviceInfo> *, int32_t> lists[] = {
        {&inputs, 1}, {&namedInputs, 1}, {&outputs, 2}, {&namedOutputs, 2}};
    for (const auto &list : lists) {
        for (const auto &info : *list.first) {
            bool found = false;
            for (auto &entry : audioDevices_) {
                // A device seen before keeps its entry and its id. One that is missing from a
                // listing stays in the registry as not present, and on its return is found here
                // and gets its old id back.
                if (sameDevice(entry.second->descriptor, list.second, info)) {
                    entry.second->descriptor.isPresent = true;
                    found = true;
                    break;
                }
            }
            if (found) continue;
            const int32_t id = nextAudioDeviceId();
            if (id == 0) {
                EngineLog::error("audio device registry is full - '%s' not added", info.name.c_str());
                // Goes on instead of giving up: later devices in the lists may already have an
                // entry, which needs no new id but must still be marked present.
                continue;
            }
            auto entry = std::make_shared<RegistryAudioDevice>();
            auto &d = entry->descriptor;
            d.deviceId = id;
            d.direction = static_cast<ConfigurationObjects::AudioDeviceDescriptor::Direction>(list.second);
            d.name = info.name;
            d.manufacturer = info.manufacturer;
            d.model = info.model;
            d.hardwareId = info.hardwareId;
            d.serialNumber = info.serialNumber;
            d.type = info.type;
            d.extra = info.extra;
            d.isDefault = info.isDefault;
            d.isPresent = true;
            // Listed devices carry the engine's own rate and channel count, while a device
            // registered by the host keeps those of its descriptor.
            d.samplingRate = policy_.audio.internalRate;
            d.channels = policy_.audio.internalChannels;
            // Puts the entry under the rule of the listings: the next merge may mark it absent,
            // and audioDeviceUnregister refuses to remove it.
            d.isAdad = false;
            audioDevices_[static_cast<int16_t>(id)] = std::move(entry);
        }
    }
}
