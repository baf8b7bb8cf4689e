/*
 * Sets up, changes and tears down one group and runs the work queued for it. configure stores the
 * settings and then builds crypto, the mixing encoder and the audio devices from that stored copy;
 * reconfigure later swaps devices alone. Work from elsewhere comes in as closures through postTask
 * or as buffer records through pushWork, and either way a group reference is held until it has run
 * or been discarded. Housekeeping expires old entries, and a group puts itself on the housekeeping
 * list when it has something to expire or restart.
 */
#include "tavrix/group/group.h"

#include <algorithm>
#include <cstring>

#include "config/engine_policy.h"
#include "config/identity.h"
#include "foundation/system_monotonic_clock.h"
#include "foundation/task_executor.h"
#include "foundation/timer_manager.h"
#include "foundation/utils_encoding.h"
#include "foundation/utils_env.h"
#include "foundation/utils_text.h"
#include "foundation/utils_uuid.h"
#include "media/blob_packet.h"
#include "media/i_pooled_object.h"
#include "media/i_pooled_packet.h"
#include "media/referenced_buffer.h"
#include "shared/crypto_password.h"
#include "shared/crypto_random.h"
#include "shared/transformer.h"
#include "tavrix/audio/audio_input.h"
#include "tavrix/audio/audio_output.h"
#include "tavrix/codecs/audio_entity.h"
#include "tavrix/codecs/i_encoder.h"
#include "tavrix/codecs/rtp_packet.h"
#include "tavrix/codecs/rtp_payload_manager.h"
#include "tavrix/group/group_housekeeping_list.h"
#include "tavrix/group/group_log.h"
#include "tavrix/group/i_group_engine.h"
#include "tavrix/group/p_capper.h"

namespace {

// Statuses handed to endTx when an audio URI ends the transmission: the first for a stop or a
// completed playback, the second when it could not start.
constexpr int32_t kAudioEntityEndStatusNormal = 2;
constexpr int32_t kAudioEntityEndStatusStartFailed = -10;

// Size of the lbCrypto IV pool for a derived key: a fixed base plus four
// bytes of the key, so that peers with the same password agree on it.
size_t ivPoolLengthForKey(const unsigned char *key) {
    // Each byte adds 0 to 255, so the length lies between 8192 and 9212. Bytes 1, 2, 3 and 5 at
    // the four indexes give 8203. Changing the base or the indexes would leave this side with a
    // different pool from a peer that still uses the present ones.
    return 8192 + static_cast<size_t>(key[0]) + key[1] + key[2] + key[4];
}

} // namespace

// ---- construction and links ----

Group::Group() {
    // Read once, when the group is built, so a later change of the environment does not reach an
    // existing group.
    dropAllIncomingPackets_ = Utils::getEnvBool("TAVRIX_GROUP_DROP_ALL_INCOMING", false);
}

Group::~Group() {
    // Leaves the list first, so that housekeeping is not pointed at a group that is already half
    // torn down.
    if (housekeepingList_ != nullptr) housekeepingList_->remove(this);
    // An armed expiry timer holds a group reference, so none is armed here.
    expiryTimerId_ = 0;

    // A registered transmit timer holds a group reference, so leave has
    // stopped it; only packets queued since may be left.
    for (IPooledPacket *packet : txSmoothingQueue_) packet->pooledObject()->release();
    txSmoothingQueue_.clear();

    // An armed drain holds a group reference, so the work queue is empty
    // here; a record pushed without arming would still be released.
    std::vector<GroupWorkRecord> leftover;
    workQueue_.takeAllAndDisarm(leftover);
    for (const GroupWorkRecord &record : leftover) releaseWorkRecord(record);

    // The speaker must never poll a processor that is about to go.
    for (auto &entry : inboundProcessors_) detachFromSpeaker(entry.second.get());
    releaseAudioDevices();

    encryptor_.reset();
    decryptor_.reset();

    relayStreams_.clear();

    // A transmit event still open is ended while the timeline is still held.
    endTxTimelineEvent();
    releaseTimeline();

    bridgePeers_.clear();

    closeCaptureFiles();

    pcmPowerIn_.setOn(false);
    pcmPowerOut_.setOn(false);

    bridgeMixingEncoder_.reset();
}

void Group::setTaskQueue(TaskExecutor *engineMainQ) { taskQueue_ = engineMainQ; }
void Group::setEngine(IGroupEngine *engine) { engine_ = engine; }
void Group::setId(const std::string &id) {
    id_ = id;
    logId_ = Utils::logSafe(id);
    // At most 101 characters: the six of the prefix and up to 95 of the id. A shorter id is used
    // whole, and two ids alike in their first 95 characters share a key.
    impairmentKey_ = "group:" + id.substr(0, 95);
}
void Group::setClock(IMonotonicClock *clock) { clock_ = clock; }

// Uses the system's monotonic clock until setClock supplies another. Times stored under one clock
// mean nothing under another, so the clock belongs in place before deadlines are kept.
uint64_t Group::nowMs() const {
    IMonotonicClock &clock = clock_ != nullptr ? *clock_ : SystemMonotonicClock::instance();
    return static_cast<uint64_t>(clock.nowMs());
}

const std::string &Group::id() const { return id_; }
int32_t Group::type() const { return static_cast<int32_t>(configuration_.type); }
bool Group::isJoined() const { return joined_; }

// Judges by the active path alone: a relay that is connected does not count while the direct path
// is the active one, and with neither active the answer is false.
bool Group::isConnected() const {
    if (activePath_ == kPathDirect) return directState_ == kStateConnected;
    if (activePath_ == kPathRelay) return relayState_ == kStateConnected;
    return false;
}

bool Group::isRxMuted() const { return configuration_.audio.outputMuted; }
bool Group::isTxMuted() const { return txMuted_; }
std::string Group::alias() const { return configuration_.alias; }
bool Group::hasPcmPowerTrackerIn() const { return pcmPowerIn_.isOn(); }
bool Group::hasPcmPowerTrackerOut() const { return pcmPowerOut_.isOn(); }

// Stores the pointer without looking for an earlier entry, so adding the same leaf twice yields
// two entries.
void Group::addLeaf(Leaf *leaf, const std::string &missionId) {
    RelayStreamEntry entry;
    entry.link = leaf;
    entry.missionId = missionId;
    relayStreams_.push_back(std::move(entry));
}

// Appends to the caller's vector and leaves what it already holds.
void Group::collectLeaves(std::vector<Leaf *> &leaves) {
    for (const RelayStreamEntry &entry : relayStreams_) leaves.push_back(entry.link);
}

// An empty list means no restriction, so the group then belongs with any presence group. Otherwise
// one match, ignoring case, is enough.
bool Group::hasPresenceGroupAffinity(const std::string &presenceGroupId) const {
    const std::vector<std::string> &affinities = configuration_.presenceGroupAffinities;
    if (affinities.empty()) return true;
    return std::any_of(affinities.begin(), affinities.end(),
                       [&](const std::string &id) { return Utils::equalsIgnoringCase(id, presenceGroupId); });
}

Group::RtpTxState Group::makeRtpTxState() const {
    const ConfigurationObjects::RtpProfile &profile = configuration_.rtpProfile;
    RtpTxState state;
    state.ssrc = Crypto::random32();
    // The offset counts 8 units per millisecond: a range of 2000 ms adds 16001 to the random
    // start. The sum is unsigned and wraps at 32 bits.
    state.timestamp = Crypto::random32() + 8u * static_cast<uint32_t>(profile.latePacketTimestampRangeMs) + 1u;
    // The cast wraps the sum to 16 bits: a random 65530 with a range of 100 gives 65631, kept as
    // 95.
    state.sequence =
        static_cast<uint16_t>(Crypto::random16() + static_cast<uint16_t>(profile.latePacketSequenceRange) + 1u);
    state.markerPending = true;
    return state;
}

// ---- configure ----

bool Group::configure(const ConfigurationObjects::Group &configuration, int32_t *reason) {
    // A null reason is redirected to a local, so that the steps below can write it without
    // checking.
    int32_t unused = 0;
    if (reason == nullptr) reason = &unused;
    *reason = 0;

    if (dropAllIncomingPackets_.load()) {
        GroupLog::warning("------------->_dropAllIncomingPackets has been set to true, all incoming packets will be "
                          "dropped");
    }

    // Copied before anything else because makeRtpTxState, setupCrypto and noteHousekeepingWork
    // read configuration_, not the argument. The copy stays in place when a later step returns
    // false.
    configuration_ = configuration;
    noteHousekeepingWork();
    txRtp_ = makeRtpTxState();

    if (engine_ != nullptr) {
        const ConfigurationObjects::Identity &identity = engine_->identity();
        presenceDescriptor_.identity.nodeId = identity.nodeId;
        presenceDescriptor_.identity.userId = identity.userId;
        presenceDescriptor_.identity.displayName = identity.displayName;
        presenceDescriptor_.identity.avatar = identity.avatar;
    }

    // Checked before crypto, encoder or devices are made, so this refusal has nothing to give
    // back.
    if (configuration_.appTransport.enabled && configuration_.appTransport.id.empty()) {
        GroupLog::errorRepeated("configure: app transport id '%s' is not valid",
                                Utils::logSafe(configuration_.appTransport.id).c_str());
        *reason = -11;
        return false;
    }

    if (!setupCrypto()) {
        *reason = -6;
        return false;
    }

    ConfigurationObjects::TxAudio &txAudio = configuration_.txAudio;
    // Settled in the stored copy, so that readers of initialHeaderBurst need not look at noHdrExt
    // as well.
    if (txAudio.noHdrExt) txAudio.initialHeaderBurst = 0;

    // False without an engine, which is what lets the device calls below use engine_ without a
    // null check.
    const bool engineAudioEnabled = engine_ != nullptr && engine_->policy().audio.enabled;

    if (configuration_.type == ConfigurationObjects::Group::gtAudio) {
        // The mixed bridge stream has its own random SSRC, timestamp and sequence, apart from
        // those in txRtp_.
        bridgeTxRtp_ = makeRtpTxState();

        RtpPayloadManager *payloads = engine_ != nullptr ? engine_->getRtpPayloadManager() : nullptr;
        if (payloads != nullptr) {
            bridgeMixingEncoder_ =
                payloads->createEncoder(static_cast<uint32_t>(txAudio.resolvedCodecId), txAudio.dtx);
        }
        // Needed by an audio group even when txAudio is disabled. Without an engine there is no
        // payload manager, so a first configure of an audio group ends here.
        if (bridgeMixingEncoder_ == nullptr) {
            GroupLog::errorRepeated("queueToTransmitter: cannot create encoder");
            return false;
        }
        if (!initializeBridgeTxTiming(bridgeMixingEncoder_.get())) {
            GroupLog::errorRepeated("configure: cannot start bridge mixing encoder");
            return false;
        }
        buildMixedStreamHeaderExtension();

        if (txAudio.enabled && txAudio.resolvedCodecId != 0) {
            // Anything but a positive multiple of 10 becomes 10 and is not rounded: 25 turns into
            // 10, 0 turns into 10, and 60 stays.
            if (txAudio.framingMs < 10 || txAudio.framingMs % 10 != 0) txAudio.framingMs = 10;
            if (configuration_.audio.enabled && configuration_.audio.inputId >= 0 && engineAudioEnabled) {
                microphone_ = engine_->createAudioInput(configuration_.audio.inputId);
                if (microphone_ != nullptr) {
                    // This reference is the group's own; releaseAudioDevices or a device swap in
                    // reconfigure gives it back, after telling the engine.
                    microphone_->addRef();
                } else {
                    // The group works without a microphone: it can still
                    // receive, and transmit from an audio URI.
                    GroupLog::errorRepeated("configure: cannot create an input instance for device %d",
                                            configuration_.audio.inputId);
                }
            }
        }

        // A negative outputId asks for no speaker. One that is asked for but cannot be made fails
        // the whole configuration, unlike a missing microphone.
        if (configuration_.audio.enabled && configuration_.audio.outputId >= 0 && engineAudioEnabled) {
            speaker_ = engine_->createAudioOutput(configuration_.audio.outputId);
            if (speaker_ == nullptr) {
                GroupLog::errorRepeated("configure: cannot create an output instance for device %d",
                                        configuration_.audio.outputId);
                *reason = -8;
                return false;
            }
            speaker_->addRef();
        }
    }

    acquireTimeline();

    multicastFailoverEnabled_ = configuration_.enableMulticastFailover;
    // Engine policy wins over the group's wish. The member and the stored setting are both cleared
    // so that they keep agreeing.
    if (multicastFailoverEnabled_ && engine_ != nullptr && engine_->policy().networking.preventMulticastFailover) {
        GroupLog::warning("configure: multicast failover disabled due to engine policy preventMulticastFailover "
                          "setting");
        multicastFailoverEnabled_ = false;
        configuration_.enableMulticastFailover = false;
    }

    // Prepares fixed-size forms of both fields in the stored copy. A node id that does not parse
    // becomes all zero bytes; a short alias is padded with spaces and a long one loses its tail.
    for (ConfigurationObjects::Source &source : configuration_.ignoreSources) {
        if (!Utils::parseUuid(source.nodeId.c_str(), source.parsedNodeId.data())) source.parsedNodeId.fill(0);
        source.parsedAlias.fill(' ');
        std::memcpy(source.parsedAlias.data(), source.alias.data(),
                    std::min(source.alias.size(), source.parsedAlias.size()));
    }

    publishReaderShedRule();
    return true;
}

// Leaves encryptor and decryptor both set or both null. An empty password succeeds with both null,
// meaning no encryption; each failure returns false with both null, so no half-built pair remains.
bool Group::setupCrypto() {
    // The transformers go before the pool, because they were given its address.
    encryptor_.reset();
    decryptor_.reset();
    ivPool_.reset();
    ivPoolLength_ = 0;

    const std::string &password = configuration_.cryptoPassword;
    if (password.empty()) return true;

    // Two hex digits make one byte, with one byte to spare: 64 digits get room for 33 bytes and
    // fill 32.
    std::vector<uint8_t> passwordBytes(password.size() / 2 + 1);
    size_t byteCount = 0;
    if (Crypto::isValidHexPassword(password.c_str())) {
        byteCount = Utils::hexToBinary(password.c_str(), passwordBytes.data());
    }
    // Zero covers both a password that is not valid hex and a conversion that yielded nothing.
    if (byteCount == 0) {
        GroupLog::error("{%p} crypto password invalid", static_cast<void *>(this));
        return false;
    }

    unsigned char key[Crypto::kPasswordKeyLength] = {};
    if (Crypto::deriveKeyFromPassword(passwordBytes.data(), byteCount, key) !=
        static_cast<int>(Crypto::kPasswordKeyLength)) {
        GroupLog::error("{%p} PBKDF2 algorithm failed", static_cast<void *>(this));
        return false;
    }

    GroupLog::debug("{%p} crypto set", static_cast<void *>(this));
    encryptor_ = Crypto::newEncryptor(Crypto::kCryptoAes256Cbc, key, 256);
    if (encryptor_ == nullptr) {
        GroupLog::error("{%p} newEncryptor failed", static_cast<void *>(this));
        decryptor_.reset();
        return false;
    }
    decryptor_ = Crypto::newDecryptor(Crypto::kCryptoAes256Cbc, key, 256);
    if (decryptor_ == nullptr) {
        GroupLog::error("{%p} newDecryptor failed", static_cast<void *>(this));
        encryptor_.reset();
        return false;
    }

    if (!configuration_.lbCrypto) return true;

    const size_t poolLength = ivPoolLengthForKey(key);
    std::string certificate;
    std::string privateKey;
    if (engine_ != nullptr) {
        certificate = engine_->policy().security.certificate.certificate;
        privateKey = engine_->policy().security.certificate.key;
    }
    std::unique_ptr<unsigned char[]> pool;
    // The chain stops at the first failure, so setIvPool is reached only with a pool in hand.
    // Encryptor and decryptor get the same bytes and length, which have to match for one side to
    // read the other.
    const bool made =
        Crypto::createRandomBytesFromPassphrase(key, sizeof(key), poolLength, pool, certificate.c_str(),
                                                privateKey.c_str()) &&
        pool != nullptr && encryptor_->setIvPool(pool.get(), poolLength) &&
        decryptor_->setIvPool(pool.get(), poolLength);
    if (!made) {
        GroupLog::error("{%p} createRandomBytesFromPassphrase failed", static_cast<void *>(this));
        encryptor_.reset();
        decryptor_.reset();
        return false;
    }
    // Moving the pointer does not move the bytes, so the address passed to setIvPool stays valid
    // while the group holds the pool.
    ivPool_ = std::move(pool);
    ivPoolLength_ = poolLength;
    return true;
}

// ---- reconfigure ----

bool Group::reconfigure(const ConfigurationObjects::Group &configuration, int32_t *status) {
    // Works in two phases: new devices are obtained first, and the current ones are replaced once
    // nothing more can fail, so a refusal leaves the group as it was. The status is 1 on success
    // and negative on refusal.
    int32_t unused = 0;
    if (status == nullptr) status = &unused;
    *status = 0;

    // Group type and audio enablement come from the current settings; the argument supplies the
    // device ids and whether transmit audio is wanted. Nothing but the two ids is copied from it.
    const bool isAudio = configuration_.type == ConfigurationObjects::Group::gtAudio;
    const bool audioAllowed = configuration_.audio.enabled && engine_ != nullptr && engine_->policy().audio.enabled;
    AudioInput *newMicrophone = nullptr;
    AudioOutput *newSpeaker = nullptr;

    // Gives back whatever was obtained so far, for instance a new microphone when the speaker then
    // fails. A device exists here only if audioAllowed was true, so engine_ is not null.
    auto fail = [&](int32_t code) {
        if (newMicrophone != nullptr) {
            engine_->releaseAudioInput(newMicrophone);
            newMicrophone->release();
        }
        if (newSpeaker != nullptr) {
            engine_->releaseAudioOutput(newSpeaker);
            newSpeaker->release();
        }
        *status = code;
        return false;
    };

    if (configuration.txAudio.enabled && configuration.audio.inputId >= 0) {
        if (!isAudio) {
            GroupLog::error("reconfigure: cannot change audio device for a non-audio group");
            return fail(-9);
        }
        if (!audioAllowed) {
            GroupLog::error("reconfigure: cannot change audio device due to audio enablement");
            return fail(-8);
        }
        // The microphone may be feeding the transmission, so it is not swapped under it. A speaker
        // change has no such limit.
        if (transmitting_) {
            GroupLog::error("reconfigure: cannot change input device while transmitting");
            return fail(-7);
        }
        newMicrophone = engine_->createAudioInput(configuration.audio.inputId);
        if (newMicrophone != nullptr) {
            newMicrophone->addRef();
        } else {
            // Not a refusal: the current microphone and its id are kept, and the call can still
            // succeed.
            GroupLog::error("reconfigure: cannot create an input instance for device %d", configuration.audio.inputId);
        }
    }

    if (configuration.audio.outputId >= 0) {
        if (!isAudio) {
            GroupLog::error("reconfigure: cannot change audio device for a non-audio group");
            return fail(-9);
        }
        if (!audioAllowed) {
            GroupLog::error("reconfigure: cannot change audio device due to audio enablement");
            return fail(-8);
        }
        newSpeaker = engine_->createAudioOutput(configuration.audio.outputId);
        if (newSpeaker == nullptr) {
            GroupLog::error("reconfigure: cannot create an output instance for device %d",
                            configuration.audio.outputId);
            return fail(-5);
        }
        newSpeaker->addRef();
    }

    if (newMicrophone != nullptr) {
        if (microphone_ != nullptr) {
            engine_->releaseAudioInput(microphone_);
            microphone_->release();
        }
        microphone_ = newMicrophone;
        configuration_.audio.inputId = configuration.audio.inputId;
    }
    if (newSpeaker != nullptr) {
        // Inbound processors move from the old speaker to the new one.
        for (auto &entry : inboundProcessors_) detachFromSpeaker(entry.second.get());
        // Released after the processors are detached from it. speaker_ has to name the new device
        // before the loop below, since attachToSpeaker is told the processor and not the speaker.
        if (speaker_ != nullptr) {
            engine_->releaseAudioOutput(speaker_);
            speaker_->release();
        }
        speaker_ = newSpeaker;
        configuration_.audio.outputId = configuration.audio.outputId;
        for (auto &entry : inboundProcessors_) attachToSpeaker(entry.second.get());
    }
    *status = 1;
    return true;
}

// The loop goes through the addresses of the members so that it can null them, which makes a
// second call do nothing. The engine is told before the group drops its own reference, while the
// device is certain to be alive.
void Group::releaseAudioDevices() {
    for (AudioInput **input : {&uriInput_, &microphone_}) {
        if (*input == nullptr) continue;
        if (engine_ != nullptr) engine_->releaseAudioInput(*input);
        (*input)->release();
        *input = nullptr;
    }
    if (speaker_ != nullptr) {
        if (engine_ != nullptr) engine_->releaseAudioOutput(speaker_);
        speaker_->release();
        speaker_ = nullptr;
    }
}

// ---- housekeeping ----

void Group::performHouseKeeping() {
    // One clock reading serves the whole pass, so its steps agree on the time. Failover and
    // restart run first, and the presence check below sees any change of connection they make.
    const uint64_t now = nowMs();

    failOverToMulticastIfDue(now);
    restartTransportsIfDue(now);

    if (configuration_.type == ConfigurationObjects::Group::gtAudio) removeStaleRtcpCnames(now);

    if (configuration_.type == ConfigurationObjects::Group::gtPresence) {
        removeExpiredPresenceNodes(now);
        if (joined_ && isConnected() && !configuration_.presence.listenOnly && now >= presenceNextAnnounceMs_) {
            sendPresence();
        }
    }

    if (configuration_.type == ConfigurationObjects::Group::gtAudio) {
        removeZombieInboundProcessors(now);
        removeStaleTransmitter(now);
    }
    // The count a flood of outside lines left once it stopped.
    repeatedLines_.flushQuiet([now] { return now; }, writeToProcessLog);
}

// Null detaches the group from housekeeping. Work that was already pending puts the group on the
// new list at once.
void Group::setHousekeepingList(GroupHousekeepingList *list) {
    if (housekeepingList_ != nullptr) housekeepingList_->remove(this);
    housekeepingList_ = list;
    noteHousekeepingWork();
}

// Has to stay in step with performHouseKeeping: a new step there needs its condition here, or a
// group with no other work would be skipped.
bool Group::hasHousekeepingWork() const {
    // What performHouseKeeping looks at; a group with none of it is skipped.
    return multicastFailoverDeadlineMs_ != 0 || transportRestartDueMs_ != 0 ||
           configuration_.type == ConfigurationObjects::Group::gtPresence ||
           !rtcpCnames_.empty() || !zombieProcessors_.empty() || !bridgeTransmitters_.empty();
}

// To be called after a change that may create work; configure does so because the new type may be
// presence, which counts as work by itself.
void Group::noteHousekeepingWork() {
    if (housekeepingList_ != nullptr && hasHousekeepingWork()) housekeepingList_->add(this);
}

void Group::removeStaleRtcpCnames(uint64_t nowMs) {
    const uint64_t timeoutMs = static_cast<uint64_t>(std::max(0, configuration_.rtpProfile.rtcpPresenceTimeoutMs));
    for (auto it = rtcpCnames_.begin(); it != rtcpCnames_.end();) {
        // An entry last seen at 10000 with a timeout of 45000 goes at 55000. A timeout of zero or
        // less removes every entry on the next pass.
        if (nowMs - it->second.lastSeenMs >= timeoutMs) {
            it = rtcpCnames_.erase(it);
        } else {
            ++it;
        }
    }
}

void Group::removeExpiredPresenceNodes(uint64_t nowMs) {
    const std::string &ownNodeId = presenceDescriptor_.identity.nodeId;
    for (auto it = knownPresenceNodes_.begin(); it != knownPresenceNodes_.end();) {
        // The own node stays, whether known by its flag or its id. An expiry equal to the present
        // time already counts as over.
        if (it->second.self || it->first == ownNodeId || it->second.expiryMs > nowMs) {
            ++it;
            continue;
        }
        // Signed, because the result is zero or negative here: an expiry of 5000 at time 5200 logs
        // -200.
        const long long diff = static_cast<long long>(it->second.expiryMs) - static_cast<long long>(nowMs);
        warnRepeated("node '%s' has disappeared (diff=%lld)", Utils::logSafe(it->first).c_str(), diff);
        // Copied because erasing the entry destroys the text the engine is still to be given. The
        // node is gone from the map by the time the engine hears of it.
        const std::string descriptorText = it->second.lastDescriptorText;
        it = knownPresenceNodes_.erase(it);
        if (engine_ != nullptr) engine_->onGroupNodeUndiscovered(id_.c_str(), descriptorText.c_str(), nullptr);
    }
}

// ---- tasks ----

bool Group::postTask(const char *name, std::function<void()> body) {
    // Without a queue the body does not run and no reference is taken.
    if (taskQueue_ == nullptr) return false;
    // The reference travels inside the task: it is dropped when the task has
    // run, and also when the queue refuses or discards it unrun.
    TaskReference reference(this);
    return taskQueue_->submit(name, [reference, body = std::move(body)]() { body(); });
}

void Group::pushWork(const GroupWorkRecord &record) {
    // False means a drain is already under way and will find this record too, so at most one
    // drain, with one group reference, is outstanding. The record's buffer reference passes to the
    // queue.
    if (!workQueue_.push(record)) return;
    // The drain's reference, given back when a pass leaves nothing or the
    // drain is dropped.
    addRef();
    if (taskQueue_ == nullptr) {
        dropWork();
        return;
    }
    // The name of the datagram task it replaces: most of what it drains.
    taskQueue_->submitWork("onPacketReceived", &workDrain_);
}

void Group::drainWork() {
    constexpr size_t kBatch = 32;
    GroupWorkRecord batch[kBatch];
    // A pass runs what was queued when it began: the first take says how
    // much that was.
    size_t left = 0;
    size_t n = workQueue_.take(batch, kBatch, &left);
    // With 70 records waiting, the takes are 32, 32 and 6. Capping the last one by what is left
    // keeps records that arrive meanwhile out of this pass, so a steady inflow cannot hold the
    // queue's thread.
    while (n > 0) {
        left -= n;
        for (size_t i = 0; i < n; ++i) {
            runWorkRecord(batch[i]);
            releaseWorkRecord(batch[i]);
        }
        n = left > 0 ? workQueue_.take(batch, std::min(left, kBatch)) : 0;
    }
    // Work queued during the pass goes behind what was queued meanwhile, as
    // its own task would have; the reference stays with the drain.
    if (workQueue_.stayArmed() && taskQueue_ != nullptr) {
        taskQueue_->submitWork("onPacketReceived", &workDrain_);
        return;
    }
    // Last: this may be the group's final reference.
    release();
}

// Stands in for a drain that will not run: it gives back the buffers and the reference pushWork
// took. That release comes last because it may destroy the group.
void Group::dropWork() {
    std::vector<GroupWorkRecord> records;
    workQueue_.takeAllAndDisarm(records);
    for (const GroupWorkRecord &record : records) releaseWorkRecord(record);
    release();
}

// The meaning of tag depends on the kind: for a packet it goes to processInboundPacket unchanged,
// for the two bridge kinds it holds the source's SSRC.
void Group::runWorkRecord(const GroupWorkRecord &record) {
    switch (record.kind) {
    case GroupWorkRecord::Kind::packet:
        processInboundPacket(record.tag, record.buffer, record.arrivalMs);
        break;
    case GroupWorkRecord::Kind::polledAudio:
    case GroupWorkRecord::Kind::headerExtension: {
        const uint32_t ssrc = static_cast<uint32_t>(record.tag);
        const bool audio = record.kind == GroupWorkRecord::Kind::polledAudio;
        // Hands the same buffer to each bridged group whose output mode is not bomNone. The
        // caller's reference covers the whole loop and is given back after it.
        for (Group *peer : bridgePeers_) {
            if (peer == nullptr || peer->configuration().bridgeTargetOutputDetail.mode ==
                                       ConfigurationObjects::GroupBridgeTargetOutputDetail::bomNone) {
                continue;
            }
            // Exactly one of the two buffer arguments is set: header extensions use the first and
            // audio the second. Only audio carries its arrival time.
            peer->queueToTransmitter(ssrc, audio ? nullptr : record.buffer, audio ? record.buffer : nullptr,
                                     audio ? record.arrivalMs : 0);
        }
        break;
    }
    }
}

void Group::releaseWorkRecord(const GroupWorkRecord &record) {
    record.buffer->release();
    // Packets alone are counted. A record has to pass through here exactly once, run or dropped,
    // or the count of queued packets would drift.
    if (record.kind == GroupWorkRecord::Kind::packet) queuedRxTasks_.fetch_sub(1);
}

void Group::onAudioEntityNotification(AudioEntity *entity, int32_t event) {
    // The entity stays alive until the task is over, run or discarded.
    std::shared_ptr<ReferenceCountedObject> entityReference(dynamic_cast<ReferenceCountedObject *>(entity),
                                                            [](ReferenceCountedObject *object) {
                                                                // The check is needed because a shared_ptr built
                                                                // from a null pointer still calls its deleter, as
                                                                // happens when the entity is not reference counted.
                                                                if (object != nullptr) object->release();
                                                            });
    if (entityReference != nullptr) entityReference->addRef();
    postTask("onAudioEntityNotification", [this, entity, entityReference, event]() {
        handleAudioEntityNotification(entity, event);
    });
}

// A failed start, a stop and a completed playback end the transmission; the other events are
// logged or ignored.
void Group::handleAudioEntityNotification(AudioEntity *, int32_t event) {
    switch (event) {
    case neNone:
        GroupLog::debug("onAudioEntityNotification: neNone");
        break;
    case neStartFailed:
        GroupLog::error("onAudioEntityNotification: neStartFailed - cannot subscribe to audio uri");
        endTx(kAudioEntityEndStatusStartFailed);
        break;
    case neStarted:
        GroupLog::debug("onAudioEntityNotification: neStarted");
        break;
    case neStopped:
        GroupLog::debug("onAudioEntityNotification: neStopped");
        endTx(kAudioEntityEndStatusNormal);
        break;
    case nePlaybackCompleted:
        GroupLog::debug("onAudioEntityNotification: nePlaybackCompleted");
        endTx(kAudioEntityEndStatusNormal);
        break;
    default:
        break;
    }
}

// Gives null for any argument; the group's own encryptor and decryptor are not handed out here.
Crypto::Transformer *Group::packetTransformerFor(int32_t) { return nullptr; }
