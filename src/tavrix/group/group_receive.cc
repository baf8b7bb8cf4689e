// Group receive path: the datagram intake on transport threads and the
// processing of each datagram on "engineMainQ": decryption, dispatch by group
// type and content, the receive state, and the completion that counts
// failures and forwards to bridge peers.

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/blob_info.h"
#include "config/engine_policy.h"
#include "config/group_tx_detail.h"
#include "config/identity.h"
#include "config/rtp_header.h"
#include "foundation/task_executor.h"
#include "foundation/timer_manager.h"
#include "foundation/utils_encoding.h"
#include "foundation/utils_env.h"
#include "foundation/utils_text.h"
#include "foundation/utils_uuid.h"
#include "media/blob_packet.h"
#include "media/pool_shortage_log.h"
#include "media/referenced_buffer.h"
#include "media/rtp_header_extension.h"
#include "net/impairment_table.h"
#include "shared/crypto_random.h"
#include "shared/transformer.h"
#include "tavrix/codecs/i_decoder.h"
#include "tavrix/codecs/rtp_packet.h"
#include "tavrix/codecs/rtp_payload_manager.h"
#include "tavrix/group/engine_process_values.h"
#include "tavrix/group/group.h"
#include "tavrix/group/group_log.h"
#include "tavrix/group/i_group_engine.h"

namespace {

constexpr uint8_t kCiscoCasPayloadType = 123;
constexpr uint8_t kTxBeginBlobPayloadType = 42;
// Ten fixed bytes come before the header extension in a begin blob, so 11 is the shortest with
// something to carry, and 56 allows an extension of 46 bytes.
constexpr size_t kTxBeginMinLength = 11;
constexpr size_t kTxBeginMaxLength = 56;
constexpr int32_t kRfc4733BlobPayloadType = 6;
constexpr uint8_t kRtcpSdes = 202;
constexpr uint8_t kSdesCname = 1;
constexpr size_t kCnameMax = 16;

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
// Reads byte by byte, so p needs no alignment. The casts come before the shifts because a byte is
// promoted to int, and shifting a large one by 24 would run into the sign bit.
uint32_t be32(const uint8_t *p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// The armed receive expiry timers, by timer id. The timer manager does not
// wait for a call already running when a timer is cancelled, so the callback
// touches its group only while the id is listed, under this lock: a group
// unlists the id before it drops the reference its timer holds, and a late
// call finds nothing. Never destroyed: timer threads may outlive statics.
class ArmedExpiryTimers {
public:
    static ArmedExpiryTimers &instance() {
        static ArmedExpiryTimers *timers = new ArmedExpiryTimers();
        return *timers;
    }
    void add(uint64_t id, Group *group) {
        std::lock_guard<std::mutex> lock(mutex_);
        groups_[id] = group;
    }
    void remove(uint64_t id) {
        std::lock_guard<std::mutex> lock(mutex_);
        groups_.erase(id);
    }
    // Runs body with the group of the id, under the lock; nothing when the
    // id is not armed.
    template <class Body> void withGroup(uint64_t id, Body body) {
        // Holding the lock while body runs makes remove wait for it, which is what lets a group
        // drop its timer reference right after unlisting. Body must not call add or remove itself:
        // the mutex is not recursive.
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = groups_.find(id);
        if (it != groups_.end()) body(it->second);
    }

private:
    std::mutex mutex_;
    std::map<uint64_t, Group *> groups_;
};

// Bytes before the payload of a valid RTP datagram, or 0 when they run past it.
size_t rtpHeaderLength(const uint8_t *bytes, size_t length) {
    // Fixed header, then 4 bytes per contributing source, then the extension: a 4-byte preamble
    // plus its length in words. With two sources and a 3-word extension this gives 12 + 8 + 4 + 12
    // = 36. Callers check the datagram with isValidRtpDatagram first, since bytes[0] is read
    // without a look at length.
    size_t header = RtpPacket::kFixedHeaderSize + 4u * (bytes[0] & 0x0f);
    if ((bytes[0] & 0x10) != 0) {
        // The extension's own length field has to lie inside the datagram before it is read.
        if (header + 4 > length) return 0;
        header += 4 + 4u * be16(bytes + header + 2);
    }
    return header <= length ? header : 0;
}

struct RtpFields {
    uint8_t payloadType = 0;
    bool marker = false;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
};

// Reads the first 12 bytes without a length check, so the datagram must have been validated. The
// second byte holds two fields: 0xE0 gives marker set and payload type 96.
RtpFields readRtpFields(const uint8_t *bytes) {
    RtpFields f;
    f.payloadType = bytes[1] & 0x7f;
    f.marker = (bytes[1] & 0x80) != 0;
    f.sequence = be16(bytes + 2);
    f.timestamp = be32(bytes + 4);
    f.ssrc = be32(bytes + 8);
    return f;
}

ConfigurationObjects::RtpHeader rtpHeaderOf(const RtpFields &f) {
    ConfigurationObjects::RtpHeader header;
    header.pt = f.payloadType;
    header.marker = f.marker;
    header.seq = f.sequence;
    header.ssrc = f.ssrc;
    header.ts = f.timestamp;
    return header;
}

bool isAllZero(const uint8_t *bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

// Maps an event code to its telephone key for the log: 0 to 9 are digits, 10 and 11 are * and #,
// and 12 to 15 become A to D. Other codes show as a question mark and are still reported by
// number.
char rfc4733EventCharacter(uint8_t code) {
    if (code <= 9) return static_cast<char>('0' + code);
    if (code == 10) return '*';
    if (code == 11) return '#';
    if (code >= 12 && code <= 15) return static_cast<char>('A' + (code - 12));
    return '?';
}

// The alias of a talker: up to its first zero, white space trimmed.
std::string talkerAlias(const HeaderExtensionInfo &header) {
    size_t n = 0;
    while (n < kHdrExtAliasSize && header.alias[n] != 0) ++n;
    std::string alias(header.alias, n);
    static const char kSpace[] = " \t\n\r\f\v";
    const size_t first = alias.find_first_not_of(kSpace);
    if (first == std::string::npos) return std::string();
    // The last non-space exists because the first one does. For " BOB " the first is 1 and the
    // last 3, so three characters are kept.
    return alias.substr(first, alias.find_last_not_of(kSpace) - first + 1);
}

// The environment is read on the first call and the answer kept, so changing the variable later
// has no effect on a running process.
bool logAllTraffic() {
    static const bool on = Utils::getEnvBool("TAVRIX_LOG_ALL_TRAFFIC", false);
    return on;
}

} // namespace

// ---- intake (transport threads) ----

void Group::onPacketReceived(uint64_t contextTag, ReferencedBuffer *buffer) {
    // The buffer's reference comes with the call: each path below releases it or passes it on, to
    // the delay line or to acceptReceived.
    if (buffer == nullptr) return;
    if (dropAllIncomingPackets_.load()) {
        buffer->release();
        return;
    }
    const char *key = impairmentKey_.c_str();

    const int32_t loss = impairmentLossPercent(configuration_.rxImpairment.lossPercentage, kImpairmentRx, key);
    // The draw is 1 to 100, so a loss of 30 drops draws 1 to 30, a loss of 100 drops everything,
    // and zero or less drops nothing.
    if (loss > 0 && loss >= static_cast<int32_t>(Crypto::random32() % 100) + 1) {
        GroupLog::warning("enforced rx loss impairment - dropping packet");
        buffer->release();
        return;
    }
    const int32_t jitter = impairmentJitterMs(configuration_.rxImpairment.jitterMs, kImpairmentRx, key);
    uint32_t delay = 0;
    if (jitter > 0) {
        // The delay runs from 0 to one less than the configured jitter: a jitter of 20 gives 0 to
        // 19 ms.
        delay = Crypto::random32() % static_cast<uint32_t>(jitter);
        if (delay != 0) GroupLog::warning("enforced rx jitter impairment - delay for %ums", delay);
    }
    // A delayed datagram waits in the delay line, and every later one behind
    // it, so the impairment never reorders; the delivering thread goes on.
    if ((delay != 0 || rxDelayLineMade_.load()) && delayReceived(contextTag, buffer, delay)) return;
    acceptReceived(contextTag, buffer);
}

void Group::acceptReceived(uint64_t contextTag, ReferencedBuffer *buffer) {
    // Capture comes ahead of the checks, so datagrams dropped further down, for a full backlog for
    // instance, are still captured.
    if (buffer->data() != nullptr && buffer->length() > 0) captureRx(buffer->data(), buffer->length());

    if (buffer->data() == nullptr || buffer->length() == 0) {
        buffer->release();
        warnRepeated("{%p} no data in inbound packet", static_cast<void *>(this));
        return;
    }
    // The length is tested first because the data is not a terminated string. Such a packet is
    // dropped before it takes a place in the backlog count.
    if (buffer->length() == 5 && std::memcmp(buffer->data(), "275RR", 5) == 0) {
        buffer->release();
        GroupLog::debug("{%p} not processing inbound ranger packet", static_cast<void *>(this));
        return;
    }
    // A flood must not grow the engine's queue without bound: beyond
    // kMaxQueuedRxTasks datagrams waiting for this group, more are dropped
    // and counted.
    if (queuedRxTasks_.fetch_add(1) >= kMaxQueuedRxTasks) {
        // fetch_add returns the count before this datagram, so exactly kMaxQueuedRxTasks may wait.
        // A refused one must take its own increment back, or the count would stay too high and
        // block the group for good.
        queuedRxTasks_.fetch_sub(1);
        refusedRxTasks_.fetch_add(1);
        noteShed(engineProcessValues().shedding.backlogDatagrams, 1);
        buffer->release();
        warnRepeated("{%p} receive backlog full - dropping inbound packet", static_cast<void *>(this));
        return;
    }
    // The wait in the socket's buffer counts: the datagram came that long
    // before its intake.
    const uint64_t now = nowMs();
    // Whole milliseconds: a wait of 1500000 ns counts as 1 ms. The arrival time is held at 0 when
    // the wait exceeds the clock, and processInboundPacket reads an arrival of 0 as unknown and
    // uses the current time.
    const uint64_t waitedMs = static_cast<uint64_t>(buffer->socketWaitNs() / 1000000);
    const uint64_t arrivalMs = now > waitedMs ? now - waitedMs : 0;
    // The record owns the buffer from here on; a refused or discarded drain
    // releases it.
    pushWork(GroupWorkRecord{GroupWorkRecord::Kind::packet, contextTag, buffer, arrivalMs});
}

// ---- processing (engineMainQ) ----

void Group::processInboundPacket(uint64_t contextTag, ReferencedBuffer *buffer, uint64_t arrivalMs) {
    // The buffer is borrowed from the work record and not released here. From here on, bytes and
    // length describe the current view of the datagram, which decryption or a rebuilt begin blob
    // may move elsewhere.
    if (buffer == nullptr) return;
    const uint64_t now = nowMs();
    const uint8_t *bytes = buffer->data();
    size_t length = static_cast<size_t>(buffer->length());
    // Counted ahead of the state checks, so the traffic counter includes datagrams that are then
    // ignored. The publish that follows refreshes the copies audio threads read, including whether
    // the group is transmitting.
    countRxPacket(length);
    publishRxAudioState();

    // The state that counts is that of the active path: a connected relay does not help while the
    // direct path is the active one.
    const bool pathConnected = (activePath_ == kPathDirect && directState_ == kStateConnected) ||
                               (activePath_ == kPathRelay && relayState_ == kStateConnected);
    if (!joined_ || leaving_ || !pathConnected || bytes == nullptr) {
        GroupLog::debug("{%p} packet received but we're not processing it", static_cast<void *>(this));
        return;
    }

    const size_t receivedLength = length;
    if (decryptor_ != nullptr) {
        // The output gets 32 bytes more than the input. The scratch belongs to the group and is
        // overwritten by the next encrypted datagram, so pointers into it hold just for this call.
        decryptScratch_.resize(length + 32);
        size_t outLength = 0;
        // An empty result is treated like a failed one, since the code below expects at least one
        // byte.
        if (!decryptor_->transform(bytes, length, 0, decryptScratch_.data(), outLength) || outLength == 0) {
            countRxError();
            accountInboundResult(InboundPacketResult::decryptionFailed, receivedLength, 0, now);
            return;
        }
        bytes = decryptScratch_.data();
        length = outLength;
    }
    if (logAllTraffic()) tracePacket("RX", bytes, length);

    InboundPacketResult result = InboundPacketResult::notProcessed;
    bool forward = false;
    uint8_t payloadType = 0;
    switch (configuration_.type) {
    case ConfigurationObjects::Group::gtRaw:
        if (!configuration_.disablePacketEvents && engine_ != nullptr) {
            engine_->onGroupRawReceived(id_.c_str(), bytes, length, nullptr);
        }
        result = InboundPacketResult::accepted;
        forward = true;
        break;
    case ConfigurationObjects::Group::gtAudio:
        // Read here for the failure accounting at the end; it stays 0 for a datagram that is not
        // RTP.
        if (isValidRtpDatagram(bytes, length)) payloadType = bytes[1] & 0x7f;
        result = processAudioPacket(contextTag, buffer, bytes, length, now, arrivalMs != 0 ? arrivalMs : now, forward);
        break;
    case ConfigurationObjects::Group::gtPresence:
        // With bridge peers, a presence group is a plain relay: datagrams are passed on without
        // being parsed, so the senders do not enter its node table.
        if (!bridgePeers_.empty()) {
            result = InboundPacketResult::accepted;
            forward = true;
        } else if (processAsBlob(bytes, length)) {
            result = InboundPacketResult::accepted;
        } else {
            result = processPresenceDescriptor(bytes, length);
        }
        break;
    default:
        GroupLog::fatal("received a packet but don't know what type of group this is");
        result = InboundPacketResult::notProcessed;
        break;
    }

    // Forwarding needs both an accepted result and the forward flag. What goes out is the
    // decrypted, possibly rebuilt datagram. Other results, headerOnly among them, go to
    // accountInboundResult with the length as received from the network.
    if (result == InboundPacketResult::accepted) {
        if (forward) forwardToBridgePeers(bytes, length);
        return;
    }
    accountInboundResult(result, receivedLength, payloadType, now);
}

// Sorts an audio group's datagram by a fixed order of tests: begin blob, RTCP, application
// handler, blob, telephone event, then audio. bytes and length are references because a begin blob
// is replaced by a rebuilt packet, which the caller must see too. forward is set for content that
// peers should get as raw bytes; decoded audio leaves it false.
InboundPacketResult Group::processAudioPacket(uint64_t contextTag, ReferencedBuffer *buffer, const uint8_t *&bytes,
                                              size_t &length, uint64_t now, uint64_t arrivalMs, bool &forward) {
    if (!isValidRtpDatagram(bytes, length) || rtpHeaderLength(bytes, length) == 0) {
        return InboundPacketResult::notRtp;
    }
    RtpFields f = readRtpFields(bytes);
    // All three conditions are needed: an ordinary talker may use this payload type, but with an
    // ssrc or a timestamp other than zero.
    if (f.payloadType == kCiscoCasPayloadType && f.ssrc == 0 && f.timestamp == 0) {
        GroupLog::debug("{%p} discarding what seems to be Cisco CAS", static_cast<void *>(this));
        return InboundPacketResult::notProcessed;
    }
    // Drops our own stream when it comes back. An own ssrc of 0 means none is set, and must not
    // match a sender that uses 0.
    if (!configuration_.allowLoopback && txRtp_.ssrc != 0 && f.ssrc == txRtp_.ssrc) {
        return InboundPacketResult::notProcessed;
    }

    if (f.payloadType == configuration_.blobRtpPayloadType) {
        BlobHeaderInfo blob;
        const size_t header = rtpHeaderLength(bytes, length);
        const size_t payloadLength = length - header;
        if (extractBlobHeaderExtension(bytes, length, blob) != 0 && blob.valid == 1 &&
            blob.payloadType == kTxBeginBlobPayloadType && payloadLength > 3) {
            const uint8_t *n = bytes + header;
            const size_t L = payloadLength;
            // A blob of this type with a wrong leading value or length is dropped here, and does
            // not fall through to be reported to the application as an ordinary blob. The lower
            // length bound also covers the reads at offsets 4 to 9 below.
            if (be16(n) != 1 || L < kTxBeginMinLength || L > kTxBeginMaxLength) return InboundPacketResult::notProcessed;
            IPooledPacket *pooled = engine_ != nullptr ? engine_->allocatePacket(IPooledPacket::kRtp) : nullptr;
            // A pooled object of another type still has to go back to its pool, hence the release
            // through its base interface; the shortage is logged just when nothing was allocated.
            RtpPacket *packet = dynamic_cast<RtpPacket *>(pooled);
            if (packet == nullptr) {
                if (pooled != nullptr) {
                    pooled->pooledObject()->release();
                } else {
                    logPoolShortage(kLogWarning, GroupLog::kTag, PoolCap::kRtpPackets,
                                    "{%p} cannot allocate RTP packet for a transmission's begin blob",
                                    static_cast<void *>(this));
                }
                return InboundPacketResult::notProcessed;
            }
            // The payload from byte 10 on becomes the header extension of a packet without audio:
            // a 30-byte payload gives an extension of 20 bytes. The packet header takes its other
            // values from bytes 4 to 9.
            const size_t extensionLength = L - 10;
            const bool built =
                packet->buildSkeleton(extensionLength, nullptr, 0) &&
                packet->buildHeader(static_cast<uint8_t>(be16(n + 8) & 0x7f), true, be32(n + 4), 0, 0, n + 10,
                                    extensionLength, kGroupHeaderExtensionProfile);
            if (!built) {
                packet->release();
                return InboundPacketResult::notProcessed;
            }
            // The notification stands in for the packet from here on.
            buffer->assign(packet->data(), static_cast<size_t>(packet->length()));
            // The assign above has to come first, because the data belongs to the packet.
            // Afterwards bytes, length and f are all read again: the old pointer may have led into
            // the buffer just overwritten, and the code below must work with the ssrc of the
            // rebuilt packet.
            packet->release();
            bytes = buffer->data();
            length = static_cast<size_t>(buffer->length());
            f = readRtpFields(bytes);
        }
    }

    // RTCP is recognised by the connection it came in on and not by its content. The result is
    // accepted even when processRtcp finds nothing usable, so it is still forwarded.
    if (contextTag == kRtcpPresenceConnectionTag) {
        processRtcp(bytes, length, now);
        forward = true;
        return InboundPacketResult::accepted;
    }
    // Application handlers go first, and the short circuit keeps a datagram they claim from being
    // reported as a blob as well.
    if (dispatchToRtpHandler(bytes, length) || processAsBlob(bytes, length)) {
        forward = true;
        return InboundPacketResult::accepted;
    }
    // Placed after handlers, blobs and RTCP so that these keep working when audio is ignored.
    // Accepted is returned so that the ignored audio does not count as an error.
    if (configuration_.ignoreAudioTraffic) return InboundPacketResult::accepted;

    const size_t header = rtpHeaderLength(bytes, length);
    // An id of 0 turns telephone events off, and at least one complete 4-byte event must be
    // present. Otherwise the datagram goes on as audio.
    if (configuration_.rfc4733RtpPayloadId != 0 && f.payloadType == configuration_.rfc4733RtpPayloadId &&
        length - header >= 4) {
        processRfc4733(bytes, length);
        forward = true;
        return InboundPacketResult::accepted;
    }

    // The translated type serves to ask for a decoder; the datagram keeps the type it came with.
    const uint8_t translated = translateInboundPayloadType(f.payloadType);
    RtpPayloadManager *payloads = engine_ != nullptr ? engine_->getRtpPayloadManager() : nullptr;
    if (payloads == nullptr || !payloads->isKnownPayloadType(translated)) return InboundPacketResult::noDecoder;

    // Audio too old to be played: shed before it is decoded or concealed,
    // so that a backlog costs a look at each datagram and the frames behind
    // it are played in time. Only audio goes stale, so only audio is judged
    // by its age (whatever else the group gets is handled however late),
    // and the wait allowed follows the depth the group's queues hold.
    // Counted as late, without the health report and error line of each
    // group that a late packet of one talker gets: a backlog makes every
    // group shed at once, so one held-back line serves the process.
    const uint64_t playableWaitMs = static_cast<uint64_t>(rxPlayableWaitMs());
    // The first comparison keeps the unsigned difference from wrapping. With a playable wait of
    // 400 ms, a datagram that arrived at 10000 is still taken at 10400 and shed at 10401. One
    // without payload passes however old, since it holds no audio but may carry the end of a
    // transmission.
    if (now > arrivalMs && now - arrivalMs > playableWaitMs && rtpHeaderLength(bytes, length) < length) {
        countRxError();
        ++healthReport_.latePacketsDiscarded;
        // checkForExpiredInbounds consults this time, so that a talker whose audio was shed here
        // is not taken for one who fell silent.
        noteReceiveShed(now);
        noteShed(engineProcessValues().shedding.staleDatagrams, 1);
        GroupLog::warningRepeated("received datagrams dropped unprocessed: they waited more than %llu ms for the "
                                  "engine, which is behind what it receives",
                                  static_cast<unsigned long long>(playableWaitMs));
        return InboundPacketResult::notProcessed;
    }

    bool isNew = false;
    InboundRtpProcessor *processor = findInboundProcessor(f.ssrc, true);
    if (processor == nullptr) {
        // The processor may be a revived zombie and not a new object. Either way it is set up
        // again and counts as new, so the talker list is looked at once more.
        processor = createInboundProcessor(f.ssrc);
        if (processor == nullptr) return InboundPacketResult::processorAllocationFailed;
        setUpNewInboundProcessor(processor, contextTag);
        isNew = true;
    }
    // Taken before processPacket, which may set the flag. Comparing the two lets repeated end
    // packets pass without building the talker list again.
    const bool hadEnded = processor->talkerInformation().transmissionEnded;
    InboundRtpProcessor::PacketChanges changes;
    const InboundPacketResult result = processor->processPacket(bytes, length, changes, arrivalMs);
    // These results mean the datagram was not for this group to play, so neither the receive state
    // nor the error count changes.
    if (result == InboundPacketResult::notProcessed || result == InboundPacketResult::otherSubchannel ||
        result == InboundPacketResult::ignoredSource) {
        return result;
    }
    if (result != InboundPacketResult::accepted && result != InboundPacketResult::headerOnly) {
        countRxError();
        // A packet that failed, say in decoding, can still end the transmission. Without this step
        // the group would show the talker until expiry.
        if (changes.txEnded) {
            if (!hadEnded) updateTalkers();
            checkRxEnded();
        }
        return result;
    }
    updateReceiveState(processor, changes, isNew, hadEnded, f.ssrc, f.sequence, now);
    return result == InboundPacketResult::headerOnly ? InboundPacketResult::headerOnly
                                                     : InboundPacketResult::accepted;
}

void Group::setUpNewInboundProcessor(InboundRtpProcessor *processor, uint64_t contextTag) {
    processor->setRxTag(rxTag_);
    // With neither a speaker nor a bridge there is nobody to take queued audio, so the processor
    // is told not to collect it.
    if (speaker_ == nullptr && bridgePeers_.empty()) processor->setQueueingEnabled(false);
    processor->setReportToBridge(!bridgePeers_.empty());
    const uint32_t ssrc = processor->ssrc();
    // The RTCP name often precedes the first audio packet. processRtcp keeps it by ssrc, and it is
    // picked up here.
    auto cname = rtcpCnames_.find(ssrc);
    if (cname != rtcpCnames_.end()) {
        GroupLog::debug("added inbound processor %p for ssrc %u with rtcp cname '%s'", static_cast<void *>(processor),
                        ssrc, Utils::logSafe(cname->second.cname).c_str());
        processor->setCname(cname->second.cname);
    } else {
        GroupLog::debug("added inbound processor %p for ssrc %u", static_cast<void *>(processor), ssrc);
    }
    // A talker on the priority translation connection gets that connection's priority, which goes
    // before the group's default. A default of 0 means no override.
    if (contextTag == kPriorityTranslationConnectionTag) {
        processor->setPriorityOverride(configuration_.priorityTranslation.priority);
    } else if (configuration_.defaultAudioPriority.rx != 0) {
        processor->setPriorityOverride(configuration_.defaultAudioPriority.rx);
    }
    processor->setInboundAliasGenerationPolicy(static_cast<int32_t>(configuration_.inboundAliasGenerationPolicy));
    if (!configuration_.anonymousAlias.empty()) {
        std::string anonymous(kHdrExtAliasSize, ' ');
        // Padded with spaces to the width of the header's alias field: "ANON" gets 12 spaces, and
        // a longer name is cut to 16 characters. With nothing configured, the processor is given
        // an empty string instead.
        anonymous.replace(0, std::min(kHdrExtAliasSize, configuration_.anonymousAlias.size()),
                          configuration_.anonymousAlias, 0, kHdrExtAliasSize);
        processor->setAnonymousAlias(anonymous);
    } else {
        processor->setAnonymousAlias(std::string());
    }
    processor->setTimeline(timeline_);

    // One timer serves all of the group's processors. It starts with the first processor and ends
    // in checkForExpiredInbounds when none is left. A policy interval of zero or less is replaced
    // by 250 ms.
    if (expiryTimerId_ == 0 && engine_ != nullptr) {
        const int32_t interval = engine_->policy().internals.rtpExpirationCheckIntervalMs;
        // The reference is the timer's; disarmExpiryTimer gives it back.
        addRef();
        expiryTimerId_ = engine_->timerManager().setTimer(&Group::onExpiryTimer, nullptr,
                                                          static_cast<uint64_t>(interval > 0 ? interval : 250), true);
        // An id of 0 means that no timer was made. The reference goes back at once, and the next
        // new processor tries again because expiryTimerId_ is still 0.
        if (expiryTimerId_ == 0) {
            release();
        } else {
            // A call before this line finds no group and skips one check.
            ArmedExpiryTimers::instance().add(expiryTimerId_, this);
        }
    }
}

void Group::onExpiryTimer(uint64_t timerId, void *) {
    // The listed group still holds the timer's reference, so it is alive
    // while the lock is held; the posted task takes its own reference.
    ArmedExpiryTimers::instance().withGroup(timerId, [](Group *group) { group->queueExpiryCheck(); });
}

// Called with the ArmedExpiryTimers lock held, so it just queues the check. The flag also keeps
// the group's one expiryCheck_ item from being submitted while it still waits in the queue.
void Group::queueExpiryCheck() {
    // A check still queued covers this tick too: it has not looked yet.
    if (expiryCheckQueued_.exchange(true)) return;
    addRef();
    // Without a queue the check is skipped, but runExpiryCheck must still run to clear the flag
    // and return the reference just taken.
    if (taskQueue_ == nullptr) {
        runExpiryCheck(false);
        return;
    }
    taskQueue_->submitWork("checkForExpiredInbounds", &expiryCheck_);
}

// run is false when the check is given up without being done. The flag is cleared before the
// check, so a tick that comes while it runs can queue another one.
void Group::runExpiryCheck(bool run) {
    expiryCheckQueued_.store(false);
    if (run) checkForExpiredInbounds();
    // Last: this may be the group's final reference.
    release();
}

void Group::disarmExpiryTimer() {
    if (expiryTimerId_ == 0) return;
    // Order matters: once remove returns, no timer call is using the group or can find it, so the
    // timer may be cancelled and its reference released. The id is zeroed before the release
    // because the group may be gone after it.
    ArmedExpiryTimers::instance().remove(expiryTimerId_);
    if (engine_ != nullptr) engine_->timerManager().cancelTimer(expiryTimerId_);
    expiryTimerId_ = 0;
    // Last: this may be the group's final reference.
    release();
}

// Turns one packet's changes into group state and events. It covers activity and priority, the
// sticky transmission id, start and end of receiving, the talker list, and finally whether the
// remote talker ends our own transmission. Called for accepted and headerOnly packets alike, so
// the activity time and the start depend on changes.accepted.
void Group::updateReceiveState(InboundRtpProcessor *processor, const InboundRtpProcessor::PacketChanges &changes,
                               bool isNew, bool hadEnded, uint32_t ssrc, uint16_t sequence, uint64_t now) {
    // A copy from before the steps below: what setStarted or setRxMuted change on the processor
    // does not show in it.
    const InboundRtpProcessor::TalkerInformation talker = processor->talkerInformation();
    if (changes.accepted) rxActivityMs_ = now;
    if (changes.priorityChanged) {
        // The group's priority can rise here but not fall; checkRxEnded sets it back to 0.
        // Silencing is worked out from the processors themselves, so it does follow a talker whose
        // priority drops.
        rxPriority_ = std::max(rxPriority_, talker.header.priority);
        setInboundsSilenceBasedOnPriority();
    }
    // Clears the remembered id first, and then the comparison below takes the packet's own. If 7
    // was remembered and an invalidating packet carries 9, 9 is stored with the present time; if
    // it carries 0, the id stays cleared.
    if ((talker.header.flags & kHdrExtFlagTidInvalidated) != 0) {
        stickyTxId_ = 0;
        stickyTxIdMs_ = 0;
    }
    if (talker.header.txId != stickyTxId_) {
        stickyTxId_ = talker.header.txId;
        stickyTxIdMs_ = now;
    }
    if (changes.accepted && !talker.started) {
        rxActive_ = true;
        // Raised when this talker's processor is the group's sole one. A talker who joins while
        // others are listed brings no second start event.
        if (inboundProcessors_.size() == 1 && engine_ != nullptr) engine_->onGroupRxStarted(id_.c_str(), nullptr);
        processor->setStarted(true);
        // Attaching to the speaker as a mix source needs the output's source
        // list, which the audio outputs of this build do not offer yet.
    }

    // The return matters: a packet that ends its talker's transmission must not go on to contest
    // ours.
    if (changes.txEnded) {
        if (!hadEnded) updateTalkers();
        checkRxEnded();
        return;
    }
    if (changes.aliasChanged || changes.nodeIdChanged || changes.rxRestarted || changes.txFlagsChanged ||
        changes.priorityChanged || changes.txIdChanged || isNew) {
        // A sender may ask for its audio to be muted at receivers with a certain specializer. The
        // request is followed when that specializer is among the group's affinities, and it is
        // skipped if the talker is already muted.
        if (!talker.rxMuted && (talker.header.flags & kHdrExtFlagRxMuteSpc) != 0) {
            if (talker.header.aliasSpecializerPresent && talker.header.aliasSpecializer != 0) {
                const auto &affinities = configuration_.specializerAffinities;
                if (std::find(affinities.begin(), affinities.end(), talker.header.aliasSpecializer) !=
                    affinities.end()) {
                    GroupLog::info("received specializer of %u which requires local rx mute",
                                   static_cast<unsigned>(talker.header.aliasSpecializer));
                    processor->setRxMuted(true);
                }
            } else {
                GroupLog::warning("received indication of specializer-based RX mute but no specializer is present or "
                                  "indicated");
            }
        }
        // After the mute above, so that the list reports the talker's new rxMuted value.
        updateTalkers();
        // checkRxEnded may have closed receiving while the processor stayed listed. When that
        // talker resumes it is already marked as started, so the start event has to be raised from
        // here.
        if (changes.rxRestarted && !rxActive_) {
            rxActive_ = true;
            if (engine_ != nullptr) engine_->onGroupRxStarted(id_.c_str(), nullptr);
        }
    }

    if (!transmitting_) return;
    const uint8_t r = talker.header.priority;
    const uint8_t m = ownTxPriority();
    bool usurped = false;
    int32_t localPriority = 0;
    int32_t remotePriority = 0;
    // Without fdx just one side may go on: the higher priority wins, and equal priorities need a
    // tie-break. With fdx both sides keep talking unless the remote priority is higher.
    if (!configuration_.txAudio.fdx) {
        if (r > m) {
            usurped = true;
            localPriority = m;
            remotePriority = r;
            GroupLog::warning("non-fdx; other talker has higher priority of %u (mine is %u), aborting transmission",
                              static_cast<unsigned>(r), static_cast<unsigned>(m));
        } else if (r == m) {
            // The ssrc fills the upper 32 bits, so the sequence number decides just between equal
            // ssrcs. Remote ssrc 5 with sequence 100 is below our ssrc 9 with sequence 3, so we
            // continue; a node applying the same rule at the other end stops. Full equality stops
            // us too.
            const uint64_t theirs = (static_cast<uint64_t>(ssrc) << 32) + sequence;
            const uint64_t mine = (static_cast<uint64_t>(txRtp_.ssrc) << 32) + txRtp_.sequence;
            if (theirs < mine) {
                GroupLog::debug("non-fdx; other talker with lower algorithmic priority of %" PRIu64
                                " (mine is %" PRIu64 ") continues to transmit",
                                theirs, mine);
            } else {
                // Both priorities in the reported detail stay 0 in this case, because the tie was
                // not settled by priority.
                usurped = true;
                // The next transmission starts a new stream.
                txRtp_.resetNeeded = true;
                GroupLog::debug("non-fdx; other talker has higher algorithmic priority of %" PRIu64
                                " (mine is %" PRIu64 "), aborting transmission",
                                theirs, mine);
            }
        }
    } else if (r > m) {
        usurped = true;
        localPriority = m;
        remotePriority = r;
        GroupLog::debug("fdx; other talker has higher priority of %u (mine is %u), aborting transmission",
                        static_cast<unsigned>(r), static_cast<unsigned>(m));
    }
    if (!usurped) return;
    ConfigurationObjects::GroupTxDetail detail;
    detail.id = id_;
    detail.status = -6;
    detail.localPriority = localPriority;
    detail.remotePriority = remotePriority;
    detail.nonFdxMsHangRemaining = 0;
    detail.txId = txState_.params.txId;
    if (engine_ != nullptr) {
        const std::string text = detail.serialize();
        engine_->onGroupTxUsurpedByPriority(id_.c_str(), text.c_str());
    }
    // Comes after the event, so the detail is filled while txState_ still describes the
    // transmission being stopped.
    endTx(2);
}

uint8_t Group::ownTxPriority() const { return txState_.params.priority; }

// ---- RTCP, application RTP, blobs, RFC 4733 ----

void Group::processRtcp(const uint8_t *bytes, size_t length, uint64_t now) {
    size_t offset = 0;
    bool failed = false;
    bool haveCname = false;
    uint32_t ssrc = 0;
    std::string cname;
    // Walks the packets of a compound datagram. Each step is checked against what is left, so
    // offset cannot pass length and the subtraction cannot wrap.
    while (length - offset >= 4) {
        const uint8_t *p = bytes + offset;
        // The length field counts 32-bit words less one: a field of 6 means 28 bytes. The result
        // is at least 4, so the loop moves on even for a field of 0.
        const size_t packetLength = 4u * (static_cast<size_t>(be16(p + 2)) + 1);
        // One malformed packet discards the whole datagram, including a name already read from an
        // earlier packet in it.
        if ((p[0] >> 6) != 2 || packetLength > length - offset) {
            failed = true;
            break;
        }
        if (p[1] == kRtcpSdes && !haveCname && packetLength >= 10) {
            const size_t itemLength = p[9];
            const size_t wordsLength = 4u * be16(p + 2);
            // The 6 stands for the ssrc, the item type and the item length. With a length field of
            // 3, 12 bytes follow the first word, so the text may have at most 6. Just the first
            // item of a description packet is looked at.
            if (itemLength + 6 > wordsLength) {
                failed = true;
                break;
            }
            if (p[8] == kSdesCname) {
                ssrc = be32(p + 4);
                cname.assign(reinterpret_cast<const char *>(p + 10), itemLength);
                haveCname = true;
            }
        }
        offset += packetLength;
    }
    if (failed) {
        GroupLog::debug("{%p} failed to process rtcp packet", static_cast<void *>(this));
        return;
    }
    if (!haveCname) return;
    // The name is cut to 16 bytes and then at its first zero, so padding sent with it does not
    // make two names differ.
    cname = cname.substr(0, std::min(kCnameMax, cname.size()));
    const size_t zero = cname.find('\0');
    if (zero != std::string::npos) cname.resize(zero);
    auto it = rtcpCnames_.find(ssrc);
    if (it == rtcpCnames_.end()) {
        rtcpCnames_[ssrc] = RtcpCnameEntry{ssrc, now, cname};
        noteHousekeepingWork();
    } else {
        // Refreshed even when the name is unchanged, so lastSeenMs tells when the sender was last
        // heard and not when its name last changed.
        it->second.lastSeenMs = now;
        if (it->second.cname == cname) return;
        it->second.cname = cname;
    }
    // The name comes from any sender on the group's address.
    GroupLog::debug("{%p} rtcp caused cname to change to [%s] for ssrc %u", static_cast<void *>(this),
                    Utils::logSafe(cname).c_str(), ssrc);
    // There may be no processor for this ssrc yet. The stored entry then waits for
    // setUpNewInboundProcessor.
    InboundRtpProcessor *processor = findInboundProcessor(ssrc, true);
    if (processor != nullptr) processor->setCname(cname);
}

// True means that the application has claimed this payload type, which ends processing of the
// datagram even if no engine is there to tell. The handler gets the header as JSON and the payload
// without it.
bool Group::dispatchToRtpHandler(const uint8_t *bytes, size_t length) {
    const RtpFields f = readRtpFields(bytes);
    if (rtpHandlerPayloadIds_.count(f.payloadType) == 0) return false;
    const size_t header = rtpHeaderLength(bytes, length);
    if (engine_ != nullptr) {
        const std::string json = rtpHeaderOf(f).serialize();
        engine_->onGroupRtpReceived(id_.c_str(), json.c_str(), bytes + header, length - header, nullptr);
    }
    return true;
}

// True means the datagram is dealt with, which includes blobs that are empty or meant for another
// node. False sends it on: to the later audio steps, or to the descriptor parser in a presence
// group.
bool Group::processAsBlob(const uint8_t *bytes, size_t length) {
    BlobHeaderInfo blob;
    const uint8_t *blobBytes = nullptr;
    size_t blobLength = 0;
    if (configuration_.type == ConfigurationObjects::Group::gtAudio) {
        if (extractBlobHeaderExtension(bytes, length, blob) == 0) return false;
        // The reader only accepts version 1.
        blob.valid = 1;
        const size_t header = rtpHeaderLength(bytes, length);
        blobBytes = bytes + header;
        blobLength = length - header;
    } else if (configuration_.type == ConfigurationObjects::Group::gtPresence) {
        // Presence datagrams have no RTP header, so the same fields stand at the very start: three
        // single bytes, then the source and target node ids, then the blob.
        if (length < kBlobHdrExtDataSize) return false;
        blob.valid = bytes[0];
        blob.reserved = bytes[1];
        blob.payloadType = bytes[2];
        std::memcpy(blob.sourceNodeId, bytes + 3, kHdrExtNodeIdSize);
        std::memcpy(blob.targetNodeId, bytes + 3 + kHdrExtNodeIdSize, kHdrExtNodeIdSize);
        blobBytes = bytes + kBlobHdrExtDataSize;
        blobLength = length - kBlobHdrExtDataSize;
    } else {
        return false;
    }
    if (blobLength == 0) {
        warnRepeated("{%p} no blob bytes in processAsBlob", static_cast<void *>(this));
        return true;
    }
    // This is what tells a presence blob from a descriptor: descriptor text is JSON and starts
    // with a character such as '{', whose code is 123 and not 1.
    if (blob.valid != 1) return false;
    uint8_t ownNodeId[kHdrExtNodeIdSize] = {};
    if (engine_ != nullptr) Utils::parseUuid(engine_->nodeId().c_str(), ownNodeId);
    // An all-zero target addresses everyone. A blob for another node is not reported here, but the
    // true result lets an audio group still forward it to its bridge peers.
    if (!isAllZero(blob.targetNodeId, kHdrExtNodeIdSize) &&
        std::memcmp(blob.targetNodeId, ownNodeId, kHdrExtNodeIdSize) != 0) {
        return true;
    }
    ConfigurationObjects::BlobInfo info;
    info.size = blobLength;
    info.payloadType = static_cast<ConfigurationObjects::BlobInfo::PayloadType>(blob.payloadType);
    if (!Utils::uuidToText(blob.sourceNodeId, info.source)) {
        warnRepeated("{%p} invalid source node in processAsBlob", static_cast<void *>(this));
        return false;
    }
    if (!Utils::uuidToText(blob.targetNodeId, info.target)) {
        warnRepeated("{%p} invalid target node in processAsBlob", static_cast<void *>(this));
        return false;
    }
    if (configuration_.type == ConfigurationObjects::Group::gtAudio) info.rtpHeader = rtpHeaderOf(readRtpFields(bytes));
    if (engine_ != nullptr) {
        const std::string json = info.serialize();
        engine_->onGroupBlobReceived(id_.c_str(), json.c_str(), blobBytes, blobLength, nullptr);
    }
    return true;
}

// Reports the telephone events of one packet to the application as a JSON array, delivered as a
// blob. Senders repeat an event over several packets, and nothing here filters the repeats, so the
// receiver of the blob sees each of them.
void Group::processRfc4733(const uint8_t *bytes, size_t length) {
    const RtpFields f = readRtpFields(bytes);
    const size_t header = rtpHeaderLength(bytes, length);
    const uint8_t *payload = bytes + header;
    // Whole 4-byte events are counted and a remainder is ignored: 10 payload bytes give two
    // events.
    const size_t count = (length - header) / 4;
    nlohmann::json events = nlohmann::json::array();
    for (size_t i = 0; i < count; ++i) {
        const uint8_t *e = payload + 4 * i;
        const unsigned id = e[0];
        // The second byte packs three fields: 0x8A reads as end set, reserved 0 and volume 10.
        const unsigned end = (e[1] & 0x80) != 0 ? 1 : 0;
        const unsigned reserved = (e[1] & 0x40) != 0 ? 1 : 0;
        const unsigned volume = e[1] & 0x3f;
        const unsigned duration = be16(e + 2);
        GroupLog::debug("RFC4733: ssrc=%u, ts=%u, eventId:%u ('%c'), endOfEventFlag:%u, reserved:%u, volume:%u, "
                        "duration=%u\n",
                        f.ssrc, f.timestamp, id, rfc4733EventCharacter(static_cast<uint8_t>(id)), end, reserved,
                        volume, duration);
        events.push_back({{"duration", duration}, {"end", end != 0}, {"id", id}, {"reserved", reserved},
                          {"volume", volume}});
    }
    const std::string text = events.dump();
    std::printf("rfc4733EventsJson: %s\n", text.c_str());
    std::fflush(stdout);
    ConfigurationObjects::BlobInfo info;
    // The blob is the JSON text, so its size is the length of the text and not that of the
    // received payload.
    info.size = text.size();
    info.payloadType = static_cast<ConfigurationObjects::BlobInfo::PayloadType>(kRfc4733BlobPayloadType);
    info.rtpHeader = rtpHeaderOf(f);
    if (engine_ != nullptr) {
        const std::string json = info.serialize();
        engine_->onGroupBlobReceived(id_.c_str(), json.c_str(), reinterpret_cast<const uint8_t *>(text.data()),
                                     text.size(), nullptr);
    }
}

// Sends the same bytes to one peer after another, so sendRaw must leave them as they are even
// though its parameter is not const. Peers whose output mode is bomNone are passed over.
void Group::forwardToBridgePeers(const uint8_t *bytes, size_t length) {
    for (Group *peer : bridgePeers_) {
        if (peer == nullptr ||
            peer->configuration().bridgeTargetOutputDetail.mode == ConfigurationObjects::GroupBridgeTargetOutputDetail::bomNone) {
            continue;
        }
        peer->sendRaw(const_cast<uint8_t *>(bytes), length, std::string(), false, true);
    }
}

// ---- packet trace ----

void Group::tracePacket(const char *tag, const uint8_t *bytes, size_t length) {
    const void *self = this;
    const char *t = tag != nullptr ? tag : "?";
    // Both tests are needed before the fields are read: the first for the fixed header, the second
    // for sources and extension that run past the end.
    if (bytes == nullptr || !isValidRtpDatagram(bytes, length) || rtpHeaderLength(bytes, length) == 0) {
        GroupLog::debug("{%p} %s %s size=%zu (non-RTP/blob)", self, logId_.c_str(), t, length);
        return;
    }
    const RtpFields f = readRtpFields(bytes);
    const bool hasExtension = (bytes[0] & 0x10) != 0;
    GroupLog::debug("{%p} %s %s size=%zu ssrc=%u seq=%u ts=%u pt=%u marker=%d payload=%zu%s", self, logId_.c_str(), t,
                    length, f.ssrc, static_cast<unsigned>(f.sequence), f.timestamp,
                    static_cast<unsigned>(f.payloadType), f.marker ? 1 : 0, length - rtpHeaderLength(bytes, length),
                    hasExtension ? " hdrExt" : "");
    HeaderExtensionInfo x;
    // An extension that cannot be read as the expected one ends the trace after the general line.
    if (!hasExtension || extractHeaderExtension(bytes, length, x) == 0) return;
    // The alias is the sender's: cut at its first zero and escaped.
    const std::string alias = Utils::logSafe(std::string(x.alias, strnlen(x.alias, kHdrExtAliasSize)));
    const std::string nodeId = Utils::binaryToHex(x.nodeId, kHdrExtNodeIdSize);
    GroupLog::debug("{%p} %s %s tavrixHdrExt flags=0x%04X [%s%s%s%s%s%s%s] priority=%u xtnFlags=0x%02X [%s%s%s%s] "
                    "alias='%s' nodeId=%s subTag=0x%04X txId=0x%08X aliasSpc=%s spc=%u",
                    self, logId_.c_str(), t, static_cast<unsigned>(x.flags),
                    (x.flags & kHdrExtFlagEmergency) ? "emergency " : "", (x.flags & kHdrExtFlagEnd) ? "end " : "",
                    (x.flags & kHdrExtFlagAuto) ? "auto " : "", (x.flags & kHdrExtFlagStickyTid) ? "stickyTid " : "",
                    (x.flags & kHdrExtFlagTidInvalidated) ? "tidInvalidated " : "",
                    (x.flags & kHdrExtFlagRxMuteSpc) ? "rxMuteSpc " : "", (x.flags & kHdrExtFlagStart) ? "start " : "",
                    static_cast<unsigned>(x.priority), static_cast<unsigned>(x.fieldFlags),
                    (x.fieldFlags & kHdrExtFieldAlias) ? "alias " : "", (x.fieldFlags & kHdrExtFieldNodeId) ? "nodeId " : "",
                    (x.fieldFlags & kHdrExtFieldSubchannelTag) ? "subTag " : "",
                    (x.fieldFlags & kHdrExtFieldTxId) ? "txId " : "", alias.c_str(), nodeId.c_str(),
                    static_cast<unsigned>(x.subchannelTag), x.txId, x.aliasSpecializerPresent ? "true" : "false",
                    static_cast<unsigned>(x.aliasSpecializer));
}

// ---- inbound processors ----

InboundRtpProcessor *Group::findInboundProcessor(uint32_t ssrc, bool remember) {
    // Packets of one talker tend to come in a row, so the last processor is tried before the map.
    // This relies on lastUsedProcessor_ being cleared whenever its processor leaves
    // inboundProcessors_. Lookups that do not stand for a new packet pass remember as false and
    // leave the shortcut alone.
    if (lastUsedProcessor_ != nullptr && lastUsedProcessor_->ssrc() == ssrc) return lastUsedProcessor_;
    auto it = inboundProcessors_.find(ssrc);
    if (it == inboundProcessors_.end()) return nullptr;
    if (remember) lastUsedProcessor_ = it->second.get();
    return it->second.get();
}

InboundRtpProcessor *Group::createInboundProcessor(uint32_t ssrc) {
    std::unique_ptr<InboundRtpProcessor> processor;
    // The limit is the group's own, so that a flood of new SSRCs on one
    // group cannot take the processors of the others.
    const uint32_t maximum = engineProcessValues().maxActiveRtpProcessors.load();
    // A maximum of 0 means no limit. Zombies are not counted, but reviving one needs a free place
    // just like creating a processor.
    if (maximum != 0 && inboundProcessors_.size() >= maximum) {
        if (engine_ != nullptr) engine_->countRtpProcessorDenied();
        return nullptr;
    }
    auto zombie = zombieProcessors_.find(ssrc);
    // A talker who returns within the zombie lifetime gets the old processor back. Its expiry and
    // talker state must be cleared, or it would carry the previous transmission into the new one.
    if (zombie != zombieProcessors_.end()) {
        GroupLog::debug("resurrected inbound zombie processor for %u", ssrc);
        processor = std::move(zombie->second);
        zombieProcessors_.erase(zombie);
        processor->setZombieExpiryMs(0);
        processor->resetTalkerState();
    } else {
        if (engine_ == nullptr) return nullptr;
        engine_->countRtpProcessorAllowed();
        GroupLog::debug("forced RTP profile mode to jmReleaseOnTxEnd for %u", ssrc);
        // Overwrites the mode in the group's own configuration, whatever was set there, so it also
        // holds for processors created later.
        configuration_.rtpProfile.mode = ConfigurationObjects::RtpProfile::jmReleaseOnTxEnd;
        GroupLog::debug("created inbound processor for %u", ssrc);
        processor = std::make_unique<InboundRtpProcessor>(this, ssrc, configuration_.rtpProfile, clock_);
    }
    InboundRtpProcessor *raw = processor.get();
    if (lastUsedProcessor_ != nullptr && lastUsedProcessor_->ssrc() == ssrc) lastUsedProcessor_ = nullptr;
    inboundProcessors_[ssrc] = std::move(processor);
    updateBridgingTimerIdle();
    attachToSpeaker(raw);
    return raw;
}

// Retires a processor: it leaves the active map and the speaker and waits among the zombies in
// case its talker returns.
void Group::cleanupInboundRtpProcessorAndStopSpeakerIfNecessary(InboundRtpProcessor *processor) {
    if (processor == nullptr) return;
    const uint32_t ssrc = processor->ssrc();
    GroupLog::debug("cleanupInboundRtpProcessorAndStopSpeakerIfNecessary for %u {%p} audio=%p", ssrc,
                    static_cast<void *>(processor), static_cast<void *>(speaker_));
    auto it = inboundProcessors_.find(ssrc);
    // Ignores a processor that is not the active one for its ssrc, so a second request to retire
    // the same processor does nothing.
    if (it == inboundProcessors_.end() || it->second.get() != processor) return;
    processor->setStarted(false);
    if (lastUsedProcessor_ == processor) lastUsedProcessor_ = nullptr;
    // Ownership moves out before the erase, which would otherwise destroy the processor while the
    // steps below still need it.
    std::unique_ptr<InboundRtpProcessor> owned = std::move(it->second);
    inboundProcessors_.erase(it);
    updateBridgingTimerIdle();
    detachFromSpeaker(owned.get());
    owned->setRxMuted(false);
    GroupLog::debug("zombified inbound processor for %u", ssrc);
    // With a lifetime of 15000 ms, a processor retired at 50000 may be removed from 65000 on.
    owned->setZombieExpiryMs(static_cast<int64_t>(nowMs()) + configuration_.rtpProfile.zombieLifetimeMs);
    owned->onTransitionedToZombieState();
    zombieProcessors_[ssrc] = std::move(owned);
    noteHousekeepingWork();
    removeOldestZombiesBeyondLimit();
    // These three read inboundProcessors_, so they must follow the erase. When the retired talker
    // had the highest priority, the last call lets those it had silenced be heard again.
    checkRxEnded();
    updateTalkers();
    setInboundsSilenceBasedOnPriority();
}

// Removes the zombies whose time is up, or all of them when the time given is 0, as
// deleteAllInboundProcessors does. erase returns the next entry, so the loop advances by itself in
// the other branch alone.
void Group::removeZombieInboundProcessors(uint64_t nowMs) {
    for (auto it = zombieProcessors_.begin(); it != zombieProcessors_.end();) {
        if (nowMs == 0 || it->second->zombieExpiryMs() <= static_cast<int64_t>(nowMs)) {
            GroupLog::debug("removed zombie inbound processor for %u", it->first);
            it = zombieProcessors_.erase(it);
        } else {
            ++it;
        }
    }
}

void Group::removeOldestZombiesBeyondLimit() {
    const uint32_t maximum = engineProcessValues().maxActiveRtpProcessors.load();
    // Zombies are kept for talkers who key again; as many as the active
    // limit are plenty, and the ones retired first go first.
    while (maximum != 0 && zombieProcessors_.size() > maximum) {
        auto oldest = zombieProcessors_.begin();
        // The earliest expiry marks the zombie retired first, as long as the lifetime setting
        // stays the same. Each turn removes one and searches again.
        for (auto it = zombieProcessors_.begin(); it != zombieProcessors_.end(); ++it) {
            if (it->second->zombieExpiryMs() < oldest->second->zombieExpiryMs()) oldest = it;
        }
        GroupLog::debug("removed zombie inbound processor for %u", oldest->first);
        zombieProcessors_.erase(oldest);
    }
}

void Group::checkForExpiredInbounds() {
    const uint64_t now = nowMs();
    // Expired processors are collected first because retiring one erases it from the map this loop
    // runs over.
    std::vector<InboundRtpProcessor *> expired;
    const bool logStats = engine_ != nullptr && engine_->policy().networking.logRtpJitterBufferStats;
    for (auto &entry : inboundProcessors_) {
        InboundRtpProcessor &processor = *entry.second;
        // Asked first: a silent talker's queue is released here, whether or
        // not its end is put off, so what it sent is played out.
        if (processor.isExpired(static_cast<int64_t>(now))) {
            if (const uint64_t shedMs = lastReceiveShedMs(); shedMs != 0) {
                const uint64_t limit = static_cast<uint64_t>(std::max<int64_t>(0, processor.inactivityLimitMs()));
                const int64_t silent = processor.silentForMs(static_cast<int64_t>(now));
                // The silence may come from datagrams this node shed, and not from the talker.
                // Such a processor is spared for now and judged again at the next check. Negative
                // values are raised to 0 before the casts, which would turn them into huge ones.
                if (silenceMayBeShed(shedMs, now, limit, static_cast<uint64_t>(std::max<int64_t>(0, silent)))) {
                    continue;
                }
            }
            expired.push_back(entry.second.get());
        } else if (logStats && now - lastInboundStatsLogMs_ > 2000) {
            lastInboundStatsLogMs_ = now;
            entry.second->logStats();
        }
    }
    if (!expired.empty()) {
        GroupLog::debug("{%p} %s cleanup starting", static_cast<void *>(this), logId_.c_str());
        for (InboundRtpProcessor *processor : expired) cleanupInboundRtpProcessorAndStopSpeakerIfNecessary(processor);
        GroupLog::debug("{%p} %s cleanup ended", static_cast<void *>(this), logId_.c_str());
    }
    // This may give up the timer's reference, but the group stays alive because runExpiryCheck
    // holds one of its own until it returns.
    if (inboundProcessors_.empty()) disarmExpiryTimer();
}

void Group::onInboundRtpProcessorDrained(uint32_t ssrc) {
    if (engine_ != nullptr) engine_->onNotifyGroupInboundRtpProcessorDrained(id_.c_str(), ssrc);
}

// Takes an ssrc and looks the processor up again, because it may have been retired since it
// reported itself drained. In that case the lookup gives null, which the cleanup accepts. With
// lazy closure, retiring is left to the expiry check.
void Group::notifyInboundRtpProcessorDrained(uint32_t ssrc) {
    if (engine_ != nullptr && engine_->policy().internals.enableLazySpeakerClosure) {
        GroupLog::debug("ignoring notifyInboundRtpProcessorDrained for ssrc %u due to enableLazySpeakerClosure", ssrc);
        return;
    }
    cleanupInboundRtpProcessorAndStopSpeakerIfNecessary(findInboundProcessor(ssrc, false));
}

// Ends receiving for the group once no processor is marked as started and each one has ended or is
// inactive. With audio disabled in the configuration, the processors must be gone altogether.
// Clearing rxActive_ makes further calls return at once, so the event comes once per period of
// receiving.
void Group::checkRxEnded() {
    if (!rxActive_) return;
    const int64_t now = static_cast<int64_t>(nowMs());
    for (auto &entry : inboundProcessors_) {
        if (entry.second->talkerInformation().started) return;
    }
    if (!configuration_.audio.enabled && !inboundProcessors_.empty()) return;
    for (auto &entry : inboundProcessors_) {
        if (!entry.second->talkerInformation().transmissionEnded && !entry.second->isInactive(now, 1)) return;
    }
    rxActivityMs_ = 0;
    rxPriority_ = 0;
    rxActive_ = false;
    if (engine_ != nullptr) engine_->onGroupRxEnded(id_.c_str(), nullptr);
}

// Lets just the highest priority among the present processors be heard. With priorities 1, 3 and 3
// the first is silenced and both others play. Two passes are needed, as the highest value must be
// known before the first decision.
void Group::setInboundsSilenceBasedOnPriority() {
    uint8_t highest = 0;
    for (auto &entry : inboundProcessors_) {
        highest = std::max(highest, entry.second->talkerInformation().header.priority);
    }
    size_t silenced = 0;
    for (auto &entry : inboundProcessors_) {
        const bool silence = entry.second->talkerInformation().header.priority < highest;
        entry.second->setSilenced(silence);
        ++silenced;
        if (!silence) --silenced;
    }
    GroupLog::debug("{%p} %s setInboundsSilenceBasedOnPriority processed %zu inbounds, %zu silenced, %zu unsilenced",
                    static_cast<void *>(this), logId_.c_str(), inboundProcessors_.size(), silenced,
                    inboundProcessors_.size() - silenced);
}

// Renders the talkers still transmitting as JSON, or gives an empty string when there are none,
// which updateTalkers takes as the end of the list. A node id that is absent or all zero becomes
// an empty text.
std::string Group::buildTalkers() {
    nlohmann::json list = nlohmann::json::array();
    for (auto &entry : inboundProcessors_) {
        const InboundRtpProcessor::TalkerInformation talker = entry.second->talkerInformation();
        if (talker.transmissionEnded) continue;
        std::string nodeId;
        if ((talker.header.fieldFlags & kHdrExtFieldNodeId) != 0 && !isAllZero(talker.header.nodeId, kHdrExtNodeIdSize)) {
            Utils::uuidToText(talker.header.nodeId, nodeId);
        }
        list.push_back({{"alias", talkerAlias(talker.header)},
                        {"aliasSpecializer", talker.header.aliasSpecializer},
                        {"duplicateCount", 0},
                        {"manufacturedAliasType", talker.manufacturedAliasType},
                        {"nodeId", nodeId},
                        {"rxFlags", talker.header.flags},
                        {"rxMuted", talker.rxMuted},
                        {"ssrc", talker.ssrc},
                        {"txId", talker.header.txId},
                        {"txPriority", talker.header.priority}});
    }
    if (list.empty()) return std::string();
    try {
        return nlohmann::json{{"list", list}}.dump();
    } catch (const nlohmann::json::exception &) {
        // An alias that is not UTF-8 cannot be rendered.
        return "{}";
    }
}

// Compares the new text with the last one reported, so callers may run it freely and the engine
// hears just of real changes. An emptied list is announced once, with a null text.
void Group::updateTalkers() {
    const std::string text = buildTalkers();
    if (!text.empty()) {
        if (text == lastTalkersText_) return;
        lastTalkersText_ = text;
        if (engine_ != nullptr) engine_->onGroupRxSpeakersChanged(id_.c_str(), text.c_str(), nullptr);
    } else if (!lastTalkersText_.empty()) {
        lastTalkersText_.clear();
        if (engine_ != nullptr) engine_->onGroupRxSpeakersChanged(id_.c_str(), nullptr, nullptr);
    }
}

// ---- IInboundRtpProcessorOwner ----

RtpPacket *Group::allocateInboundRtpPacket() {
    if (engine_ == nullptr) return nullptr;
    RtpPacket *packet = engine_->rtpPacketPool().acquireTyped();
    if (packet != nullptr) packet->setDecodeScratch(RtpPacket::decodeScratchForThisThread());
    return packet;
}

std::unique_ptr<IDecoder> Group::createDecoderForPayloadType(uint16_t payloadType) {
    RtpPayloadManager *payloads = engine_ != nullptr ? engine_->getRtpPayloadManager() : nullptr;
    if (payloads == nullptr) return nullptr;
    return payloads->createDecoderForPayloadType(payloadType);
}

// The first matching entry wins, and a type without one is returned unchanged. If external 100 is
// mapped to 98, a datagram of type 100 is decoded as 98.
uint8_t Group::translateInboundPayloadType(uint8_t payloadType) {
    for (const auto &translation : configuration_.inboundRtpPayloadTypeTranslations) {
        if (translation.external == payloadType) return static_cast<uint8_t>(translation.tavrix);
    }
    return payloadType;
}

// An entry with a node id is judged by that alone, even if it also names an alias. The alias
// counts for entries without a node id, and is compared over its full width, padding included.
bool Group::isIgnoredSource(const HeaderExtensionInfo &talker) {
    for (const auto &source : configuration_.ignoreSources) {
        if (!isAllZero(source.parsedNodeId.data(), kHdrExtNodeIdSize)) {
            if (std::memcmp(source.parsedNodeId.data(), talker.nodeId, kHdrExtNodeIdSize) == 0) return true;
        } else if (source.parsedAlias[0] != 0 &&
                   std::memcmp(source.parsedAlias.data(), talker.alias, kHdrExtAliasSize) == 0) {
            return true;
        }
    }
    return false;
}

void Group::onRtpHeaderExtensionReceived(InboundRtpProcessor *processor, const uint8_t *data, size_t length) {
    if (processor == nullptr || data == nullptr || length == 0 || engine_ == nullptr) return;
    ReferencedBuffer *buffer = engine_->allocateInboundPacketBuffer(data, length);
    if (buffer == nullptr) {
        logPoolShortage(kLogWarning, GroupLog::kTag, PoolCap::kBuffers,
                        "onRtpHeaderExtensionReceived cannot allocate buffer");
        return;
    }
    // Queued for later, and not handled inside the processor's call. The record carries the ssrc
    // in place of the processor, whose pointer might no longer be valid when the record is taken
    // up.
    pushWork(GroupWorkRecord{GroupWorkRecord::Kind::headerExtension, processor->ssrc(), buffer});
}


// Pairs with the atomic load in getRxAudioTraits. The tables are swapped whole and not edited, so
// a reader sees either the old set or the new one.
void Group::setRxAudioRules(std::shared_ptr<const RxAudioRules> rules) { std::atomic_store(&rxAudioRules_, rules); }

// Copies the settings that audio threads need into atomics, since configuration_ and transmitting_
// may change while they run. The values are stored one by one, so a reader can for a moment see a
// new left level beside an old right one.
void Group::publishRxAudioState() {
    rxOutputMuted_.store(configuration_.audio.outputMuted);
    rxTransmitting_.store(transmitting_);
    rxFdx_.store(configuration_.txAudio.fdx);
    rxLeftPercent_.store(configuration_.audio.outputLevelLeft);
    rxRightPercent_.store(configuration_.audio.outputLevelRight);
    rxGainPercent_.store(configuration_.audio.outputGain);
}

// Finds the rule for a talker by alias, then node id, then ssrc; the first table with a match
// decides. False means that no rule applies, and the outputs are left untouched. A null output
// pointer is skipped.
bool Group::getRxAudioTraits(InboundRtpProcessor *processor, bool *mute, int *leftPercent, int *rightPercent,
                             int *gainPercent) {
    const std::shared_ptr<const RxAudioRules> rules = std::atomic_load(&rxAudioRules_);
    if (processor == nullptr || rules == nullptr) return false;
    const InboundRtpProcessor::TalkerInformation talker = processor->talkerInformation();
    const RxAudioRule *rule = nullptr;
    auto byAlias = rules->byAlias.find(std::string(talker.header.alias, kHdrExtAliasSize));
    if (byAlias != rules->byAlias.end()) {
        rule = &byAlias->second;
    } else {
        auto byNode = rules->byNodeId.find(
            std::string(reinterpret_cast<const char *>(talker.header.nodeId), kHdrExtNodeIdSize));
        if (byNode != rules->byNodeId.end()) {
            rule = &byNode->second;
        } else {
            auto bySsrc = rules->bySsrc.find(talker.ssrc);
            if (bySsrc != rules->bySsrc.end()) rule = &bySsrc->second;
        }
    }
    if (rule == nullptr) return false;
    if (leftPercent != nullptr) *leftPercent = rule->leftPercent;
    if (rightPercent != nullptr) *rightPercent = rule->rightPercent;
    if (gainPercent != nullptr) *gainPercent = rule->gainPercent;
    // The group's own state goes before the rule: a muted output, or transmitting without fdx,
    // mutes the talker even when the rule says otherwise. A rule can add a mute but not lift one.
    if (mute != nullptr) {
        *mute = rxOutputMuted_.load() || (rxTransmitting_.load() && !rxFdx_.load()) ? true : rule->muted;
    }
    return true;
}

// The group-wide values, with the same mute condition as in getRxAudioTraits but no talker's rule
// involved.
void Group::getRxAudioDefaults(bool *mute, int *leftPercent, int *rightPercent, int *gainPercent) {
    if (mute != nullptr) *mute = rxOutputMuted_.load() || (rxTransmitting_.load() && !rxFdx_.load());
    if (leftPercent != nullptr) *leftPercent = rxLeftPercent_.load();
    if (rightPercent != nullptr) *rightPercent = rxRightPercent_.load();
    if (gainPercent != nullptr) *gainPercent = rxGainPercent_.load();
}

void Group::deleteAllInboundProcessors() {
    // Cleared before the map, so that findInboundProcessor cannot follow a pointer to a destroyed
    // processor.
    lastUsedProcessor_ = nullptr;
    for (auto &entry : inboundProcessors_) {
        // The speaker must let go of each processor before clear destroys it.
        detachFromSpeaker(entry.second.get());
        entry.second->setStarted(false);
    }
    inboundProcessors_.clear();
    updateBridgingTimerIdle();
    // Zero asks for all zombies, whatever their expiry. The timer comes last: giving it up may
    // release the group's final reference, after which no member may be touched.
    removeZombieInboundProcessors(0);
    disarmExpiryTimer();
}
