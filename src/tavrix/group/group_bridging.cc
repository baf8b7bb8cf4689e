// Bridging: the group's bridge peers, the polling of its inbound processors
// for bridged audio and, as a bridge target, one transmitter per source
// talker (multistream) or one mixed stream. Everything runs on engineMainQ:
// the bridging and transmit timer ticks are tasks there, so the transmitter
// map, the header queues and the rings need no lock (the rings' own mutex is
// left untaken: every frame would pay for it twice).

#include <algorithm>
#include <cstring>
#include <memory>

#include "config/engine_policy.h"
#include "config/identity.h"
#include "foundation/task_executor.h"
#include "foundation/timer_manager.h"
#include "foundation/utils_uuid.h"
#include "media/blob_packet.h"
#include "media/i_pooled_object.h"
#include "media/i_pooled_packet.h"
#include "media/pool_shortage_log.h"
#include "media/referenced_buffer.h"
#include "tavrix/audio/audio_output.h"
#include "tavrix/codecs/audio_samples.h"
#include "tavrix/codecs/i_encoder.h"
#include "tavrix/codecs/resampler.h"
#include "tavrix/codecs/rtp_packet.h"
#include "tavrix/codecs/rtp_payload_manager.h"
#include "tavrix/group/engine_process_values.h"
#include "tavrix/group/group.h"
#include "tavrix/group/group_log.h"
#include "tavrix/group/i_group_engine.h"

namespace {

using Mode = ConfigurationObjects::GroupBridgeTargetOutputDetail::BridgingOpMode;

constexpr size_t kBridgeEncodeBufferBytes = 4096;
constexpr size_t kBridgeMixBufferSamples = 2048;
constexpr uint64_t kFinishedTransmitterLifetimeMs = 2000;
constexpr uint64_t kIdleTransmitterLifetimeMs = 30000;
constexpr uint64_t kMinimumSilenceBeforeEndMs = 500;
// The window over which a bridge transmitter's ring must stay above its
// usual low point before the excess is dropped.
constexpr uint64_t kBridgeRingWindowMs = 1000;

// A transmitter that goes takes what its ring still holds with it.
void noteRingDropped(const BridgeTransmitter &transmitter) {
    if (transmitter.ring != nullptr) noteShed(engineProcessValues().shedding.ringEndSamples, transmitter.ring->heldLocked());
}

uint16_t headerFlags(const ReferencedBuffer *header) {
    if (header == nullptr || header->length() < 4) return 0;
    const uint8_t *bytes = header->bytes().data();
    return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

bool isEndHeader(const ReferencedBuffer *header) { return (headerFlags(header) & kHdrExtFlagEnd) != 0; }

} // namespace

// ---- peers ----

void Group::resetBridging() {
    bridgePeers_.clear();
    if (configuration_.type != ConfigurationObjects::Group::gtAudio) return;
    if (engine_ != nullptr) engine_->unregisterFromHighResolutionTimer(&bridgingTimer_, kBridgingTimerNanos);
    // The processors are made anew with the new bridging flags.
    deleteAllInboundProcessors();
    updateTalkers();
    rxActivityMs_ = 0;
    rxPriority_ = 0;
    if (rxActive_) {
        rxActive_ = false;
        if (engine_ != nullptr) engine_->onGroupRxEnded(id_.c_str(), nullptr);
    }
}

bool Group::addBridgedGroup(Group *peer) {
    if (peer == nullptr) return false;
    // The timer first: without it the processors would queue for a bridge
    // that never polls them. Only the first peer after a reset can be
    // refused, since a registered timer is kept until the next reset; the
    // group is then left as the reset left it, without peers.
    const bool audio = configuration_.type == ConfigurationObjects::Group::gtAudio;
    if (audio && engine_ != nullptr && !engine_->registerForHighResolutionTimer(&bridgingTimer_, kBridgingTimerNanos)) {
        // A stop racing the rebuild reports itself.
        if (engine_->isRunning()) {
            GroupLog::error("'%s' cannot start the bridging timer - the group is not bridged", logId_.c_str());
        }
        return false;
    }
    bridgePeers_.push_back(peer);
    for (auto &entry : inboundProcessors_) {
        entry.second->setReportToBridge(true);
        entry.second->setQueueingEnabled(true);
    }
    if (!audio) return true;
    if (transmitting_ && configuration_.bridgeTargetOutputDetail.mode != Mode::bomMultistream) endTx(-12);
    updateBridgingTimerIdle();
    return true;
}

void Group::updateBridgingTimerIdle() {
    if (engine_ == nullptr || bridgePeers_.empty() || configuration_.type != ConfigurationObjects::Group::gtAudio) {
        return;
    }
    engine_->setHighResolutionTimerIdle(&bridgingTimer_, kBridgingTimerNanos, inboundProcessors_.empty());
}

// ---- source side ----

void Group::pollInboundProcessorsForBridge() {
    if (bridgePeers_.empty() || speaker_ != nullptr) return;
    if (bridgePollScratch_.size() < kBridgePollSamples) bridgePollScratch_.resize(kBridgePollSamples);
    // A processor that reports to the bridge hands what it gives out to
    // onAudioPolled itself; the samples polled here are not used otherwise.
    for (auto &entry : inboundProcessors_) {
        entry.second->pollSourceAudio(bridgePollScratch_.data(), kBridgePollSamples, false);
    }
}

void Group::onAudioPolled(InboundRtpProcessor *processor, const int16_t *samples, size_t count, uint64_t originMs) {
    if (processor == nullptr || samples == nullptr || count == 0 || engine_ == nullptr) return;
    ReferencedBuffer *buffer = engine_->allocateInputAudioBuffer(samples, count);
    if (buffer == nullptr) {
        logPoolShortage(kLogWarning, GroupLog::kTag, PoolCap::kBuffers, "onAudioPolled cannot allocate audio buffer");
        return;
    }
    pushWork(GroupWorkRecord{GroupWorkRecord::Kind::polledAudio, processor->ssrc(), buffer, originMs});
}

// ---- target side: input ----

BridgeTransmitter *Group::findOrMakeBridgeTransmitter(uint32_t ssrc) {
    auto found = bridgeTransmitters_.find(ssrc);
    if (found != bridgeTransmitters_.end()) return found->second.get();
    // One transmitter (and, in multistream mode, one encoder) per source
    // talker: no more than the processors a source group may keep, the one
    // fed longest ago making room.
    const uint32_t maximum = engineProcessValues().maxActiveRtpProcessors.load();
    while (maximum != 0 && bridgeTransmitters_.size() >= maximum) {
        auto oldest = bridgeTransmitters_.begin();
        for (auto it = bridgeTransmitters_.begin(); it != bridgeTransmitters_.end(); ++it) {
            if (it->second->lastQueuedMs < oldest->second->lastQueuedMs) oldest = it;
        }
        GroupLog::debug("removeStaleTransmitter '%s': removing stale transmitter for ssrc %u", logId_.c_str(),
                        oldest->first);
        stopTxTimer();
        noteRingDropped(*oldest->second);
        bridgeTransmitters_.erase(oldest);
    }
    auto transmitter = std::make_unique<BridgeTransmitter>();
    const RtpTxState rtp = makeRtpTxState();
    transmitter->ssrc = rtp.ssrc;
    transmitter->timestamp = rtp.timestamp;
    transmitter->sequence = rtp.sequence;
    transmitter->markerPending = true;
    transmitter->lastQueuedMs = nowMs();
    BridgeTransmitter *raw = transmitter.get();
    bridgeTransmitters_[ssrc] = std::move(transmitter);
    noteHousekeepingWork();
    // Without the timer this transmitter's frames wait; the next
    // transmitter made, or the next transmit, tries the timer again.
    if (!startTxTimer()) GroupLog::error("'%s' bridge transmitter for ssrc %u has no transmit timer", logId_.c_str(), ssrc);
    return raw;
}

void Group::queueToTransmitter(uint32_t ssrc, ReferencedBuffer *headerExtension, ReferencedBuffer *pcm,
                               uint64_t originMs) {
    const Mode mode = configuration_.bridgeTargetOutputDetail.mode;
    const uint64_t now = nowMs();
    if (mode == Mode::bomRaw) {
        if (!rawModeRefusalLogged_ || now - lastRawModeRefusalLogMs_ >= kHealthReportThrottleMs) {
            rawModeRefusalLogged_ = true;
            lastRawModeRefusalLogMs_ = now;
            GroupLog::error("queueToTransmitter '%s': not allowed if in bomRaw mode", logId_.c_str());
        }
        return;
    }
    if (mode == Mode::bomNone) return;
    if (mode == Mode::bomMixedStream && rxPriority_ > configuration_.defaultAudioPriority.tx) return;

    const bool hasHeader = headerExtension != nullptr && headerExtension->length() > 0;
    bool hasPcm = pcm != nullptr && pcm->length() >= sizeof(int16_t);
    if (!hasHeader && !hasPcm) return;
    const bool multistream = mode == Mode::bomMultistream;
    const bool useHeader = hasHeader && multistream;
    const bool keepHeader = useHeader && !configuration_.txAudio.noHdrExt;

    BridgeTransmitter &t = *findOrMakeBridgeTransmitter(ssrc);

    const uint16_t flags = useHeader ? headerFlags(headerExtension) : 0;
    if ((flags & kHdrExtFlagStart) != 0) {
        t.started = true;
        t.startHeadersQueued = true;
        t.finished = false;
        t.ending = false;
        t.endReceived = false;
    }
    if ((flags & kHdrExtFlagEnd) != 0) {
        t.ending = true;
        t.endReceived = true;
    }

    if (hasPcm && t.finished) {
        if (t.endReceived && (flags & kHdrExtFlagStart) == 0) {
            hasPcm = false;
        } else {
            t.finished = false;
            t.ending = false;
            t.started = false;
            t.startHeadersQueued = false;
            t.endReceived = false;
        }
    }

    if (!hasPcm) {
        if (multistream) {
            if (keepHeader) {
                headerExtension->addRef();
                t.headers.push_back(headerExtension);
            }
            t.lastQueuedMs = now;
        }
        return;
    }

    if (multistream) {
        if (t.encoder == nullptr) {
            RtpPayloadManager *payloads = engine_ != nullptr ? engine_->getRtpPayloadManager() : nullptr;
            std::unique_ptr<IEncoder> encoder =
                payloads != nullptr ? payloads->createEncoder(static_cast<uint32_t>(configuration_.txAudio.resolvedCodecId),
                                                              configuration_.txAudio.dtx)
                                    : nullptr;
            if (encoder == nullptr) {
                GroupLog::error("queueToTransmitter '%s': cannot create encoder", logId_.c_str());
                return;
            }
            if (!initializeBridgeTxTiming(encoder.get())) {
                GroupLog::error("queueToTransmitter '%s': cannot start bridge encoder", logId_.c_str());
                return;
            }
            t.encoder = std::move(encoder);
        }
    } else if (bridgeMixingEncoder_ == nullptr) {
        GroupLog::error("queueToTransmitter '%s': _bridgingMixingTransmissionEntry has no encoder - cannot proceed",
                        logId_.c_str());
        return;
    }

    if (t.ring == nullptr) {
        t.ring = std::make_unique<BridgeTransmitter::Ring>();
        GroupLog::debug("queueToTransmitter '%s': creating pcm buffer for ssrc %u buff=%p", logId_.c_str(), ssrc,
                        static_cast<void *>(t.ring.get()));
    }

    if (multistream) {
        t.started = true;
        if (!t.startHeadersQueued) {
            t.startHeadersQueued = true;
            queueSyntheticHeaders(t, kHdrExtFlagStart, std::max(1, configuration_.txAudio.initialHeaderBurst));
        }
    }

    writeBridgePcm(t, reinterpret_cast<const int16_t *>(pcm->bytes().data()),
                   static_cast<size_t>(pcm->length() / sizeof(int16_t)), originMs);
    t.lastAudioMs = now;
    if (keepHeader) {
        headerExtension->addRef();
        t.headers.push_back(headerExtension);
    }
    t.lastQueuedMs = now;
}

void Group::queueSyntheticHeaders(BridgeTransmitter &transmitter, uint16_t flags, int32_t count) {
    if (configuration_.txAudio.noHdrExt || engine_ == nullptr) return;
    // Flags word (big-endian), priority 0, field flags 0.
    const uint8_t bytes[4] = {static_cast<uint8_t>(flags >> 8), static_cast<uint8_t>(flags & 0xff), 0, 0};
    for (int32_t i = 0; i < count; ++i) {
        ReferencedBuffer *header = engine_->allocateInboundPacketBuffer(bytes, sizeof(bytes));
        if (header == nullptr) {
            logPoolShortage(kLogWarning, GroupLog::kTag, PoolCap::kBuffers,
                            "{%p} %s failed to allocate synthetic bridged header extension",
                            static_cast<void *>(this), logId_.c_str());
            return;
        }
        transmitter.headers.push_back(header);
    }
}

void Group::writeBridgePcm(BridgeTransmitter &transmitter, const int16_t *samples, size_t n, uint64_t originMs) {
    if (transmitter.ring == nullptr || samples == nullptr || n == 0) return;
    const int32_t rate = engine_ != nullptr ? engine_->engineRate() : kBridgeRate;
    const int32_t channels = engine_ != nullptr ? engine_->engineChannels() : 1;
    if (rate != kBridgeRate || channels != 1) {
        if (transmitter.resampler == nullptr) {
            transmitter.resampler = std::make_unique<AudioUtils::Resampler>(rate, channels, kBridgeRate, 1);
        }
        const size_t capacity =
            static_cast<size_t>(msToSamples(kBridgeRate, 1, static_cast<int64_t>(samplesToMs(rate, channels, n)))) +
            16;
        if (!transmitter.encoderInput.reserve(capacity)) return;
        const size_t converted =
            transmitter.resampler->process(samples, n, transmitter.encoderInput.data(), capacity);
        if (converted == 0) return;
        samples = transmitter.encoderInput.data();
        n = converted;
    }
    trimBridgeRingLowPoint(transmitter);
    transmitter.markOrigin(originMs, n);
    // The ring keeps the newest samples of a block larger than itself.
    transmitter.ring->writeLocked(samples, n);
    // It stands for one poll's block and the frames held back before the
    // first: more is audio a transmit tick that never came left behind,
    // which would delay every later frame of the source for as long as the
    // stream lasts. The oldest goes. Ticks the engine still owes (it is
    // behind its timer, as when hundreds of streams start at once) take
    // their frames once they run: the bound leaves those, and the age bound
    // still keeps none of them past its time.
    const uint64_t frame = bridgeFrameSamples();
    uint64_t bound = kBridgePollSamples + 4 * frame;
    const uint64_t held = transmitter.ring->heldLocked();
    if (held <= bound) return;
    bound += ticksOwedWithinCapacity() * frame;
    if (held <= bound) return;
    transmitter.ring->dropOldestLocked(held - bound);
    noteShed(engineProcessValues().shedding.ringBoundSamples, held - bound);
    GroupLog::warningRepeated("bridge transmitters held more than %llu ms of audio - the oldest was dropped",
                              static_cast<unsigned long long>(bound * 1000 / kBridgeRate));
}

uint64_t Group::transmitTicksOwed() const {
    // A period of 1 ns is a test's timer that never registers.
    if (engine_ == nullptr || txTimerPeriodNs_ <= 1) return 0;
    return engine_->coreTimerTicksBehind(txTimerPeriodNs_);
}

uint64_t Group::ticksOwedWithinCapacity() const {
    // An engine whose sources shed what they receive is beyond its load:
    // the ticks it owes come late enough that what they would take is
    // better dropped at once, the oldest, as the count bound does (the age
    // bound would drop it later, after the core spent more on it).
    if (bridgeSourcesShedWithin(nowMs(), kBridgeRingWindowMs)) return 0;
    return transmitTicksOwed();
}

void Group::trimBridgeRingLowPoint(BridgeTransmitter &transmitter) {
    // Fed a poll's block at a time and drained a frame a tick, a released
    // ring is lowest just before a block comes; what it still holds then is
    // delay every later frame of the source carries. A frame or two covers a
    // poll or a tick that comes late; more, at every block for a whole
    // window, is left over from a burst (a tick dropped, a backlog played
    // out at once), and the oldest of it goes, down to two frames. Frames
    // the transmit ticks still owe are no delay left over: they go when
    // those ticks run.
    const uint64_t frame = bridgeFrameSamples();
    if (!transmitter.released) {
        transmitter.lowWindowOpen = false;
        return;
    }
    const uint64_t held = transmitter.ring->heldLocked();
    const uint64_t now = nowMs();
    if (!transmitter.lowWindowOpen) {
        transmitter.lowWindowOpen = true;
        transmitter.lowWindowStartMs = now;
        transmitter.lowWindowHeld = held;
        return;
    }
    transmitter.lowWindowHeld = std::min(transmitter.lowWindowHeld, held);
    if (now < transmitter.lowWindowStartMs + kBridgeRingWindowMs) return;
    transmitter.lowWindowStartMs = now;
    const uint64_t owed = transmitter.lowWindowHeld > 3 * frame ? ticksOwedWithinCapacity() * frame : 0;
    const uint64_t low = transmitter.lowWindowHeld > owed ? transmitter.lowWindowHeld - owed : 0;
    transmitter.lowWindowHeld = held;
    if (low <= 3 * frame) return;
    transmitter.ring->dropOldestLocked(low - 2 * frame);
    noteShed(engineProcessValues().shedding.ringLowPointSamples, low - 2 * frame);
    transmitter.lowWindowHeld = transmitter.ring->heldLocked();
}

void Group::shedStaleBridgeAudio(BridgeTransmitter &transmitter, uint64_t now) {
    if (transmitter.ring == nullptr) return;
    const uint64_t held = transmitter.ring->heldLocked();
    if (held == 0) return;
    const uint64_t stale = transmitter.samplesOlderThan(now > kMaxBridgedAudioAgeMs ? now - kMaxBridgedAudioAgeMs : 0,
                                                        held);
    if (stale == 0) return;
    transmitter.ring->dropOldestLocked(stale);
    noteShed(engineProcessValues().shedding.ringStaleSamples, stale);
    // Every bridge sheds at once when the engine is behind: one held-back
    // line serves the process.
    GroupLog::warningRepeated("bridged audio that reached the engine more than %llu ms before its turn to be encoded "
                              "was dropped",
                              static_cast<unsigned long long>(kMaxBridgedAudioAgeMs));
}

uint64_t Group::lastReceiveShedMs() const {
    return std::max(receiveShedMs_.load(std::memory_order_relaxed), transportShedMs_.load(std::memory_order_relaxed));
}

bool Group::bridgeSourcesShedWithin(uint64_t now, uint64_t windowMs) const {
    for (const Group *peer : bridgePeers_) {
        if (peer == nullptr || peer == this) continue;
        const uint64_t shedMs = peer->lastReceiveShedMs();
        if (shedMs != 0 && shedMs <= now && now - shedMs < windowMs) return true;
        // A shed stamped after now (a test's clock set back) is recent.
        if (shedMs > now) return true;
    }
    return false;
}

bool Group::silenceMayBeShed(uint64_t shedMs, uint64_t now, uint64_t limitMs, uint64_t silentMs) {
    if (shedMs == 0 || now < shedMs || now - shedMs >= limitMs) return false;
    return silentMs < kMaxShedSilenceMs;
}

bool Group::bridgedSilenceMayBeShed(uint64_t now, uint64_t limitMs, uint64_t silentMs) const {
    // Asked only of a stream silent for its whole limit: the peers are
    // looked at then, not told at every shed.
    for (const Group *peer : bridgePeers_) {
        if (peer != nullptr && peer != this && silenceMayBeShed(peer->lastReceiveShedMs(), now, limitMs, silentMs)) {
            return true;
        }
    }
    return false;
}

uint64_t Group::bridgeFrameSamples() const {
    if (bridgePcmSamplesNeeded_ != 0) return bridgePcmSamplesNeeded_;
    const int32_t framingMs = configuration_.txAudio.framingMs > 0 ? configuration_.txAudio.framingMs : 60;
    return static_cast<uint64_t>(framingMs) * kBridgeRate / 1000;
}

// ---- target side: timing ----

bool Group::initializeBridgeTxTiming(IEncoder *encoder) {
    if (encoder == nullptr) return false;
    const ConfigurationObjects::TxAudio &txAudio = configuration_.txAudio;
    encoder->setFramingMs(static_cast<uint16_t>(std::max(0, txAudio.framingMs)));
    encoder->setBlockCount(static_cast<uint16_t>(std::max(0, txAudio.blockCount)));
    // Bridge audio reaches the encoder at 8000 Hz mono whatever the engine's
    // own format is.
    encoder->setSamplingRate(kBridgeRate);
    encoder->setChannels(1);
    encoder->setEngineFormat(kBridgeRate, 1);
    if (!encoder->start()) return false;
    if (!bridgeTimingSet_) {
        bridgeTimingSet_ = true;
        double smoothing = encoder->getSmoothingTxMs();
        if (!(smoothing > 0)) smoothing = txAudio.framingMs;
        if (!(smoothing > 0)) smoothing = 60;
        bridgeSmoothingTxMs_ = smoothing;
        bridgePcmSamplesNeeded_ = std::max<uint64_t>(1, static_cast<uint64_t>(smoothing * kBridgeRate / 1000));
        TxCaptureInfo &info = txCaptureInfo_;
        if (!info.provided) {
            // A group that bridges before (or without) capturing sends in
            // this encoder's format, on a transmit timer at its period.
            info.rtpPayloadType = txAudio.customRtpPayloadType != -1
                                      ? static_cast<uint16_t>(txAudio.customRtpPayloadType)
                                      : encoder->rtpPayloadType;
            info.rtpTsMultiplier = encoder->getRtpTsMultiplier();
            info.rtpFramingSize = encoder->getFramingMs();
            info.blockCount = encoder->getBlockCount();
            if (!(info.smoothingTxMs > 0)) info.smoothingTxMs = smoothing;
        }
        GroupLog::debug("{%p} initializeBridgeTxTiming: smoothingTxMs=%f, bridgePcmSamplesNeededForTransmission=%zu",
                        static_cast<void *>(this), bridgeSmoothingTxMs_, static_cast<size_t>(bridgePcmSamplesNeeded_));
    }
    return true;
}

void Group::buildMixedStreamHeaderExtension() {
    mixedHeaderExtensionLength_ = 0;
    mixedExtensionCountdown_ = 0;
    std::memset(mixedHeaderExtension_, 0, sizeof(mixedHeaderExtension_));
    if (configuration_.txAudio.noHdrExt) return;
    const ConfigurationObjects::AdvancedTxParams &params = configuration_.bridgeTargetOutputDetail.mixedStreamTxParams;
    uint8_t fieldFlags = 0;
    uint8_t alias[kHdrExtAliasSize];
    std::memset(alias, ' ', sizeof(alias));
    uint8_t nodeId[kHdrExtNodeIdSize] = {};
    if (!params.alias.empty()) {
        fieldFlags |= kHdrExtFieldAlias;
        std::memcpy(alias, params.alias.data(), std::min(params.alias.size(), kHdrExtAliasSize));
    }
    if (params.includeNodeId && engine_ != nullptr &&
        Utils::parseUuid(engine_->identity().nodeId.c_str(), nodeId)) {
        fieldFlags |= kHdrExtFieldNodeId;
    }
    if (params.subchannelTag != 0) fieldFlags |= kHdrExtFieldSubchannelTag;
    if (params.txId != 0) fieldFlags |= kHdrExtFieldTxId;
    const uint16_t flags = static_cast<uint16_t>(params.flags & ~(kHdrExtFlagEnd | kHdrExtFlagStart));
    // A mixed stream with nothing to say about itself sends no extension.
    if (fieldFlags == 0 && flags == 0 && params.priority == 0) return;
    mixedHeaderExtensionLength_ = buildHeaderExtension(flags, params.priority, fieldFlags, alias, nodeId,
                                                       params.subchannelTag, params.txId, mixedHeaderExtension_);
}

// ---- target side: the transmit tick ----

void Group::runBridgeTransmitters() {
    if (bridgeTransmitters_.empty()) return;
    const uint64_t n = bridgeFrameSamples();
    if (bridgeEncodeBuffer_.size() < kBridgeEncodeBufferBytes) bridgeEncodeBuffer_.resize(kBridgeEncodeBufferBytes);
    const Mode mode = configuration_.bridgeTargetOutputDetail.mode;
    if (mode == Mode::bomMultistream) {
        runMultistreamTransmitters(n);
    } else if (mode == Mode::bomMixedStream) {
        runMixedTransmitters(n);
    }
}

void Group::runMultistreamTransmitters(uint64_t n) {
    const uint64_t now = nowMs();
    const double smoothingMs = bridgeSmoothingTxMs_ > 0 ? bridgeSmoothingTxMs_ : 60;
    const uint64_t silenceLimitMs =
        std::max<uint64_t>(static_cast<uint64_t>(3 * smoothingMs), kMinimumSilenceBeforeEndMs);
    for (auto &entry : bridgeTransmitters_) {
        BridgeTransmitter &t = *entry.second;
        const bool endPending =
            t.ending || std::any_of(t.headers.begin(), t.headers.end(), [](ReferencedBuffer *h) { return isEndHeader(h); });

        bool haveSamples = false;
        if (t.ring != nullptr) {
            shedStaleBridgeAudio(t, now);
            const uint64_t held = t.ring->heldLocked();
            if (!t.released && ((endPending && held >= n) || held >= 3 * n)) t.released = true;
            if (t.released) {
                if (held < n) {
                    t.released = false;
                } else if (t.encoderInput.reserve(static_cast<size_t>(n))) {
                    haveSamples = t.ring->readLocked(t.encoderInput.data(), static_cast<size_t>(n));
                }
            }
        }

        if (haveSamples) {
            if (t.encoder == nullptr) {
                GroupLog::error("{%p} %s multistream transmitter has audio but no encoder", static_cast<void *>(this),
                                logId_.c_str());
                continue;
            }
            t.encoder->addPcm(t.encoderInput.data(), static_cast<size_t>(n), 1);
            uint64_t samplesOut = 0;
            const int64_t bytes = t.encoder->encode(bridgeEncodeBuffer_.data(), bridgeEncodeBuffer_.size(), samplesOut);
            if (bytes <= 0) continue;
            ReferencedBuffer *header = nullptr;
            if (!t.headers.empty() && !(endPending && isEndHeader(t.headers.front()))) {
                header = t.headers.front();
                t.headers.pop_front();
            }
            bool consumed = false;
            const bool sent = sendTransmitterFrame(t, header, bridgeEncodeBuffer_.data(), static_cast<size_t>(bytes), n,
                                                   consumed);
            if (header != nullptr) {
                if (sent || consumed) {
                    header->release();
                } else {
                    t.headers.push_front(header);
                }
            }
            continue;
        }

        // A finished transmitter has an empty ring and waits for new input.
        if (t.finished) continue;
        if (endPending) {
            if (static_cast<double>(now - t.lastQueuedMs) >= smoothingMs) endTransmitter(t);
        } else if (t.started && now - t.lastAudioMs >= silenceLimitMs &&
                   bridgedSilenceMayBeShed(now, silenceLimitMs, now - t.lastAudioMs)) {
            // The end is put off, not what the talker sent: the frames the
            // ring keeps in reserve go out as they would before an end.
            if (t.ring != nullptr && t.ring->heldLocked() >= n) t.released = true;
        } else if (t.started && now - t.lastAudioMs >= silenceLimitMs) {
            t.ending = true;
            t.endReceived = false;
            queueSyntheticHeaders(t, kHdrExtFlagEnd, std::max(1, configuration_.txAudio.trailingHeaderBurst));
            const uint64_t held = t.ring != nullptr ? t.ring->heldLocked() : 0;
            if (held >= n) {
                t.released = true;
            } else {
                endTransmitter(t);
            }
        }
    }
}

void Group::noteRtpPacketShortage() {
    // The pool is the engine's: once it runs dry every frame of every talker
    // in every group fails, so one line per window for the whole process,
    // naming the setting that raises the cap.
    logPoolShortage(kLogError, GroupLog::kTag, PoolCap::kRtpPackets, "{%p} %s failed to allocate RTP packet",
                    static_cast<void *>(this), logId_.c_str());
}

bool Group::sendTransmitterFrame(BridgeTransmitter &transmitter, ReferencedBuffer *header, const uint8_t *payload,
                                 size_t length, uint64_t samples, bool &consumed) {
    consumed = false;
    IPooledPacket *packet = engine_ != nullptr ? engine_->allocatePacket(IPooledPacket::kRtp) : nullptr;
    if (packet == nullptr) {
        noteRtpPacketShortage();
        return false;
    }
    const uint8_t *extension = nullptr;
    size_t extensionLength = 0;
    if (header != nullptr && header->length() > 0) {
        consumed = true;
        if (!configuration_.txAudio.noHdrExt) {
            extension = header->bytes().data();
            extensionLength = static_cast<size_t>(header->length());
        }
    }
    if (!buildOutboundRtp(packet, transmitter.markerPending, transmitter.ssrc, transmitter.sequence,
                          transmitter.timestamp, extension, extensionLength, payload, length)) {
        GroupLog::error("{%p} %s failed to build bridged RTP packet", static_cast<void *>(this), logId_.c_str());
        IPooledPacket::release(packet);
        return false;
    }
    if (!encryptOutboundPacket(packet)) {
        IPooledPacket::release(packet);
        return false;
    }
    transmitter.sequence = static_cast<uint16_t>(transmitter.sequence + 1);
    transmitter.markerPending = false;
    transmitter.timestamp += static_cast<uint32_t>(samples * txCaptureInfo_.rtpTsMultiplier / 8);
    sendPacket(packet, true, true);
    return true;
}

void Group::endTransmitter(BridgeTransmitter &transmitter) {
    if (configuration_.txAudio.noHdrExt) {
        transmitter.dropHeaders();
    } else {
        while (!transmitter.headers.empty()) {
            ReferencedBuffer *header = transmitter.headers.front();
            transmitter.headers.pop_front();
            bool consumed = false;
            const bool sent = sendTransmitterFrame(transmitter, header, nullptr, 0, 0, consumed);
            if (sent || consumed) {
                header->release();
            } else {
                transmitter.headers.push_front(header);
            }
            if (!sent) break;
        }
    }
    if (transmitter.ring != nullptr) {
        noteShed(engineProcessValues().shedding.ringEndSamples, transmitter.ring->heldLocked());
        transmitter.ring->clearLocked();
    }
    transmitter.released = false;
    transmitter.finished = true;
    transmitter.ending = false;
    transmitter.started = false;
    transmitter.startHeadersQueued = false;
}

void Group::runMixedTransmitters(uint64_t n) {
    if (bridgeMixBuffer_.size() < kBridgeMixBufferSamples) bridgeMixBuffer_.resize(kBridgeMixBufferSamples);
    if (bridgeContribution_.size() < kBridgeMixBufferSamples) bridgeContribution_.resize(kBridgeMixBufferSamples);
    n = std::min<uint64_t>(n, kBridgeMixBufferSamples);
    size_t contributors = 0;
    const uint64_t now = nowMs();
    for (auto &entry : bridgeTransmitters_) {
        BridgeTransmitter &t = *entry.second;
        if (t.ring == nullptr) continue;
        shedStaleBridgeAudio(t, now);
        const uint64_t held = t.ring->heldLocked();
        if (!t.released && held >= 3 * n) {
            t.released = true;
            GroupLog::debug("releasing buffer %p", static_cast<void *>(t.ring.get()));
        }
        if (!t.released) continue;
        if (held < n) {
            t.released = false;
            GroupLog::debug("holding buffer %p", static_cast<void *>(t.ring.get()));
            continue;
        }
        if (contributors == 0) {
            t.ring->readLocked(bridgeMixBuffer_.data(), static_cast<size_t>(n));
        } else {
            t.ring->readLocked(bridgeContribution_.data(), static_cast<size_t>(n));
            mixSamples(bridgeContribution_.data(), bridgeMixBuffer_.data(), static_cast<size_t>(n));
        }
        ++contributors;
    }
    if (contributors == 0 || bridgeMixingEncoder_ == nullptr) return;

    bridgeMixingEncoder_->addPcm(bridgeMixBuffer_.data(), static_cast<size_t>(n), 1);
    uint64_t samplesOut = 0;
    const int64_t bytes =
        bridgeMixingEncoder_->encode(bridgeEncodeBuffer_.data(), bridgeEncodeBuffer_.size(), samplesOut);
    if (bytes <= 0) return;
    IPooledPacket *packet = engine_ != nullptr ? engine_->allocatePacket(IPooledPacket::kRtp) : nullptr;
    if (packet == nullptr) {
        noteRtpPacketShortage();
        return;
    }
    const uint8_t *extension = nullptr;
    size_t extensionLength = 0;
    if (mixedHeaderExtensionLength_ > 0) {
        if (mixedExtensionCountdown_ == 0) {
            extension = mixedHeaderExtension_;
            extensionLength = mixedHeaderExtensionLength_;
            mixedExtensionCountdown_ = static_cast<uint64_t>(std::max(0, configuration_.txAudio.extensionSendInterval));
        } else {
            --mixedExtensionCountdown_;
        }
    }
    bool ready = buildOutboundRtp(packet, bridgeTxRtp_.markerPending, bridgeTxRtp_.ssrc, bridgeTxRtp_.sequence,
                                  bridgeTxRtp_.timestamp, extension, extensionLength, bridgeEncodeBuffer_.data(),
                                  static_cast<size_t>(bytes));
    if (!ready) {
        GroupLog::error("{%p} %s failed to build bridged RTP packet", static_cast<void *>(this), logId_.c_str());
    } else {
        ready = encryptOutboundPacket(packet);
    }
    // The stream moves on whether or not this frame left, so receivers see
    // the gap as loss.
    bridgeTxRtp_.sequence = static_cast<uint16_t>(bridgeTxRtp_.sequence + 1);
    bridgeTxRtp_.markerPending = false;
    bridgeTxRtp_.timestamp += static_cast<uint32_t>(n * txCaptureInfo_.rtpTsMultiplier / 8);
    if (ready) {
        sendPacket(packet, true, true);
    } else {
        IPooledPacket::release(packet);
    }
}

// ---- housekeeping ----

void Group::removeStaleTransmitter(uint64_t nowMs) {
    for (auto it = bridgeTransmitters_.begin(); it != bridgeTransmitters_.end();) {
        BridgeTransmitter &t = *it->second;
        const uint64_t limit = t.finished ? kFinishedTransmitterLifetimeMs : kIdleTransmitterLifetimeMs;
        if (nowMs >= t.lastQueuedMs && nowMs - t.lastQueuedMs >= limit) {
            GroupLog::debug("removeStaleTransmitter '%s': removing stale transmitter for ssrc %u", logId_.c_str(),
                            it->first);
            stopTxTimer();
            noteRingDropped(t);
            it = bridgeTransmitters_.erase(it);
        } else {
            ++it;
        }
    }
}

// ---- speaker ----

void Group::attachToSpeaker(InboundRtpProcessor *processor) {
    if (processor != nullptr && speaker_ != nullptr) speaker_->addSource(processor);
}

void Group::detachFromSpeaker(InboundRtpProcessor *processor) {
    if (processor != nullptr && speaker_ != nullptr) speaker_->removeSource(processor);
}
