/*
 * Turns one talker's received RTP packets into a steady stream of decoded audio. processPacket
 * reads the header extension into the talker's state, judges lateness and talk spurts, decodes,
 * conceals short gaps and puts packets in sequence order into a queue; pollSourceAudio takes
 * samples from its head. The queue is either buffering or released: it is released at a depth
 * derived from jitter and poll interval, and goes back to buffering when it runs dry. Both paths
 * share the queue, its counters and the talker state under mutex_, and private helpers expect the
 * caller to hold it. Packets are reference counted, so each path out must release what it has not
 * queued.
 */
#include "tavrix/group/inbound_rtp_processor.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "foundation/i_logger.h"
#include "foundation/i_monotonic_clock.h"
#include "foundation/system_monotonic_clock.h"
#include "foundation/utils_env.h"
#include "foundation/utils_text.h"
#include "foundation/utils_uuid.h"
#include "media/pool_shortage_log.h"
#include "tavrix/codecs/audio_samples.h"
#include "tavrix/codecs/i_decoder.h"
#include "tavrix/codecs/rtp_packet.h"
#include "tavrix/group/engine_process_values.h"
#include "tavrix/group/rtp_csv_log.h"
#include "timelines/timeline.h"
#include "timelines/timeline_event.h"

namespace {

// RTP timestamps and decoded samples are both counted at 8 per millisecond, so 160 samples last 20
// ms. The factor 0.125 used for jitter and in the log lines is the reciprocal and has to change
// along with this.
constexpr uint64_t kSamplesPerMs = 8;
// Queue depth used while nothing else says how deep it should be.
constexpr uint64_t kDefaultTargetSamples = 4800;
// Gaps longer than this are not concealed: the play-out counts them as lost.
constexpr uint16_t kMaxConcealedPackets = 10;
// At this many polls the poll statistics start again from the current poll, so that the mean block
// size follows a poller that changes its block.
constexpr uint64_t kPollStatisticsWindow = 1000;
// A pause of this length or more between two polls is a stopped poller, not an interval, and stays
// out of the average.
constexpr int64_t kPollIntervalWindowMs = 10000;
// How long a released queue may hold more than its threshold and a poll's
// block before the excess is dropped: a burst that real jitter brings is
// played out well within it.
constexpr int64_t kCarriedDepthHangMs = 1000;
// How long after the owner shed received audio a release may still hold the
// backlog of that overload.
constexpr uint64_t kShedMemoryMs = 5000;

// Paces the "periodic" state line over every processor of the process; an
// approximate count is enough.
std::atomic<uint32_t> recomputations{0};

// Profile values are signed; a negative duration counts as 0.
uint64_t nonNegative(int32_t value) { return value > 0 ? static_cast<uint64_t>(value) : 0; }

// A double of samples or milliseconds as an unsigned count, saturating
// instead of overflowing.
uint64_t saturatingU64(double value) {
    // Written as a negated comparison so that NaN gives 0 as well as zero and negative values.
    if (!(value > 0.0)) return 0;
    // The literal rounds to 2^64 as a double. Converting a value that large to uint64_t is
    // undefined, so the test must come before the cast.
    if (value >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<uint64_t>(value);
}

// The division finds the overflow before the multiplication could wrap; a zero a is tested first
// because it would be the divisor.
uint64_t saturatingMul(uint64_t a, uint64_t b) {
    if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
    return a * b;
}

// UINT64_MAX - b cannot wrap, which a test on a + b itself could not say.
uint64_t saturatingAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Text for the settings log line; a mode outside the three known ones shows as "?" and is not
// refused here.
const char *modeName(int32_t mode) {
    switch (mode) {
    case ConfigurationObjects::RtpProfile::jmStandard:
        return "jmStandard";
    case ConfigurationObjects::RtpProfile::jmLowLatency:
        return "jmLowLatency";
    case ConfigurationObjects::RtpProfile::jmReleaseOnTxEnd:
        return "jmReleaseOnTxEnd";
    default:
        return "?";
    }
}

// Built byte by byte, so p needs no alignment and the host's byte order does not matter: 0x12 0x34
// gives 0x1234.
uint16_t readBe16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t readBe32(const uint8_t *p) {
    // Each byte is widened before its shift; a plain p[0] promotes to int, and a value of 0x80 or
    // more shifted by 24 would run into the sign bit.
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// a comes after b in 16-bit sequence arithmetic.
bool sequenceAfter(uint16_t a, uint16_t b) { return static_cast<int16_t>(static_cast<uint16_t>(a - b)) > 0; }

// The sequence number is in bytes 2 and 3 of the RTP header, so the packet must already be loaded
// or have had its header built, as concealment packets have.
uint16_t sequenceOf(RtpPacket *packet) { return readBe16(packet->data() + 2); }

// The concealment output area of the calling thread (packets copy out of it).
int16_t *concealmentScratch() {
    // One area per thread, shared by all processors that run on it and allocated at the first
    // concealment; its content is valid only until the next concealment on that thread.
    thread_local std::unique_ptr<int16_t[]> scratch;
    if (scratch == nullptr) scratch.reset(new int16_t[RtpPacket::kDecodeScratchSamples]());
    return scratch.get();
}

constexpr char kPoolShortageTag[] = "IRP";

}  // namespace

// A null clock selects the system's monotonic clock. The profile is copied into the processor,
// while the owner is called through the stored pointer and so must stay valid as long as packets,
// polls or log lines can come.
InboundRtpProcessor::InboundRtpProcessor(IInboundRtpProcessorOwner *owner, uint32_t ssrc,
                                         const ConfigurationObjects::RtpProfile &profile, IMonotonicClock *clock)
    : owner_(owner),
      clock_(clock != nullptr ? clock : &SystemMonotonicClock::instance()),
      ssrc_(ssrc),
      profile_(profile) {
    // Balanced by the fetch_sub in the destructor, so the value is the number of processors alive
    // in the process.
    engineProcessValues().activeRtpProcessors.fetch_add(1);
    char tag[64];
    std::snprintf(tag, sizeof(tag), "IRP:%p:%u", static_cast<void *>(this), ssrc_);
    tag_ = tag;
    // An alias of spaces counts as blank for isBlankAlias, so a talker that sends no alias can be
    // given a generated one with its first packet.
    std::memset(talker_.alias, ' ', kHdrExtAliasSize);
    lossConcealment_ = Utils::getEnvBool("TAVRIX_PLC", true);
    detailedLogging_ = Utils::getEnvBool("TAVRIX_JB_LOG_DETAILED", false);
    logAt(kLogDebug, "created inbound processor");
    queue_.reserve(64);
    // processPacket conceals no gap longer than this, so the vector does not have to grow while
    // packets arrive.
    concealed_.reserve(kMaxConcealedPackets);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Also needed for a new, empty queue: it loads the late ranges from the profile and works
        // out the first depth limits.
        resetQueueNoLock();
        underrunAger_ = nonNegative(profile_.jitterUnderrunReductionAger);
    }

    std::string csvName = Utils::getEnvString("TAVRIX_RTP_CSV_LOG_BASE_NAME", "");
    if (!csvName.empty()) {
        std::string refusal;
        csv_ = RtpCsvLog::forFile(csvName, &refusal);
        if (csv_ != nullptr) logAt(kLogInfo, "logging rtp packets to csv file [%s]", csvName.c_str());
        if (!refusal.empty()) {
            logAt(kLogWarning, "cannot log rtp packets to csv file [%s]: %s", csvName.c_str(), refusal.c_str());
        }
    }
    if (detailedLogging_) logSettings("start");
}

InboundRtpProcessor::~InboundRtpProcessor() {
    engineProcessValues().activeRtpProcessors.fetch_sub(1);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The decoder is stopped before it is destroyed, the same order as when a talker switches
        // codecs.
        if (decoder_ != nullptr) decoder_->stop();
        decoder_.reset();
        resetQueueNoLock();
        // The open event is ended before the reference to its timeline is given back below.
        closeTimelineEvent();
    }
    if (timeline_ != nullptr) timeline_->release();
    csv_.reset();
    logAt(kLogDebug, "deleted inbound processor");
}

int64_t InboundRtpProcessor::nowMs() { return clock_->nowMs(); }

// ---------------------------------------------------------------------------
// Packets

InboundPacketResult InboundRtpProcessor::processPacket(const uint8_t *bytes, size_t length,
                                                       PacketChanges &changes, uint64_t originMs) {
    // Starts from a clean record, so that the caller sees the changes of this packet alone, also
    // when it is refused further down.
    changes = PacketChanges();
    // Once a source was found to be ignored, each later packet ends here with the same outcome,
    // without taking the lock or being read.
    if (permanentResult_ != InboundPacketResult::accepted) return permanentResult_;
    // The group checks the RTP header before it gets here; a datagram that
    // still cannot hold one is refused without being read.
    if (bytes == nullptr || length < RtpPacket::kFixedHeaderSize) return InboundPacketResult::rtpPacketLoadFailed;

    // Held until return, decoding included, so a poll waits for a packet in progress. The owner's
    // callbacks below run with it held as well: an owner calling back into a locking method of
    // this processor from one of them would deadlock.
    std::unique_lock<std::mutex> lock(mutex_);
    // Begins with the standing state; updateTalker overwrites it when this packet ends or restarts
    // the transmission.
    changes.txEnded = transmissionEnded_;

    // Judges the talker by what earlier packets and setters have left in talker_; the packet's own
    // extension is judged separately below.
    if (owner_->isIgnoredSource(talker_)) {
        permanentResult_ = InboundPacketResult::ignoredSource;
        return permanentResult_;
    }

    const int64_t now = nowMs();
    HeaderExtensionInfo info;
    // 0x10 is the RTP extension bit. A packet that has the bit set but an extension the reader
    // cannot use is treated here as one without talker information.
    bool hasExtension = (bytes[0] & 0x10) != 0 && extractHeaderExtension(bytes, length, info) != 0;
    // Stays 0 for a packet without talker information, so a processor set to another tag refuses
    // such packets below.
    uint16_t packetSubchannelTag = 0;
    if (hasExtension) {
        if (reportToBridge_) {
            // The extension data follows its 4-byte header behind the CSRCs;
            // the reader above has checked that it lies within the packet.
            size_t at = RtpPacket::kFixedHeaderSize + 4 * static_cast<size_t>(bytes[0] & 0x0F);
            // The extension counts its length in 32-bit words. With two CSRCs the extension begins
            // at 12 + 8 = 20, its length field is at 22 and its data at 24; a length of 3 means 12
            // bytes.
            size_t dataLength = 4 * static_cast<size_t>(readBe16(bytes + at + 2));
            owner_->onRtpHeaderExtensionReceived(this, dataLength != 0 ? bytes + at + 4 : nullptr, dataLength);
        }
        // Tested before updateTalker, so an ignored source's extension does not reach the talker
        // state or the change marks.
        if (owner_->isIgnoredSource(info)) {
            permanentResult_ = InboundPacketResult::ignoredSource;
            return permanentResult_;
        }
        // From now on the inactivity limit for signalled talkers applies, see
        // inactivityLimitLocked.
        headerExtensionSeen_ = true;
        packetSubchannelTag = info.subchannelTag;
        talker_.valid = 1;
        updateTalker(info, now, changes);
        if (transmissionEnded_) closeTimelineEvent();
    }

    // Has to follow updateTalker, which has just taken over the priority sent by the talker. An
    // override of 0 or less means none.
    if (priorityOverride_ > 0 && static_cast<uint8_t>(priorityOverride_) != talker_.priority) {
        talker_.priority = static_cast<uint8_t>(priorityOverride_);
        changes.priorityChanged = true;
    }

    generateAliasIfBlank();
    // Hands on an alias set by setCname or generated just above; the mark is kept until a packet
    // comes by to report it and is then cleared.
    if (aliasChangedMark_) {
        changes.aliasChanged = true;
        aliasChangedMark_ = false;
    }

    // Placed after the talker update on purpose of order: a packet of another sub-channel still
    // refreshes flags, alias and priority, but none of its audio is decoded.
    if (packetSubchannelTag != rxTag_) return InboundPacketResult::otherSubchannel;

    size_t headerLength = RtpPacket::kFixedHeaderSize + 4 * static_cast<size_t>(bytes[0] & 0x0F);
    if ((bytes[0] & 0x10) != 0) {
        // The extension's 4-byte header must lie within the datagram before its length field may
        // be read.
        if (headerLength + 4 > length) return InboundPacketResult::rtpPacketLoadFailed;
        // Without CSRCs and with an extension of 3 words this gives 12 + 4 + 12 = 28 bytes before
        // the payload.
        headerLength += 4 + 4 * static_cast<size_t>(readBe16(bytes + headerLength + 2));
    }
    // A packet that ends with its header has done its work through the talker state. It does not
    // count as activity, since lastActivityMs_ moves only for accepted audio.
    if (headerLength == length) return InboundPacketResult::headerOnly;
    // A header that runs past the datagram leaves no payload to decode.
    if (headerLength > length) return InboundPacketResult::rtpPacketLoadFailed;

    const int marker = (bytes[1] & 0x80) != 0 ? 1 : 0;
    const uint16_t sequence = readBe16(bytes + 2);
    const uint32_t timestamp = readBe32(bytes + 4);
    const uint8_t payloadType = owner_->translateInboundPayloadType(bytes[1] & 0x7f);
    const int64_t arrival = now;
    // The caller passes 0 when it has no better time; the audio is then dated by its arrival here.
    const uint64_t origin = originMs != 0 ? originMs : static_cast<uint64_t>(arrival);
    logQueueState("process -");

    // A decoder keeps state for its codec, so a changed payload type needs a new one. The
    // replacement below also empties the queue of the audio decoded before.
    if (decoder_ != nullptr && decoder_->rtpPayloadType != payloadType) {
        logRepeated(kLogWarning, "transmitter has switched codecs, compensating");
        decoder_->stop();
        decoder_.reset();
    }
    // On failure decoder_ stays null, so the next packet tries again and this outcome is not
    // permanent.
    if (decoder_ == nullptr) {
        decoder_ = owner_->createDecoderForPayloadType(payloadType);
        if (decoder_ == nullptr) return InboundPacketResult::noDecoder;
        // The decoder answers to the payload type it was made for, translated
        // or not, so that the next packet of that type keeps it.
        decoder_->rtpPayloadType = payloadType;
        if (!decoder_->start()) {
            decoder_->stop();
            decoder_.reset();
            return InboundPacketResult::decoderStartFailed;
        }
        // A new decoder starts a new stream: nothing queued, played or measured before it may be
        // compared with the packets that follow.
        resetQueueNoLock();
    }

    // The talk spurt, the jitter and the lateness come from the header
    // alone: a packet too late to play is dropped before it is decoded or
    // a gap before it concealed.
    const Spurt spurt = talkSpurtOf(marker != 0, sequence, timestamp);
    if (spurt == Spurt::kProbe) {
        // Far from the play-out, and not (yet) a sender's restart: it
        // neither resets the queue nor moves the jitter.
        if (detailedLogging_) logPacket(kLogWarning, sequence, timestamp, "probe", marker);
        // Counted as discarded even if the next packet proves it to be the first of a restarted
        // sender; that packet then starts the queue and this one is not brought back.
        packetsDiscarded_++;
        logRepeated(kLogWarning, "packet far from the played one, discarding (a new talk spurt only if the next "
                                 "packet follows it)");
        return InboundPacketResult::latePacketDiscarded;
    }
    if (spurt == Spurt::kNew) {
        // The run of marker packets outlives the reset it caused, so that a
        // sender marking every packet stops restarting the queue.
        const uint64_t markerRun = markerRun_;
        // Clears the highest and last played positions too, so this packet is neither late nor
        // after a gap and is queued as the first.
        resetQueueNoLock();
        markerRun_ = markerRun;
    }

    uint64_t arrivalDelta = 0;
    // 0 stands for nothing received since the last reset. The first packet has no predecessor to
    // measure against and starts the jitter at 0.
    if (lastArrivalMs_ != 0 && highestSequence_ != 0) {
        arrivalDelta = arrival > lastArrivalMs_ ? static_cast<uint64_t>(arrival - lastArrivalMs_) : 0;
        // The difference between how far apart two packets arrived and how far apart their
        // timestamps are. A packet 30 ms after the last whose timestamp is 160 further (20 ms)
        // gives d = 10, and a jitter of 0 becomes 10 / 16 = 0.625 ms. The signed cast keeps this
        // right across a timestamp wrap and for packets out of order.
        double d = static_cast<double>(arrival - lastArrivalMs_) -
                   static_cast<double>(static_cast<int32_t>(timestamp - highestTimestamp_)) * 0.125;
        jitterMs_ += (std::fabs(d) - jitterMs_) / 16.0;
    } else {
        jitterMs_ = 0.0;
    }
    // The limits depend on jitterMs_, and the release and trim decisions below must see the
    // current value.
    recomputeLimits();

    if (csv_ != nullptr) {
        csv_->writePacket(static_cast<uint64_t>(arrival), arrivalDelta, jitterMs_, marker, sequence, timestamp);
    }

    // A packet behind the one already played would play out of order.
    bool behindPlayout = lastPlayedTimestamp_ != 0 && static_cast<int32_t>(timestamp - lastPlayedTimestamp_) < 0;
    // The signed difference above also holds when the 32-bit timestamp wraps; 0 means nothing has
    // played, and then no packet is late.
    if (behindPlayout) {
        if (detailedLogging_) logPacket(kLogWarning, sequence, timestamp, "late", marker);
        // Too late to play, but it arrived: the recording keeps it.
        if (timeline_ != nullptr) recordLatePacket(bytes, length, changes);
        packetsDiscarded_++;
        noteShed(engineProcessValues().shedding.latePackets, 1);
        logRepeated(kLogWarning, "late packet (timestamp before already-extracted packet), discarding");
        recomputeLimits();
        logJitterState(kLogWarning, "late_packet_discarded");
        return InboundPacketResult::latePacketDiscarded;
    }

    // Taken from the pool only after the late test. From here on the packet belongs to this call,
    // and each return must release it unless the queue has taken it over.
    RtpPacket *packet = owner_->allocateInboundRtpPacket();
    if (packet == nullptr) return InboundPacketResult::rtpPacketAllocationFailed;
    if (!packet->load(bytes, length)) {
        packet->release();
        return InboundPacketResult::rtpPacketLoadFailed;
    }

    concealed_.clear();
    size_t concealedSamples = 0;
    // Concealment has to run before this packet is decoded, because the decoder continues from the
    // last frame it has seen. A highestSequence_ of 0 means there is no frame to continue from.
    if (queueingEnabled_ && lossConcealment_ && decoder_->supportsPlc() && highestSequence_ != 0) {
        // With 100 as the highest, packet 103 gives a gap of 2 and packet 101 gives 0. An older
        // packet such as 99 wraps to 65534 and fails the upper bound, so it causes no concealment.
        uint16_t gap = static_cast<uint16_t>(sequence - highestSequence_ - 1);
        if (gap >= 1 && gap <= kMaxConcealedPackets) {
            uint16_t sequenceDiff = static_cast<uint16_t>(sequence - highestSequence_);
            // Timestamp units per packet, from the distance over the gap: 480 units over 3
            // sequence numbers give a step of 160.
            uint32_t step = sequenceDiff >= 1 ? (timestamp - highestTimestamp_) / sequenceDiff : 0;
            concealedSamples = concealLoss(static_cast<uint16_t>(highestSequence_ + 1), gap, step, payloadType,
                                           concealed_);
            if (!concealed_.empty()) {
                logAt(kLogDebug, "#JB# plc_gap ssrc=0x%08X last_seq=%u current_seq=%u filled=%zu/%u samples=%zu",
                      ssrc_, highestSequence_, sequence, concealed_.size(), gap, concealedSamples);
            }
        }
    }

    const size_t decoded = packet->decode(decoder_.get());
    // No samples alone is not a failure: with kDecodeNotConverted the packet goes on and is queued
    // with a length of 0, which the play-out steps over.
    if (decoded == 0 && decoder_->decodeStatus != IDecoder::kDecodeNotConverted) {
        releasePackets(concealed_);
        packet->release();
        return InboundPacketResult::decodeFailed;
    }
    if (timeline_ != nullptr) recordToTimeline(changes, packet->decodedAudio().data(), decoded);

    size_t insertAt = queue_.size();
    const Order order = findInsertionPoint(sequence, insertAt);
    // Nothing goes into the queue in either case, so the concealment packets made for this one are
    // given back together with it.
    if (order == Order::kDuplicate || order == Order::kNoInsert) {
        if (order == Order::kDuplicate) {
            logAt(kLogDebug, "duplicate packet %u, discarding", sequence);
        } else {
            logAt(kLogDebug, "could not find an insertion point for this packet, discarding");
        }
        releasePackets(concealed_);
        packetsDiscarded_++;
        if (detailedLogging_) {
            logPacket(kLogDebug, sequence, timestamp, order == Order::kDuplicate ? "duplicate" : "no_insert", marker);
        }
        packet->release();
        return InboundPacketResult::jitterBufferInsertionFailed;
    }

    packetsReceived_++;
    // A packet filling in behind the highest must not become the reference for jitter and gaps, or
    // the next packet in order would look early and seem to follow a loss.
    if (highestSequence_ == 0 || sequenceAfter(sequence, highestSequence_)) {
        lastArrivalMs_ = arrival;
        highestSequence_ = sequence;
        highestTimestamp_ = timestamp;
    }
    bool queued = false;
    packet->setOriginMs(origin);
    // The concealment packets go in before the packet that revealed the gap, which keeps the queue
    // ascending by sequence. They carry its origin time since they have none of their own.
    if (queueingEnabled_ && (order == Order::kFirst || order == Order::kInOrder)) {
        for (RtpPacket *filler : concealed_) {
            filler->setOriginMs(origin);
            queue_.push_back({filler, static_cast<uint64_t>(arrival)});
        }
        // Counted here because the play-out will not see a gap where they stand; it counts the
        // sequence numbers that are still missing when it gets there.
        packetsLost_ += concealed_.size();
        samplesInQueue_ += concealedSamples;
        concealed_.clear();
        queue_.push_back({packet, static_cast<uint64_t>(arrival)});
        samplesInQueue_ += decoded;
        queued = true;
    } else if (order == Order::kOutOfOrder) {
        releasePackets(concealed_);
        // insertAt is the first entry with a later sequence, so the order holds after the
        // insertion. The queue takes over the packet's reference.
        queue_.insert(queue_.begin() + static_cast<std::ptrdiff_t>(insertAt), {packet, static_cast<uint64_t>(arrival)});
        samplesInQueue_ += decoded;
        queued = true;
    } else {
        // Queueing is off: the packet was decoded, and recorded if there is a timeline, but
        // nothing keeps it for play-out.
        releasePackets(concealed_);
    }
    changes.accepted = true;
    // Packets refused above do not get here, so a talker sending nothing but headers, late packets
    // or duplicates still grows inactive.
    lastActivityMs_ = arrival;
    if (detailedLogging_) {
        const char *name = order == Order::kFirst ? "first" : (order == Order::kInOrder ? "in_order" : "out_of_order");
        logPacket(order == Order::kOutOfOrder ? kLogWarning : kLogDebug, sequence, timestamp, name, marker);
        char text[48];
        std::snprintf(text, sizeof(text), "add %zu", decoded);
        logJitterState(kLogDebug, text);
    }

    // The queue did not take the reference, so it is given back here.
    if (!queued) {
        packet->release();
        return InboundPacketResult::accepted;
    }
    // The queue can be released by an arriving packet or by a poll. Both note the depth and the
    // time, which trimCarriedDepth later uses to tell the queue's own depth from a left-over
    // backlog.
    if (!queueReleased_ && samplesInQueue_ >= releaseThresholdSamples()) {
        queueReleased_ = true;
        releasedDepthSamples_ = samplesInQueue_;
        releasedAtMs_ = arrival;
        logJitterState(kLogInfo, "------> release_queue");
        logQueueState("process - releasing queue (threshold met)");
    }
    // Checked only for a released queue: one still buffering is released at its threshold first,
    // and the overflow is then judged in the same call.
    if (queueReleased_) trimQueueIfNecessary();
    return InboundPacketResult::accepted;
}

// Judges a packet by its header against the last played one. kNew makes the caller reset the
// queue, kProbe makes it discard the packet, and kSame lets it go on to the late and order tests.
// Besides the result it changes only the marker run and the remembered probe.
InboundRtpProcessor::Spurt InboundRtpProcessor::talkSpurtOf(bool marker, uint16_t sequence, uint32_t timestamp) {
    // Either may be 0 in a stream; both are 0 only when nothing has played
    // since the queue or the transmission began.
    const bool played = lastPlayedTimestamp_ != 0 || lastPlayedSequence_ != 0;
    if (marker) {
        // Counts marked packets in a row. At most the first four may restart the queue, so a
        // sender that marks each packet is soon handled as an ordinary stream; one unmarked packet
        // sets the count back.
        markerRun_++;
        // A marked packet carries the sequence on from what was received (a
        // sender that stepped its time back to mark a new transmission
        // included); a marked copy, a late one or one from the talker's past
        // is judged as any other packet.
        if (markerRun_ <= 4 && (!played || sequenceAfter(sequence, highestSequence_))) {
            logAt(kLogDebug, "new talk spurt based on marker bit");
            probeArmed_ = false;
            return Spurt::kNew;
        }
    } else {
        markerRun_ = 0;
    }
    // With nothing played there is no position to measure from, so the packet joins whatever is
    // queued.
    if (!played) {
        probeArmed_ = false;
        return Spurt::kSame;
    }

    // How far behind the played packet (negative: ahead of it).
    const int64_t tsDiff = static_cast<int32_t>(lastPlayedTimestamp_ - timestamp);
    // The subtraction is done in 16 bits so that a wrap is harmless: last played 2 and incoming
    // 65535 give 3 behind.
    const int64_t seqDiff = static_cast<int16_t>(static_cast<uint16_t>(lastPlayedSequence_ - sequence));
    const char *jump = nullptr;
    // A packet equal in both numbers is no jump but a copy, which findInsertionPoint refuses
    // later. A packet ahead has negative differences and so passes the range test; it jumps only
    // when it is at least a late range behind.
    if (seqDiff == 0 && tsDiff != 0) {
        jump = "same sequence but different timestamp";
    } else if (tsDiff == 0 && seqDiff != 0) {
        jump = "same timestamp but different sequence";
    } else if (!(tsDiff < lateTimestampRange_ && seqDiff < lateSequenceRange_)) {
        jump = "range difference in timestamp and/or sequence number";
    }
    // A restarted sender's packets follow one another from its first, off
    // the played stream (its second may land just inside the late ranges);
    // a stray packet is followed by the talker's own, which carry the
    // played stream on.
    if (probeArmed_ && (jump != nullptr || tsDiff > 0 || seqDiff > 0) &&
        sequence == static_cast<uint16_t>(probeSequence_ + 1) &&
        static_cast<int32_t>(timestamp - probeTimestamp_) > 0) {
        // For example, a stray-looking packet 5000 is remembered as the probe; if 5001 with a
        // later timestamp comes next, off the played stream, the sender has restarted. The queue
        // then starts with 5001.
        probeArmed_ = false;
        logAt(kLogDebug,
              "new talk spurt based on %s, following the packet before, tsDiff=%lld/ts=%lld, l=%lld, "
              "seqDiff=%lld/l=%lld",
              jump != nullptr ? jump : "a packet behind the played one", static_cast<long long>(tsDiff),
              static_cast<long long>(timestamp), static_cast<long long>(lastPlayedTimestamp_),
              static_cast<long long>(seqDiff), static_cast<long long>(lastPlayedSequence_));
        return Spurt::kNew;
    }
    // The stream went on as before, so the remembered packet was a stray and must not pair with a
    // later one.
    if (jump == nullptr) {
        probeArmed_ = false;
        return Spurt::kSame;
    }
    // Each new jump replaces the one remembered before, so two packets have to follow one another
    // directly to count as a restart.
    probeArmed_ = true;
    probeSequence_ = sequence;
    probeTimestamp_ = timestamp;
    return Spurt::kProbe;
}

// Finds where a sequence number belongs without changing the queue, and relies on the queue being
// ascending. With 10, 11 and 14 queued, 15 is in order, 11 is a duplicate and 12 is out of order
// with insertAt 2.
InboundRtpProcessor::Order InboundRtpProcessor::findInsertionPoint(uint16_t sequence, size_t &insertAt) const {
    insertAt = queue_.size();
    // The packet playing now has left the queue; a second copy of it (or the
    // real packet a concealment packet stood in for) must not play again.
    if (lastPlayedSequence_ != 0 && sequence == lastPlayedSequence_) return Order::kDuplicate;
    // Whether such a packet is too late was settled by timestamp in processPacket; with an empty
    // queue there is nothing to order it against.
    if (queue_.empty()) return Order::kFirst;
    // The usual case, found without walking the queue.
    if (sequenceAfter(sequence, sequenceOf(queue_.back().packet))) return Order::kInOrder;
    for (size_t i = 0; i < queue_.size(); i++) {
        const uint16_t queued = sequenceOf(queue_[i].packet);
        if (queued == sequence) return Order::kDuplicate;
        if (sequenceAfter(queued, sequence)) {
            if (!queueingEnabled_) return Order::kNoInsert;
            insertAt = i;
            return Order::kOutOfOrder;
        }
    }
    // Reached when the distance is exactly half the sequence range: with 100 queued, 32868 is
    // neither after it, before it nor equal to it.
    return Order::kNoInsert;
}

// Merges a packet's extension into talker_ and marks in changes what differs. processPacket calls
// it with mutex_ held, before the audio of the same packet is looked at.
void InboundRtpProcessor::updateTalker(const HeaderExtensionInfo &info, int64_t now, PacketChanges &changes) {
    // Flags are acted on when they change, so an end flag repeated over several packets ends the
    // transmission once.
    if (info.flags != talker_.flags) {
        talker_.flags = info.flags;
        if ((info.flags & kHdrExtFlagStart) != 0) {
            logAt(kLogDebug, "received notification of start of TX");
            // Until audio is accepted for the first time, silence is measured from this moment.
            txStartMs_ = now;
        } else if ((info.flags & kHdrExtFlagEnd) != 0) {
            logAt(kLogDebug, "received notification of end of TX");
            transmissionEnded_ = true;
            changes.txEnded = true;
            // Armed here and fired by pollSourceAudio once the queue is empty, so the owner learns
            // of the drain when the queued audio has been taken and not when the end arrives.
            drainedNotificationArmed_ = true;
            // 0 means nothing played: the next transmission may start at other sequence numbers
            // and timestamps and must not be judged late against this one.
            lastPlayedTimestamp_ = 0;
            lastPlayedSequence_ = 0;
            txStartMs_ = 0;
            // No more audio is to come, so a queue below its threshold could not fill up to it; it
            // is released with what it holds.
            if (profile_.mode == ConfigurationObjects::RtpProfile::jmReleaseOnTxEnd && !queueReleased_) {
                logAt(kLogDebug, "rtp profile caused jitter buffer to release based on end of TX");
                queueReleased_ = true;
            }
        } else if (transmissionEnded_) {
            // Flags that are neither start nor end, after an end, mean the talker went on without
            // announcing it.
            logAt(kLogDebug, "RX restarted after previous end");
            transmissionEnded_ = false;
            changes.txEnded = false;
            changes.rxRestarted = true;
            drainedNotificationArmed_ = false;
            lastPlayedTimestamp_ = 0;
            lastPlayedSequence_ = 0;
            // What was known of the talker is dropped; the comparisons below then take the
            // packet's values and report those that differ from the cleared ones.
            talker_ = HeaderExtensionInfo();
            std::memset(talker_.alias, ' ', kHdrExtAliasSize);
        }
        changes.txFlagsChanged = true;
    }
    if (info.priority != talker_.priority) {
        talker_.priority = info.priority;
        changes.priorityChanged = true;
    }
    // The alias is a fixed-size field that may fill its space without a terminating zero, so it is
    // compared as bytes.
    if (std::memcmp(info.alias, talker_.alias, kHdrExtAliasSize) != 0 ||
        info.aliasSpecializerPresent != talker_.aliasSpecializerPresent ||
        info.aliasSpecializer != talker_.aliasSpecializer) {
        std::memcpy(talker_.alias, info.alias, kHdrExtAliasSize);
        talker_.aliasSpecializerPresent = info.aliasSpecializerPresent;
        talker_.aliasSpecializer = info.aliasSpecializer;
        changes.aliasChanged = true;
        // A blank alias is not the talker's own; generateAliasIfBlank may fill it in right after
        // and then records how it was made.
        if (!isBlankAlias()) manufacturedAliasType_ = kAliasOwn;
    }
    talker_.fieldFlags = info.fieldFlags;
    // The node id is compared only when the extension says it carries one; otherwise the known id
    // stays.
    if ((info.fieldFlags & kHdrExtFieldNodeId) != 0 && std::memcmp(info.nodeId, talker_.nodeId, kHdrExtNodeIdSize) != 0) {
        std::memcpy(talker_.nodeId, info.nodeId, kHdrExtNodeIdSize);
        changes.nodeIdChanged = true;
    }
    talker_.subchannelTag = info.subchannelTag;
    if (info.txId != talker_.txId) {
        talker_.txId = info.txId;
        changes.txIdChanged = true;
    }
}

bool InboundRtpProcessor::isBlankAlias() const {
    // A zero first byte counts as blank like a field of spaces, so cleared and space-filled
    // aliases are treated alike.
    if (talker_.alias[0] == 0) return true;
    for (char c : talker_.alias) {
        if (c != ' ') return false;
    }
    return true;
}

// Policy 0 takes the anonymous alias, if one is set, and policy 1 makes one from the SSRC; with
// other values the alias stays blank. The change is not reported here but marked, and
// processPacket passes the mark on.
void InboundRtpProcessor::generateAliasIfBlank() {
    if (!isBlankAlias()) return;
    if (aliasGenerationPolicy_ == 0 && anonymousAlias_[0] != 0) {
        std::memcpy(talker_.alias, anonymousAlias_, kHdrExtAliasSize);
        manufacturedAliasType_ = kAliasAnonymous;
        aliasChangedMark_ = true;
    } else if (aliasGenerationPolicy_ == 1) {
        char text[kHdrExtAliasSize + 1];
        // SSRC 0x1234ABCD gives "SSRC00001234ABCD", which is 4 letters and 12 hexadecimal digits.
        std::snprintf(text, sizeof(text), "SSRC%012X", ssrc_);
        std::memcpy(talker_.alias, text, kHdrExtAliasSize);
        manufacturedAliasType_ = kAliasFromSsrc;
        aliasChangedMark_ = true;
    }
}

// Appends up to count packets of concealment audio to out and returns their samples. On a failure
// it stops and keeps those already made, so the caller may get fewer than it asked for. The
// packets in out belong to the caller, which must queue or release them.
size_t InboundRtpProcessor::concealLoss(uint16_t firstSequence, uint16_t count, uint32_t step, uint8_t payloadType,
                                        std::vector<RtpPacket *> &out) {
    size_t total = 0;
    int16_t *scratch = concealmentScratch();
    for (uint16_t i = 0; i < count; i++) {
        const uint16_t sequence = static_cast<uint16_t>(firstSequence + i);
        int32_t n = decoder_->concealLoss(scratch, RtpPacket::kDecodeScratchSamples);
        if (n < 1) {
            logRepeated(kLogWarning, "PLC failed for missing seq %u (produced %d samples)", sequence, n);
            break;
        }
        if (static_cast<size_t>(n) > RtpPacket::kDecodeScratchSamples) n = RtpPacket::kDecodeScratchSamples;
        RtpPacket *filler = owner_->allocateInboundRtpPacket();
        if (filler == nullptr) {
            // Under a tag of no processor: the pool is the whole process's.
            logPoolShortage(kLogWarning, kPoolShortageTag, PoolCap::kRtpPackets,
                            "cannot allocate RTP packet for PLC seq %u", sequence);
            break;
        }
        // highestTimestamp_ still belongs to the last packet before the gap. With 8000 there and a
        // step of 160 the fillers get 8160 and 8320, and the packet after a gap of 2 is at 8480.
        const uint32_t timestamp = highestTimestamp_ + step * (static_cast<uint32_t>(i) + 1);
        // The play-out reads sequence and timestamp from the packet bytes, so a filler needs a
        // real header. It is not in out yet at this point and has to be released here on failure.
        if (!filler->buildSkeleton(0, nullptr, 0) ||
            !filler->buildHeader(payloadType, false, ssrc_, sequence, timestamp, nullptr, 0, 0)) {
            filler->release();
            logRepeated(kLogWarning, "cannot build PLC RTP header for seq %u", sequence);
            break;
        }
        filler->setDecodedAudio(scratch, static_cast<size_t>(n));
        out.push_back(filler);
        // Taken from the packet rather than from n, so that samplesInQueue_ grows by just what the
        // play-out will later subtract.
        total += static_cast<size_t>(filler->remainingSamples());
        if (detailedLogging_) {
            logAt(kLogWarning, "#JB# plc_fill ssrc=0x%08X seq=%u ts=%u samples=%d", ssrc_, sequence, timestamp, n);
        }
    }
    return total;
}

void InboundRtpProcessor::releasePackets(std::vector<RtpPacket *> &packets) {
    for (RtpPacket *packet : packets) packet->release();
    // Cleared along with the releases, so that a second call on the same vector releases nothing
    // twice.
    packets.clear();
}

// ---------------------------------------------------------------------------
// Queue state and limits

void InboundRtpProcessor::releasePlayout() {
    if (playout_ != nullptr) playout_->release();
    playout_ = nullptr;
}

// Drops all audio and starts the stream afresh; the caller holds mutex_. The underrun count, the
// packet counters and the poll statistics survive, so what was learned about the path still shapes
// the new queue's depth.
void InboundRtpProcessor::resetQueueNoLock() {
    if (detailedLogging_) logSettings("restart");
    // Counted before anything is dropped. The packet in play-out has left samplesInQueue_, so its
    // remainder is added.
    noteShed(engineProcessValues().shedding.jitterResetSamples,
             samplesInQueue_ + (playout_ != nullptr ? playout_->remainingSamples() : 0));
    releasePlayout();
    for (Entry &entry : queue_) entry.packet->release();
    queue_.clear();
    // samplesInQueue_ must equal the samples left in the queued packets; emptying one without the
    // other would trip the out-of-sync checks.
    samplesInQueue_ = 0;
    queueReleased_ = false;
    logAt(kLogDebug, "%s:%d: _queueReleased = %s", "resetQueueNoLock", 553, "false");
    lateSequenceRange_ = profile_.latePacketSequenceRange;
    // Multiplied in 64 bits and then capped, since a large millisecond range times 8 would
    // overflow an int32_t.
    lateTimestampRange_ = static_cast<int32_t>(std::min<int64_t>(
        INT32_MAX, static_cast<int64_t>(profile_.latePacketTimestampRangeMs) * static_cast<int64_t>(kSamplesPerMs)));
    // 0 in the positions and in the arrival time below stands for none yet, the value that
    // processPacket and talkSpurtOf test for.
    highestSequence_ = 0;
    highestTimestamp_ = 0;
    lastPlayedSequence_ = 0;
    lastPlayedTimestamp_ = 0;
    lastArrivalMs_ = 0;
    jitterMs_ = 0.0;
    overruns_ = 0;
    markerRun_ = 0;
    overMaximumSinceMs_ = 0;
    aboveDepth_ = false;
    // Comes last because it recomputes the limits, which need the cleared jitter.
    returnToBuffering();
}

// Makes the queue wait for its threshold again but keeps its packets. The limits are recomputed
// here, so a caller that counts an underrun must do so first for the deeper queue to take effect.
void InboundRtpProcessor::returnToBuffering() {
    queueReleased_ = false;
    releasedDepthSamples_ = 0;
    releasedAtMs_ = 0;
    if (detailedLogging_) logAt(kLogError, "#JB# ------> return to buffering");
    logAt(kLogDebug, "%s:%d: _queueReleased = %s", "returnToBuffering", 704, "false");
    recomputeLimits();
}

uint64_t InboundRtpProcessor::targetQueueSamples() const {
    uint64_t target = 0;
    // Twice the mean poll block, times one more than the underruns: polls of 160 samples and one
    // underrun give 160 * 2 * 2 = 640 samples, or 80 ms. Before the first poll the profile's
    // force-trim time is used, and failing that 4800 samples, or 600 ms.
    if (pollCount_ != 0 && polledSamples_ != 0) {
        target = saturatingMul(saturatingMul(polledSamples_ / pollCount_, underruns_ + 1), 2);
    } else if (profile_.jitterForceTrimAtMs > 0) {
        target = nonNegative(profile_.jitterForceTrimAtMs) * kSamplesPerMs;
    }
    return target == 0 ? kDefaultTargetSamples : target;
}

// Derives the queue's minimum and maximum depth from polls, losses, jitter and underruns. With a
// base of 320, 3 lost packets (6 ms, 48 samples) and 10 ms of jitter (50 ms, 400 samples) the sum
// is 768; a profile minimum of 100 ms raises it to 800.
void InboundRtpProcessor::recomputeLimits() {
    const uint64_t maxMs = nonNegative(profile_.jitterMaxMs);
    const uint64_t base = targetQueueSamples();
    const uint64_t jitterPart = saturatingMul(std::min(maxMs, saturatingU64(5.0 * jitterMs_)), kSamplesPerMs);
    const uint64_t lossPart = std::min<uint64_t>(40, saturatingMul(2, packetsLost_)) * kSamplesPerMs;
    // Two thirds of the profile's maximum, which leaves the last third as room before
    // trimQueueIfNecessary sees an overflow.
    const uint64_t cap = maxMs * kSamplesPerMs * 2 / 3;
    const uint64_t floor = nonNegative(profile_.jitterMinMs) * kSamplesPerMs;

    uint64_t minimum = saturatingAdd(saturatingAdd(base, lossPart), jitterPart);
    // The floor is applied last, so a profile minimum above the cap wins here.
    minimum = std::max(std::min(minimum, cap), floor);
    // From the second underrun on the depth is multiplied as well, 800 becoming 1600 at two, and
    // this time the cap has the last word.
    if (underruns_ > 1) minimum = std::min(saturatingMul(minimum, underruns_), cap);
    minimumSamples_ = minimum;
    maximumSamples_ = saturatingMul(minimum, nonNegative(profile_.jitterMaxFactor));

    // The counter is shared by all processors, so the line comes at each sixteenth recomputation
    // of the process, from whichever processor makes it.
    if ((recomputations.fetch_add(1, std::memory_order_relaxed) + 1) % 16 == 0) {
        logJitterState(kLogDebug, "periodic");
    }
}

// The depth at which a buffering queue starts to play: a poll interval of at least 60 ms plus the
// jitter, held within the profile's limits and not above minimumSamples_. With 20 ms polls, 10 ms
// of jitter and a 40 ms profile minimum that is 70 ms, or 560 samples.
uint64_t InboundRtpProcessor::releaseThresholdSamples() const {
    // 60 ms stands in until two polls have given an interval.
    const double interval = pollIntervalMs_ > 0.0 ? pollIntervalMs_ : 60.0;
    const double wanted = std::max(60.0, interval) + jitterMs_;
    const double capped = std::min(static_cast<double>(nonNegative(profile_.jitterMaxMs)) * 2.0 / 3.0, wanted);
    const double ms = std::max(static_cast<double>(nonNegative(profile_.jitterMinMs)), capped);
    return std::min(minimumSamples_, saturatingU64(ms * static_cast<double>(kSamplesPerMs)));
}

// Guards against a queue deeper than the profile's maximum: with 1000 ms that is 8000 samples, and
// a queue of 8160 has an excess of 160. The normal cut is that excess; a queue that stays far
// above its computed maximum is cut deeper.
void InboundRtpProcessor::trimQueueIfNecessary() {
    const uint64_t overflowAt = nonNegative(profile_.jitterMaxMs) * kSamplesPerMs;
    if (samplesInQueue_ < overflowAt) return;

    queueReleased_ = true;
    logJitterState(kLogInfo, "overflow_force_trim");
    logRepeated(kLogWarning, "jitter buffer overflow detected - forcing trim & release (underruns=%zu loss=%.1f%%)",
          static_cast<size_t>(underruns_),
          packetsReceived_ != 0 ? static_cast<double>(packetsLost_) * 100.0 / static_cast<double>(packetsReceived_)
                                : 0.0);
    uint64_t excess = samplesInQueue_ - overflowAt;

    if (profile_.jitterMaxExceededClipPerc > 0) {
        // A clip percentage of 20 and a maximum of 4000 samples give 120 * 4000 / 100 = 4800.
        const uint64_t clipAt =
            saturatingMul(100 + nonNegative(profile_.jitterMaxExceededClipPerc), maximumSamples_) / 100;
        if (samplesInQueue_ < clipAt) {
            // The queue is below the clip depth again, so the hang time starts from nothing the
            // next time.
            overMaximumSinceMs_ = 0;
        } else {
            const int64_t now = nowMs();
            if (overMaximumSinceMs_ == 0) {
                overMaximumSinceMs_ = now;
            } else if (now - overMaximumSinceMs_ >= profile_.jitterMaxExceededClipHangMs) {
                // With 9000 samples queued, a maximum of 4000 and a minimum of 1000, the excess
                // becomes 5000 + 1500 = 6500, which leaves 2500.
                overMaximumSinceMs_ = 0;
                // Aim at the middle between the two depths.
                excess = samplesInQueue_ - maximumSamples_ + (maximumSamples_ - minimumSamples_) / 2;
                logRepeated(kLogWarning, "samples in queue of %zu significantly exceeds max of %zu, should clip %zu samples",
                      static_cast<size_t>(samplesInQueue_), static_cast<size_t>(maximumSamples_),
                      static_cast<size_t>(excess));
            }
        }
    }

    uint64_t toTrim = excess;
    // Limits one cut, not the total: with 100 ms at most 800 samples go per call, and the next
    // packet that finds the queue still too deep goes on. A limit of 0 or less means none.
    if (profile_.jitterMaxTrimMs > 0) toTrim = std::min(toTrim, nonNegative(profile_.jitterMaxTrimMs) * kSamplesPerMs);
    if (toTrim == 0) return;

    const uint64_t trimmed = trimFromHead(toTrim);
    noteShed(engineProcessValues().shedding.jitterOverflowTrimSamples, trimmed);
    if (trimmed != 0) {
        char text[48];
        std::snprintf(text, sizeof(text), "trimmed %zu samples", static_cast<size_t>(trimmed));
        logJitterState(kLogDebug, text);
        if (!queueReleased_) {
            logQueueState("trimQueueIfNecessary - releasing queue after trimming samples");
            queueReleased_ = true;
        }
    }
}

// Drops the oldest audio, whole packets and then part of one: of two packets with 160 samples,
// trimming 200 releases the first and leaves 120 in the second. The result is the samples dropped,
// or 0 when the queue had to be reset.
uint64_t InboundRtpProcessor::trimFromHead(uint64_t toTrim) {
    uint64_t trimmed = 0;
    while (trimmed < toTrim && samplesInQueue_ != 0) {
        // The counter claims samples although no packet holds them; a reset brings the two back
        // into agreement instead of reading an empty queue.
        if (queue_.empty()) {
            logRepeated(kLogError, "out-of-sync [1] detected in jitter buffer - resetting");
            resetQueueNoLock();
            return 0;
        }
        RtpPacket *head = queue_.front().packet;
        uint64_t taken = head->consumeDecodedAudio(static_cast<size_t>(toTrim - trimmed));
        // Subtracting more than the counter holds would wrap it to a huge depth.
        if (taken > samplesInQueue_) {
            logRepeated(kLogError, "out-of-sync [2] detected in jitter buffer - resetting");
            resetQueueNoLock();
            return 0;
        }
        // Also steps over packets that held no samples, which would otherwise stay at the head and
        // stop the loop from advancing.
        if (head->remainingSamples() == 0) {
            head->release();
            queue_.erase(queue_.begin());
        }
        trimmed += taken;
        trimmedSamples_ += taken;
        samplesInQueue_ -= taken;
    }
    return trimmed;
}

// Called at the start of each poll, before the poll takes its block; block is that poll's size in
// samples. It cuts a queue that has stayed above its proper depth for the hang time, using
// aboveDepth_ and aboveDepthSinceMs_ to carry the timing from poll to poll.
void InboundRtpProcessor::trimCarriedDepth(int64_t now, uint64_t block, bool onSchedule) {
    // A queue released at its threshold holds about the threshold and the
    // poll's block just before each poll: the poll takes a block and a
    // block's worth arrives before the next. More than a quarter block above
    // that at every poll for the hang time is depth left over from a backlog
    // (an engine that fell behind and caught up, a stalled path) or from
    // jitter since gone: its head has waited longer than the queue stands
    // for, and would delay the stream for as long as the stream lasts, since
    // the queue plays only as fast as frames arrive. It drops from the head
    // to that depth.
    uint64_t playDepth = saturatingAdd(releaseThresholdSamples(), block);
    // A threshold of 480 and a block of 160 give a depth of 640 and a limit of 680. One poll at or
    // below the limit ends the timing, so short bursts do not add up.
    if (!queueReleased_ || samplesInQueue_ <= saturatingAdd(playDepth, block / 4)) {
        aboveDepth_ = false;
        return;
    }
    // A talk spurt during which the owner shed nothing (nor in the seconds
    // before its release, whose backlog it may hold) ran within what the
    // engine carries, and its depth costs no audio where a trim would: the
    // depth it was released at is its own (a threshold that fell since, the
    // jitter of hundreds of talkers starting at once gone, leaves the stream
    // that much later), and only polls on their schedule count (while the
    // poller is behind, late or making up the polls it owes, those polls
    // take the depth). Once the owner shed received audio (an engine beyond
    // its load, whose backlog deepened the queue), the depth above the
    // threshold goes as it always did, at once after the hang time.
    const uint64_t shedMs = owner_->lastReceiveShedMs();
    // 0 means the owner has shed nothing. With a release at 20000, shedding at 14000 is far enough
    // back (19000 is before the release), while shedding at 16000 is not.
    const bool withinCapacity =
        shedMs == 0 || shedMs + kShedMemoryMs < static_cast<uint64_t>(std::max<int64_t>(0, releasedAtMs_));
    if (withinCapacity) {
        // A queue released at 900 samples with polls of 160 may keep 1060, and is over its limit
        // above 1100.
        if (releasedDepthSamples_ != 0) playDepth = std::max(playDepth, saturatingAdd(releasedDepthSamples_, block));
        if (!onSchedule || samplesInQueue_ <= saturatingAdd(playDepth, block / 4)) {
            aboveDepth_ = false;
            return;
        }
    }
    if (!aboveDepth_) {
        aboveDepth_ = true;
        aboveDepthSinceMs_ = now;
        return;
    }
    if (now - aboveDepthSinceMs_ < kCarriedDepthHangMs) return;
    aboveDepth_ = false;
    // Cuts down to the depth itself and not to the limit a quarter block above it, so the next
    // small variation does not start the timing again at once.
    const uint64_t trimmed = trimFromHead(samplesInQueue_ - playDepth);
    noteShed(engineProcessValues().shedding.jitterDepthTrimSamples, trimmed);
    if (trimmed != 0) {
        // Information, not a warning: the queue adapts back to its depth, as
        // it does after any backlog a busy machine leaves (the overflow trim
        // far above it stays a warning).
        logRepeated(kLogInfo,
                    "jitter buffer held more than its depth of %zu ms for %lld ms - dropped %zu ms from the head",
                    static_cast<size_t>(playDepth / kSamplesPerMs), static_cast<long long>(kCarriedDepthHangMs),
                    static_cast<size_t>(trimmed / kSamplesPerMs));
    }
}

// ---------------------------------------------------------------------------
// Play-out

uint64_t InboundRtpProcessor::depthBeyondDefaultMs(const ConfigurationObjects::RtpProfile &profile) {
    // The part of the profile's minimum depth that goes beyond the default: 50 ms more gives 50,
    // while a minimum at or below the default gives 0.
    return profile.jitterMinMs > kDefaultDepthMs ? static_cast<uint64_t>(profile.jitterMinMs - kDefaultDepthMs) : 0;
}

// Delivers n samples from the packet in play-out to the bridge, the power feed and the poller's
// buffer at offset done. The caller holds mutex_, playout_ must be set and n must not exceed what
// it has left.
void InboundRtpProcessor::handOut(int16_t *dst, unsigned done, size_t n, bool mixInto) {
    const int16_t *samples = playout_->readPosition();
    // The bridge gets the audio even when the processor is silenced or muted. An unknown origin of
    // 0 is passed on as 0 and not shifted, so it cannot be mistaken for a real time.
    if (reportToBridge_) {
        const uint64_t origin = playout_->originMs();
        owner_->onAudioPolled(this, samples, n, origin != 0 ? origin + depthBeyondDefaultMs(profile_) : 0);
    }
    // ---- PCM power feed: what actually leaves for the poller ----
    if (!silenced_ && !rxMuted_) owner_->onAudioHandedOut(this, samples, n);
    // Silenced leaves dst untouched. Muted audio adds nothing when mixing, but must write zeros
    // otherwise, because the samples are reported as delivered and the buffer would keep its old
    // content.
    if (!silenced_) {
        if (mixInto) {
            if (!rxMuted_) mixSamplesClipped(samples, dst + done, n);
        } else if (rxMuted_) {
            std::memset(dst + done, 0, n * sizeof(int16_t));
        } else {
            std::memcpy(dst + done, samples, n * sizeof(int16_t));
        }
    }
    // Comes after all uses of samples, which points into the packet; consuming the last of it
    // releases the packet.
    playout_->consumeDecodedAudio(n);
    if (playout_->remainingSamples() == 0) releasePlayout();
}

// Fills dst with up to maxSamples and returns how many. A short count means the queue is buffering
// or ran dry, and the rest of dst is not touched. When silenced the queue is played out just the
// same but the result is 0.
unsigned InboundRtpProcessor::pollSourceAudio(int16_t *dst, unsigned maxSamples, bool mixInto) {
    bool notifyDrained = false;
    unsigned done = 0;
    bool silenced = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const int64_t now = nowMs();
        // A poll about a poll interval after the one before: the poller is on
        // its schedule. One that came late, or one made up right after it by
        // an engine catching up, is not.
        bool onSchedule = false;
        if (lastPollMs_ != 0) {
            const int64_t difference = now - lastPollMs_;
            // On schedule means between half and one and a half intervals: with 20 ms that is 10
            // to 30 ms. Judged before this poll's own difference moves the average.
            onSchedule = pollIntervalMs_ > 0.0 && 2.0 * static_cast<double>(difference) >= pollIntervalMs_ &&
                         2.0 * static_cast<double>(difference) <= 3.0 * pollIntervalMs_;
            if (difference > 0 && difference < kPollIntervalWindowMs) {
                if (pollIntervalMs_ == 0.0) {
                    pollIntervalMs_ = static_cast<double>(difference);
                } else {
                    // Moves the average by an eighth of the deviation: 20 ms with a new gap of 28
                    // ms becomes 21.
                    pollIntervalMs_ += (static_cast<double>(difference) - pollIntervalMs_) / 8.0;
                }
            }
        }
        pollCount_++;
        if (pollCount_ < kPollStatisticsWindow) {
            // Sum and count are kept together, since targetQueueSamples divides one by the other;
            // at the window's end both restart with this poll.
            polledSamples_ += maxSamples;
        } else {
            pollCount_ = 1;
            polledSamples_ = maxSamples;
        }
        lastPollMs_ = now;

        if (maxSamples == 0) {
            logAt(kLogFatal, "maxSamples == 0");
            return 0;
        }
        if (dst == nullptr) return 0;
        // Before any audio is handed out, so that the depth measured is the one that the threshold
        // plus one block stands for.
        trimCarriedDepth(now, maxSamples, onSchedule);

        // A packet that the previous poll used in part goes first. With packets of 160 and polls
        // of 240, the first poll takes one packet and 80 samples of the next, and the following
        // poll starts with the other 80.
        if (playout_ != nullptr) {
            size_t n = std::min<uint64_t>(playout_->remainingSamples(), maxSamples);
            if (n != 0) handOut(dst, done, n, mixInto);
            else releasePlayout();
            done += static_cast<unsigned>(n);
        }

        while (done < maxSamples) {
            // A released queue with nothing left has underrun. The count is raised before
            // returnToBuffering, whose new limits are then deeper; the end of a talk spurt counts
            // in the same way as a stream that came too late.
            if (queueReleased_ && queue_.empty()) {
                underruns_++;
                underrunAger_ = nonNegative(profile_.jitterUnderrunReductionAger);
                logJitterState(kLogError, "------> underrun_queue_dry");
                returnToBuffering();
                logQueueState("pollSourceAudio - queue has run dry, return to buffering");
                break;
            }
            if (!queueReleased_) {
                // A queue buffers to its release threshold, and for no
                // longer than twice the threshold's own time: a stream that
                // arrives whole reaches the threshold in that time once, so
                // only a stream missing frames (a sender's path, or an
                // engine shedding its load) is released short, where its
                // first frames would otherwise wait for the rest, well past
                // the time they stand for.
                const uint64_t threshold = releaseThresholdSamples();
                // A threshold of 480 samples is 60 ms, so the queue is released at the latest 120
                // ms after its head arrived, at the first poll from then on.
                const bool headWaitedOut =
                    !queue_.empty() && now >= 0 &&
                    static_cast<uint64_t>(now) >= queue_.front().arrivalMs + 2 * threshold / kSamplesPerMs;
                if (samplesInQueue_ < threshold && !headWaitedOut) {
                    logJitterState(kLogDebug, "buffering");
                    logQueueState("pollSourceAudio - queue is buffering");
                    break;
                }
                queueReleased_ = true;
                releasedDepthSamples_ = samplesInQueue_;
                releasedAtMs_ = now;
                logJitterState(kLogInfo, "------> release_queue");
                logQueueState("pollSourceAudio - releasing queue");
                // A threshold of 0 lets an empty queue through the test above; the loop must not
                // go on to take its front.
                if (queue_.empty()) {
                    logQueueState("pollSourceAudio - queue is but released, return to buffering");
                    returnToBuffering();
                    break;
                }
            }

            RtpPacket *head = queue_.front().packet;
            const uint64_t headSamples = head->remainingSamples();
            // Protects the subtraction below from wrapping; the reset drops everything, so the
            // poll ends short.
            if (samplesInQueue_ < headSamples) {
                logAt(kLogFatal, "pollSourceAudio - _samplesInQueue %zu is less than the packet we're extracting %zu!!!",
                      static_cast<size_t>(samplesInQueue_), static_cast<size_t>(headSamples));
                resetQueueNoLock();
                break;
            }
            // The queue's reference moves to playout_. The whole packet leaves samplesInQueue_
            // now, even if this poll plays only part of it, so the counter covers the waiting
            // packets alone.
            queue_.erase(queue_.begin());
            playout_ = head;
            samplesInQueue_ -= headSamples;
            if (detailedLogging_) {
                char text[48];
                std::snprintf(text, sizeof(text), "consumed %zu", static_cast<size_t>(headSamples));
                logJitterState(kLogDebug, text);
            }
            const uint16_t sequence = readBe16(head->data() + 2);
            const uint32_t timestamp = readBe32(head->data() + 4);
            if (lastPlayedSequence_ != 0) {
                // After 10, packet 13 gives 3 and so 2 lost. A difference of one or less counts
                // nothing, and gaps filled by concealment packets do not show here, so they are
                // not counted twice.
                const int16_t gap = static_cast<int16_t>(static_cast<uint16_t>(sequence - lastPlayedSequence_));
                if (gap > 1) {
                    packetsLost_ += static_cast<uint64_t>(gap - 1);
                    if (detailedLogging_) {
                        logAt(kLogWarning, "#JB# missing_packets ssrc=0x%08X last_seq=%u current_seq=%u missing=%u",
                              ssrc_, lastPlayedSequence_, sequence, static_cast<unsigned>(gap - 1));
                    }
                }
            }
            lastPlayedSequence_ = sequence;
            lastPlayedTimestamp_ = timestamp;
            const size_t n = std::min<uint64_t>(headSamples, maxSamples - done);
            // A packet without samples is released at once and the loop takes the next one.
            if (n != 0) handOut(dst, done, n, mixInto);
            else releasePlayout();
            done += static_cast<unsigned>(n);
        }

        // Any short poll starts the stable time again, so only uninterrupted play-out lowers the
        // underrun count.
        if (done < maxSamples) {
            playedMsSinceUnderrun_ = 0;
        } else {
            playedMsSinceUnderrun_ += done / kSamplesPerMs;
            // Once the stable time is reached, each further full poll ages the count by one. With
            // an ager of 50 an underrun is forgiven after 50 such polls, and the queue grows
            // shallower when the next packet recomputes the limits.
            if (playedMsSinceUnderrun_ >= nonNegative(profile_.jitterUnderrunReductionThresholdMs) &&
                underruns_ > 0) {
                if (underrunAger_ > 0) underrunAger_--;
                if (underrunAger_ == 0) {
                    underruns_--;
                    underrunAger_ = nonNegative(profile_.jitterUnderrunReductionAger);
                }
            }
        }

        // Disarmed before it is reported, so one end of transmission leads to one notification.
        if (drainedNotificationArmed_ && queue_.empty()) {
            drainedNotificationArmed_ = false;
            notifyDrained = true;
        }
        silenced = silenced_;
    }
    // Called after the lock is gone, so the owner may use this processor's locking methods from
    // the notification.
    if (notifyDrained) owner_->onInboundRtpProcessorDrained(ssrc_);
    return silenced ? 0 : done;
}

void InboundRtpProcessor::getMixParameters(bool *mute, int *leftPercent, int *rightPercent, int *boostPercent) {
    bool m = false;
    int left = 100;
    int right = 100;
    int gain = 0;
    // The owner's settings for this talker come first, and its general defaults fill in when it
    // has none. Each out pointer may be null when the caller does not need that value.
    if (!owner_->getRxAudioTraits(this, &m, &left, &right, &gain)) owner_->getRxAudioDefaults(&m, &left, &right, &gain);
    if (mute != nullptr) *mute = m;
    if (leftPercent != nullptr) *leftPercent = left;
    if (rightPercent != nullptr) *rightPercent = right;
    if (boostPercent != nullptr) *boostPercent = gain;
}

// ---------------------------------------------------------------------------
// Life

int64_t InboundRtpProcessor::inactivityLimitLocked() const {
    // A talker whose header extensions have been seen announces its starts and ends, and has its
    // own limit.
    return headerExtensionSeen_ ? profile_.signalledInboundProcessorInactivityMs
                                : profile_.inboundProcessorInactivityMs;
}

int64_t InboundRtpProcessor::silentForLocked(int64_t now) const {
    // Measured from the last accepted audio, or from the announced start while there was none.
    // With neither known the result is now itself.
    return now - (lastActivityMs_ != 0 ? lastActivityMs_ : txStartMs_);
}

// True when the silence is longer than multiple times the limit; at a limit of 1000 ms and a
// multiple of 5 that is more than 5000 ms.
bool InboundRtpProcessor::isInactive(int64_t now, int64_t multiple) {
    std::lock_guard<std::mutex> lock(mutex_);
    return multiple * inactivityLimitLocked() < silentForLocked(now);
}

int64_t InboundRtpProcessor::inactivityLimitMs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return inactivityLimitLocked();
}

int64_t InboundRtpProcessor::silentForMs(int64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    return silentForLocked(now);
}

// Tells whether the owner may remove the processor. Asking can change it: a silent queue that
// still holds unreleased audio is released, and gets time up to five limits to be played out.
bool InboundRtpProcessor::isExpired(int64_t now) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!(silentForLocked(now) > inactivityLimitLocked())) return false;
        // Nothing is left to play, or the processor is not started, so waiting would gain nothing.
        if (samplesInQueue_ == 0 || !started_) return true;
        if (!queueReleased_) {
            logAt(kLogDebug, "queue not released but no recent activity - forcing queue release");
            queueReleased_ = true;
            return false;
        }
    }
    // Asked outside the block above because isInactive takes mutex_ itself and the mutex is not
    // recursive.
    if (!isInactive(now, 5)) return false;
    logAt(kLogDebug, "queue has aged away, samples are still in queue, but the queue is too old - allowing removal");
    return true;
}

void InboundRtpProcessor::setCname(const std::string &text) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Padded with spaces and cut to the field's size; no terminating zero is stored. The change
    // reaches the owner with the next packet that gets as far as the talker checks.
    std::memset(talker_.alias, ' ', kHdrExtAliasSize);
    std::memcpy(talker_.alias, text.data(), std::min(text.size(), kHdrExtAliasSize));
    if (!isBlankAlias()) manufacturedAliasType_ = kAliasOwn;
    aliasChangedMark_ = true;
}

// Forgets the talker and the poll history but keeps the decoder and the queued packets. The played
// position goes back to none, so the next packet is not measured against the former talker.
void InboundRtpProcessor::resetTalkerState() {
    std::lock_guard<std::mutex> lock(mutex_);
    talker_ = HeaderExtensionInfo();
    std::memset(talker_.alias, ' ', kHdrExtAliasSize);
    manufacturedAliasType_ = kAliasOwn;
    transmissionEnded_ = false;
    drainedNotificationArmed_ = false;
    silenced_ = false;
    pollCount_ = 0;
    polledSamples_ = 0;
    overruns_ = 0;
    underruns_ = 0;
    queueReleased_ = false;
    lastPlayedSequence_ = 0;
    lastPlayedTimestamp_ = 0;
    closeTimelineEvent();
}

void InboundRtpProcessor::onTransitionedToZombieState() {
    std::lock_guard<std::mutex> lock(mutex_);
    logQueueState("onTransitionedToZombieState");
    closeTimelineEvent();
}

void InboundRtpProcessor::setTimeline(Timeline *timeline) {
    // The new reference is taken before the old one is released, so that passing the timeline
    // already in use cannot destroy it in between.
    if (timeline != nullptr) timeline->addRef();
    std::lock_guard<std::mutex> lock(mutex_);
    // The open event belongs to the former timeline and is ended while that one is still held.
    closeTimelineEvent();
    if (timeline_ != nullptr) timeline_->release();
    timeline_ = timeline;
}

// Copies the talker's current state into the open event, so rxTimelineEvent_ must not be null
// here.
void InboundRtpProcessor::fillTimelineEvent() {
    TimelineEvent *event = rxTimelineEvent_;
    event->setRxTxFlags(talker_.flags);
    event->setRxTxPriority(talker_.priority);
    // The alias may fill its field without a terminating zero, so its length is bounded.
    std::string alias(talker_.alias, strnlen(talker_.alias, kHdrExtAliasSize));
    event->setAlias(Utils::trim(alias));
    if (!Utils::isNullUuid(talker_.nodeId)) {
        std::string nodeId;
        if (Utils::uuidToText(talker_.nodeId, nodeId)) event->setNodeId(nodeId);
    }
    if (talker_.txId != 0) event->setTxId(talker_.txId);
}

// The first audio opens the event, and later packets extend it, refreshing its details when the
// talker's changed. The caller makes sure that timeline_ is set.
void InboundRtpProcessor::recordToTimeline(const PacketChanges &changes, const int16_t *samples, size_t count) {
    if (rxTimelineEvent_ == nullptr) {
        rxTimelineEvent_ = owner_->createRxTimelineEvent(TimelineEvent::kDirectionRx);
        // Without an event this audio goes unrecorded, and the next packet tries again.
        if (rxTimelineEvent_ == nullptr) return;
        fillTimelineEvent();
        timeline_->notifyEventChange(1, rxTimelineEvent_->toJsonText(false));
    } else if (changes.txFlagsChanged || changes.priorityChanged || changes.aliasChanged || changes.nodeIdChanged) {
        fillTimelineEvent();
        timeline_->notifyEventChange(2, rxTimelineEvent_->toJsonText(false));
    }
    rxTimelineEvent_->appendAudio(samples, count);
}

// Decodes a late packet for the recording alone, into a packet of its own that is released here
// and does not touch the queue. Failures are silent, since the caller discards the packet in any
// case.
void InboundRtpProcessor::recordLatePacket(const uint8_t *bytes, size_t length, const PacketChanges &changes) {
    RtpPacket *packet = owner_->allocateInboundRtpPacket();
    if (packet == nullptr) return;
    if (packet->load(bytes, length)) {
        const size_t decoded = packet->decode(decoder_.get());
        if (decoded != 0) recordToTimeline(changes, packet->decodedAudio().data(), decoded);
    }
    packet->release();
}

void InboundRtpProcessor::closeTimelineEvent() { TimelineEvent::endAndRelease(rxTimelineEvent_); }

void InboundRtpProcessor::logStats() {
    if (!detailedLogging_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    logAt(kLogDebug,
          "logStats: pktsRx=%llu, pktsLost=%llu (%.4f%%), pktsDiscarded=%llu, jit=%.4f, siq=%zu, min=%zu, max=%zu, "
          "trim=%zu, over=%zu, under=%zu, opt=%zu",
          static_cast<unsigned long long>(packetsReceived_), static_cast<unsigned long long>(packetsLost_),
          packetsReceived_ != 0 ? static_cast<double>(packetsLost_) * 100.0 / static_cast<double>(packetsReceived_)
                                : 0.0,
          static_cast<unsigned long long>(packetsDiscarded_), jitterMs_, static_cast<size_t>(samplesInQueue_),
          static_cast<size_t>(minimumSamples_), static_cast<size_t>(maximumSamples_),
          static_cast<size_t>(trimmedSamples_), static_cast<size_t>(overruns_), static_cast<size_t>(underruns_),
          static_cast<size_t>(targetQueueSamples()));
}

// ---------------------------------------------------------------------------
// Set-up and snapshots

void InboundRtpProcessor::setQueueingEnabled(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    queueingEnabled_ = on;
}

void InboundRtpProcessor::setReportToBridge(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    reportToBridge_ = on;
}

void InboundRtpProcessor::setRxTag(uint16_t tag) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Compared with each packet's sub-channel tag in processPacket; packets without talker
    // information carry 0 there.
    rxTag_ = tag;
}

void InboundRtpProcessor::setPriorityOverride(int32_t priority) {
    std::lock_guard<std::mutex> lock(mutex_);
    priorityOverride_ = priority;
}

void InboundRtpProcessor::setInboundAliasGenerationPolicy(int32_t policy) {
    std::lock_guard<std::mutex> lock(mutex_);
    aliasGenerationPolicy_ = policy;
}

void InboundRtpProcessor::setAnonymousAlias(const std::string &alias) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Filled with zeros, unlike a talker's alias: an empty text leaves a zero first byte, by which
    // generateAliasIfBlank sees that no anonymous alias is set.
    std::memset(anonymousAlias_, 0, kHdrExtAliasSize);
    std::memcpy(anonymousAlias_, alias.data(), std::min(alias.size(), kHdrExtAliasSize));
}

void InboundRtpProcessor::setSilenced(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    silenced_ = on;
}

void InboundRtpProcessor::setRxMuted(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    rxMuted_ = on;
}

void InboundRtpProcessor::setStarted(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    started_ = on;
}

void InboundRtpProcessor::setQueueStateTracing(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    queueStateTracing_ = on;
}

InboundRtpProcessor::TalkerInformation InboundRtpProcessor::talkerInformation() {
    std::lock_guard<std::mutex> lock(mutex_);
    TalkerInformation info;
    info.ssrc = ssrc_;
    info.header = talker_;
    info.manufacturedAliasType = manufacturedAliasType_;
    info.transmissionEnded = transmissionEnded_;
    info.started = started_;
    info.rxMuted = rxMuted_;
    info.silenced = silenced_;
    return info;
}

// All values are read under one lock and so belong to the same moment; the release threshold is
// worked out on the spot since it is not stored.
InboundRtpProcessor::Stats InboundRtpProcessor::stats() {
    std::lock_guard<std::mutex> lock(mutex_);
    Stats s;
    s.packetsReceived = packetsReceived_;
    s.packetsLost = packetsLost_;
    s.packetsDiscarded = packetsDiscarded_;
    s.trimmedSamples = trimmedSamples_;
    s.underruns = underruns_;
    s.overruns = overruns_;
    s.samplesInQueue = samplesInQueue_;
    s.queuedPackets = queue_.size();
    s.minimumSamples = minimumSamples_;
    s.maximumSamples = maximumSamples_;
    s.releaseThresholdSamples = releaseThresholdSamples();
    s.jitterMs = jitterMs_;
    s.queueReleased = queueReleased_;
    return s;
}

// ---------------------------------------------------------------------------
// Log lines

void InboundRtpProcessor::logV(int32_t level, const char *format, va_list args) {
    ILogger *logger = processLog();
    if (logger == nullptr) return;
    // Levels outside the known range are logged as debug, which relies on fatal being the lowest
    // number and debug the highest.
    if (level < kLogFatal || level > kLogDebug) level = kLogDebug;
    // Asked before the text is formatted, so lines that are switched off cost little on the packet
    // and poll paths.
    if (!logger->isLoggable(level)) return;
    char text[512];
    // Longer lines are cut to 511 characters. The result is then passed as an argument to "%s", so
    // a percent sign in it is not read as a format.
    std::vsnprintf(text, sizeof(text), format, args);
    switch (level) {
    case kLogFatal:
        logger->fatal(tag_.c_str(), "%s", text);
        break;
    case kLogError:
        logger->error(tag_.c_str(), "%s", text);
        break;
    case kLogWarning:
        logger->warning(tag_.c_str(), "%s", text);
        break;
    case kLogInfo:
        logger->info(tag_.c_str(), "%s", text);
        break;
    default:
        logger->debug(tag_.c_str(), "%s", text);
        break;
    }
}

void InboundRtpProcessor::logAt(int32_t level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    logV(level, format, args);
    va_end(args);
}

// For lines that a bad stream could cause with each packet. It uses the owner's throttle when
// there is one and the processor's own otherwise.
void InboundRtpProcessor::logRepeated(int32_t level, const char *format, ...) {
    ILogger *logger = processLog();
    if (logger == nullptr || !logger->isLoggable(level)) return;
    RepeatedLineThrottle *throttle = owner_ != nullptr ? owner_->repeatedLineThrottle() : nullptr;
    if (throttle == nullptr) throttle = &ownLineThrottle_;
    va_list args;
    va_start(args, format);
    throttle->offer(
        level, tag_.c_str(), nullptr,
        [this] {
            // The throttle takes an unsigned time, so a negative clock value is passed as 0 and
            // not as a huge one.
            const int64_t now = nowMs();
            return static_cast<uint64_t>(now > 0 ? now : 0);
        },
        writeToProcessLog, format, args);
    va_end(args);
}

void InboundRtpProcessor::logJitterState(int32_t level, const char *text) {
    if (!detailedLogging_) return;
    logAt(level,
          "#JB# %s jit=%.3f ms siq=%zu bufMs=%.1f min=%zu max=%zu rel=%zu opt=%zu under=%zu over=%zu pktsRx=%llu "
          "pktsLost=%llu (%.2f%%) discarded=%llu trimmed=%zu released=%d",
          text != nullptr ? text : "periodic", jitterMs_, static_cast<size_t>(samplesInQueue_),
          static_cast<double>(samplesInQueue_) * 0.125, static_cast<size_t>(minimumSamples_),
          static_cast<size_t>(maximumSamples_), static_cast<size_t>(releaseThresholdSamples()),
          static_cast<size_t>(targetQueueSamples()), static_cast<size_t>(underruns_), static_cast<size_t>(overruns_),
          static_cast<unsigned long long>(packetsReceived_), static_cast<unsigned long long>(packetsLost_),
          packetsReceived_ != 0 ? static_cast<double>(packetsLost_) * 100.0 / static_cast<double>(packetsReceived_)
                                : 0.0,
          static_cast<unsigned long long>(packetsDiscarded_), static_cast<size_t>(trimmedSamples_),
          queueReleased_ ? 1 : 0);
}

void InboundRtpProcessor::logPacket(int32_t level, uint16_t sequence, uint32_t timestamp, const char *order,
                                    int marker) {
    if (!detailedLogging_) return;
    logAt(level, "#JB# pkt ssrc=0x%08X seq=%u ts=%u order=%s marker=%d siq=%zu", ssrc_, sequence, timestamp,
          order != nullptr ? order : "?", marker, static_cast<size_t>(samplesInQueue_));
}

void InboundRtpProcessor::logQueueState(const char *text) {
    // A switch of its own, separate from detailedLogging_, and one that setQueueStateTracing can
    // change while the processor runs.
    if (!queueStateTracing_) return;
    logAt(kLogDebug, "#JBSI#: %-42s rlsd=%d, jit=%5.3f, siq=%zu, min=%zu, max=%zu, trimmed=%zu, over=%zu, under=%zu, opt=%zu",
          text, queueReleased_ ? 1 : 0, jitterMs_, static_cast<size_t>(samplesInQueue_),
          static_cast<size_t>(minimumSamples_), static_cast<size_t>(maximumSamples_),
          static_cast<size_t>(trimmedSamples_), static_cast<size_t>(overruns_), static_cast<size_t>(underruns_),
          static_cast<size_t>(targetQueueSamples()));
}

void InboundRtpProcessor::logSettings(const char *text) {
    if (!detailedLogging_) return;
    logAt(kLogDebug,
          "#JB# settings %s ssrc=0x%08X mode=%s jitterMinMs=%d jitterMaxMs=%d jitterMaxFactor=%d jitterTrimPct=%d "
          "jitterMaxTrimMs=%d",
          text, ssrc_, modeName(profile_.mode), profile_.jitterMinMs, profile_.jitterMaxMs, profile_.jitterMaxFactor,
          profile_.jitterTrimPercentage, profile_.jitterMaxTrimMs);
    logAt(kLogDebug,
          "#JB# settings %s lateSeqRange=%d lateTsRangeMs=%d underrunThreshMs=%d underrunAger=%d forceTrimAtMs=%d "
          "maxExceededClipPct=%d maxExceededClipHangMs=%d inactivityMs=%d signalledInactivityMs=%d "
          "zombieLifetimeMs=%d",
          text, profile_.latePacketSequenceRange, profile_.latePacketTimestampRangeMs,
          profile_.jitterUnderrunReductionThresholdMs, profile_.jitterUnderrunReductionAger,
          profile_.jitterForceTrimAtMs, profile_.jitterMaxExceededClipPerc, profile_.jitterMaxExceededClipHangMs,
          profile_.inboundProcessorInactivityMs, profile_.signalledInboundProcessorInactivityMs,
          profile_.zombieLifetimeMs);
}
