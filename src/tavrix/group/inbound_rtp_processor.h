#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/rtp_profile.h"
#include "tavrix/audio/attacher.h"
#include "tavrix/audio/i_audio_source.h"
#include "tavrix/group/inbound_packet_result.h"
#include "foundation/repeated_line_throttle.h"
#include "media/rtp_header_extension.h"

class IDecoder;
class IMonotonicClock;
class InboundRtpProcessor;
class RtpCsvLog;
class Timeline;
class TimelineEvent;
class RtpPacket;

// What an inbound RTP processor needs of the group that owns it. The group
// implements it; tests use a double.
class IInboundRtpProcessorOwner {
public:
    virtual ~IInboundRtpProcessorOwner() = default;

    // ---- called from processPacket, on "engineMainQ", under the processor's
    // lock: implementations must not call back into the processor ----
    // A pooled RTP packet with a decode scratch area of the calling thread,
    // or null when the pool refuses.
    virtual RtpPacket *allocateInboundRtpPacket() = 0;
    // A new, unstarted decoder in the engine format, or null.
    virtual std::unique_ptr<IDecoder> createDecoderForPayloadType(uint16_t payloadType) = 0;
    virtual uint8_t translateInboundPayloadType(uint8_t payloadType) = 0;
    virtual bool isIgnoredSource(const HeaderExtensionInfo &talker) = 0;
    // Only while report-to-bridge is set. data is the group extension's data
    // (null when it has none), valid for the call only.
    virtual void onRtpHeaderExtensionReceived(InboundRtpProcessor *processor, const uint8_t *data,
                                              size_t length) = 0;

    // ---- called from pollSourceAudio, on the polling thread ----
    // Under the processor's lock, only while report-to-bridge is set: the
    // samples about to be handed out (before silencing and muting), all of
    // one packet, and when that packet's datagram reached the engine (group
    // clock milliseconds, 0 when not known), moved later by what the queue
    // is configured to hold beyond the default depth
    // (InboundRtpProcessor::depthBeyondDefaultMs).
    virtual void onAudioPolled(InboundRtpProcessor *processor, const int16_t *samples, size_t count,
                               uint64_t originMs) = 0;
    // Outside the lock: the talker ended its transmission and the queue
    // holds no more packets. Once per end of transmission.
    virtual void onInboundRtpProcessorDrained(uint32_t ssrc) = 0;
    // ---- PCM power feed ----
    // Under the processor's lock: decoded samples this processor hands out
    // to its poller (not while silenced or muted). Must not call back into
    // the processor.
    virtual void onAudioHandedOut(InboundRtpProcessor *, const int16_t *, size_t) {}

    // ---- called from getMixParameters, on the polling thread, outside the
    // lock ----
    // The receive rule for this talker: true with the outs set (mute already
    // combined with the group's output mute and half-duplex transmission),
    // false when no rule matches.
    virtual bool getRxAudioTraits(InboundRtpProcessor *processor, bool *mute, int *leftPercent, int *rightPercent,
                                  int *gainPercent) = 0;
    // The group's own output settings, for talkers without a rule.
    virtual void getRxAudioDefaults(bool *mute, int *leftPercent, int *rightPercent, int *gainPercent) = 0;

    // Under the processor's lock: a new receive timeline event of the
    // group's timeline (direction 1), with a reference for the caller, set
    // up for the group's audio; null when the group keeps none.
    virtual TimelineEvent *createRxTimelineEvent(int32_t) { return nullptr; }

    // ---- any thread ----
    // The throttle of the lines that repeat per packet, shared by every
    // processor of the owner; null lets each processor throttle its own.
    virtual RepeatedLineThrottle *repeatedLineThrottle() { return nullptr; }
    // When the owner last shed received datagrams unprocessed (the engine
    // beyond its load; owner clock ms, 0 never). Must not block.
    virtual uint64_t lastReceiveShedMs() { return 0; }
};

// One remote talker (SSRC) of an audio group: orders its RTP packets in a
// jitter queue, decodes them, conceals short gaps, tracks the talker's header
// extension, and hands decoded engine-format audio (8000 Hz mono, 8 samples
// per millisecond) to whoever polls it.
//
// Threads: processPacket, the setters, the expiry checks and the talker reset
// run on "engineMainQ"; pollSourceAudio and getMixParameters run on audio
// output threads and the bridging timer. One mutex guards the queue, the
// counters, the limits and the talker; the owner's drained notification is
// made outside it.
//
// Environment: TAVRIX_PLC (loss concealment, default on),
// TAVRIX_JB_LOG_DETAILED (the "#JB#" lines, default off),
// TAVRIX_RTP_CSV_LOG_BASE_NAME (a CSV file of one line per packet).
class InboundRtpProcessor : public IAudioSource, public Attacher {
public:
    // Manufactured alias types.
    static constexpr int32_t kAliasOwn = 0;
    static constexpr int32_t kAliasAnonymous = 1;
    static constexpr int32_t kAliasFromSsrc = 2;

    // Change flags of one processed packet.
    struct PacketChanges {
        bool accepted = false;
        bool txFlagsChanged = false;
        bool priorityChanged = false;
        bool aliasChanged = false;
        bool nodeIdChanged = false;
        bool txEnded = false;
        bool rxRestarted = false;
        bool txIdChanged = false;
    };

    // The talker as this processor knows it.
    struct TalkerInformation {
        uint32_t ssrc = 0;
        // Flags word, priority (after any override), alias, node id,
        // sub-channel tag, transmission id, alias specializer.
        HeaderExtensionInfo header;
        int32_t manufacturedAliasType = kAliasOwn;
        bool transmissionEnded = false;
        bool started = false;
        bool rxMuted = false;
        bool silenced = false;
    };

    // Queue and counter snapshot. Depths in samples, jitter in milliseconds.
    struct Stats {
        uint64_t packetsReceived = 0;
        uint64_t packetsLost = 0;
        uint64_t packetsDiscarded = 0;
        uint64_t trimmedSamples = 0;
        uint64_t underruns = 0;
        uint64_t overruns = 0;
        uint64_t samplesInQueue = 0;
        uint64_t queuedPackets = 0;
        uint64_t minimumSamples = 0;
        uint64_t maximumSamples = 0;
        uint64_t releaseThresholdSamples = 0;
        double jitterMs = 0.0;
        bool queueReleased = false;
    };

    // The depth a talker's queue holds as groups are configured by default
    // (the group profile's jitterMinMs): the engine's bounds on how long a
    // received datagram may wait and how old bridged audio may be when it
    // is encoded count it. A queue configured deeper holds its frames that
    // much longer by design, and both bounds grow by what it holds beyond
    // this: they bound the delay the engine adds, not the operator's.
    static constexpr int64_t kDefaultDepthMs = 100;
    static uint64_t depthBeyondDefaultMs(const ConfigurationObjects::RtpProfile &profile);

    // The profile is copied; clock null means the system's monotonic clock.
    InboundRtpProcessor(IInboundRtpProcessorOwner *owner, uint32_t ssrc,
                        const ConfigurationObjects::RtpProfile &profile, IMonotonicClock *clock = nullptr);
    ~InboundRtpProcessor() override;
    InboundRtpProcessor(const InboundRtpProcessor &) = delete;
    InboundRtpProcessor &operator=(const InboundRtpProcessor &) = delete;

    // runs on engineMainQ. Takes one received RTP packet (bytes not kept).
    // originMs: when the datagram reached the engine (the kernel's receipt,
    // on the group clock), carried with its audio to the bridge; 0 for now.
    InboundPacketResult processPacket(const uint8_t *bytes, size_t length, PacketChanges &changes,
                                      uint64_t originMs = 0);

    // IAudioSource; any thread.
    void getMixParameters(bool *mute, int *leftPercent, int *rightPercent, int *boostPercent) override;
    unsigned pollSourceAudio(int16_t *dst, unsigned maxSamples, bool mixInto) override;

    // runs on engineMainQ. Expiry: inactive when k x the inactivity limit
    // has passed since the last accepted packet (or the signalled start).
    bool isInactive(int64_t nowMs, int64_t multiple);
    bool isExpired(int64_t nowMs);
    // The silence after which the talker counts as gone (longer once it
    // sent header extensions), and how long it has been silent.
    int64_t inactivityLimitMs();
    int64_t silentForMs(int64_t nowMs);
    // The alias becomes text (at most 16 characters, space padded); the
    // next packet reports it as changed.
    void setCname(const std::string &text);
    // For a talker brought back from the zombie table.
    void resetTalkerState();
    void onTransitionedToZombieState();
    void logStats();

    // ---- set-up and state the group keeps here (engineMainQ) ----
    void setQueueingEnabled(bool on);
    void setReportToBridge(bool on);
    void setRxTag(uint16_t tag);
    // 0: none.
    void setPriorityOverride(int32_t priority);
    // 0: the anonymous alias when there is one; 1: "SSRC" + 12 hex digits.
    void setInboundAliasGenerationPolicy(int32_t policy);
    // Up to 16 bytes, zero or space padded.
    void setAnonymousAlias(const std::string &alias);
    void setSilenced(bool on);
    void setRxMuted(bool on);
    void setStarted(bool on);
    // The "#JBSI#" queue-state lines.
    void setQueueStateTracing(bool on);
    void setZombieExpiryMs(int64_t ms) { zombieExpiryMs_ = ms; }
    // The group's timeline (a reference is held; null: none) into which each
    // talk burst is recorded as a receive event.
    void setTimeline(Timeline *timeline);
    int64_t zombieExpiryMs() const { return zombieExpiryMs_; }

    uint32_t ssrc() const { return ssrc_; }
    const std::string &logTag() const { return tag_; }
    TalkerInformation talkerInformation();
    Stats stats();

private:
    struct Entry {
        RtpPacket *packet;
        uint64_t arrivalMs;
    };
    // Where a packet goes in the jitter queue.
    enum class Order { kFirst, kInOrder, kOutOfOrder, kDuplicate, kNoInsert };

    // Everything below runs under mutex_.
    int64_t nowMs();
    void updateTalker(const HeaderExtensionInfo &info, int64_t nowMs, PacketChanges &changes);
    // What a packet's header says of its talk spurt: the one playing, a new
    // one (the queue restarts), or a probe (dropped undecoded).
    enum class Spurt { kSame, kNew, kProbe };
    // The marker bit starts a new talk spurt on a packet whose sequence
    // comes after all those received (or when nothing has played), the
    // first four times in a row. Otherwise a packet that jumps from the
    // played position (by the late ranges, or the played sequence with
    // another timestamp, or the played timestamp with another sequence) is
    // a probe, and a new talk spurt is the packet that directly follows the
    // probe off the played stream (it jumps too, or lies behind the played
    // packet), as a restarted sender's second packet does: a stray packet
    // (one forged from the talker's past, say) is followed by the talker's
    // own and starts nothing. Counts the marker run and keeps the probe.
    Spurt talkSpurtOf(bool marker, uint16_t sequence, uint32_t timestamp);
    // insertAt is set for kOutOfOrder.
    Order findInsertionPoint(uint16_t sequence, size_t &insertAt) const;
    bool isBlankAlias() const;
    void generateAliasIfBlank();
    // Opens or updates the receive timeline event and appends the decoded
    // samples; closeTimelineEvent ends and drops it.
    void recordToTimeline(const PacketChanges &changes, const int16_t *samples, size_t count);
    void fillTimelineEvent();
    void closeTimelineEvent();
    // Decodes a packet behind the play-out for the recording alone.
    void recordLatePacket(const uint8_t *bytes, size_t length, const PacketChanges &changes);
    size_t concealLoss(uint16_t firstSequence, uint16_t count, uint32_t step, uint8_t payloadType,
                       std::vector<RtpPacket *> &out);
    void releasePackets(std::vector<RtpPacket *> &packets);
    void resetQueueNoLock();
    void returnToBuffering();
    void recomputeLimits();
    uint64_t targetQueueSamples() const;
    uint64_t releaseThresholdSamples() const;
    void trimQueueIfNecessary();
    // Takes up to toTrim samples from the head of the queue; the number
    // taken (a queue found out of sync is reset and gives 0).
    uint64_t trimFromHead(uint64_t toTrim);
    // A released queue that held more than its threshold, the poll's block
    // and a quarter block at every poll on schedule for kCarriedDepthHangMs
    // drops from its head to the threshold and the block.
    void trimCarriedDepth(int64_t now, uint64_t block, bool onSchedule);
    // Hands n samples of the play-out packet to dst at offset done.
    void handOut(int16_t *dst, unsigned done, size_t n, bool mixInto);
    void releasePlayout();

    void logAt(int32_t level, const char *format, ...) __attribute__((format(printf, 3, 4)));
    void logV(int32_t level, const char *format, va_list args) __attribute__((format(printf, 3, 0)));
    // A line a stream of bad packets would repeat: written through the
    // owner's throttle (or this processor's own when the owner has none).
    void logRepeated(int32_t level, const char *format, ...) __attribute__((format(printf, 3, 4)));
    void logJitterState(int32_t level, const char *text);
    void logPacket(int32_t level, uint16_t sequence, uint32_t timestamp, const char *order, int marker);
    void logQueueState(const char *text);
    void logSettings(const char *text);

    IInboundRtpProcessorOwner *owner_;
    IMonotonicClock *clock_;
    const uint32_t ssrc_;
    std::string tag_;
    ConfigurationObjects::RtpProfile profile_;
    std::unique_ptr<IDecoder> decoder_;
    std::shared_ptr<RtpCsvLog> csv_;

    std::mutex mutex_;
    // Used only when the owner offers no throttle of its own.
    RepeatedLineThrottle ownLineThrottle_;

    bool drainedNotificationArmed_ = false;
    bool queueingEnabled_ = true;
    int32_t priorityOverride_ = 0;
    bool silenced_ = false;
    bool rxMuted_ = false;
    bool started_ = false;
    bool reportToBridge_ = false;
    bool headerExtensionSeen_ = false;
    bool lossConcealment_ = true;
    bool detailedLogging_ = false;
    bool queueStateTracing_ = false;
    int32_t aliasGenerationPolicy_ = 0;
    char anonymousAlias_[kHdrExtAliasSize] = {0};
    int64_t zombieExpiryMs_ = 0;
    // Non-zero once the talker is found to be an ignored source.
    InboundPacketResult permanentResult_ = InboundPacketResult::accepted;

    // Poll statistics.
    uint64_t pollCount_ = 0;
    uint64_t polledSamples_ = 0;
    int64_t lastPollMs_ = 0;
    double pollIntervalMs_ = 0.0;

    // The jitter queue, in ascending sequence order, and the packet playing.
    std::vector<Entry> queue_;
    RtpPacket *playout_ = nullptr;
    bool queueReleased_ = false;
    // What the queue held when it was released to play (0 when it was
    // released otherwise: a transmission's end, an overflow, an expiry),
    // and when.
    uint64_t releasedDepthSamples_ = 0;
    int64_t releasedAtMs_ = 0;
    uint16_t highestSequence_ = 0;
    uint32_t highestTimestamp_ = 0;
    uint16_t lastPlayedSequence_ = 0;
    uint32_t lastPlayedTimestamp_ = 0;
    int64_t lastArrivalMs_ = 0;
    // The talker's silence limit and how long it has been silent; mutex_ held.
    int64_t inactivityLimitLocked() const;
    int64_t silentForLocked(int64_t nowMs) const;
    int64_t lastActivityMs_ = 0;
    int64_t txStartMs_ = 0;
    int32_t lateSequenceRange_ = 0;
    int32_t lateTimestampRange_ = 0;
    uint64_t underrunAger_ = 0;
    uint64_t playedMsSinceUnderrun_ = 0;
    uint64_t markerRun_ = 0;
    // The last packet that jumped from the played position, while the packet
    // after it has not come (its header only: the packet itself was dropped).
    bool probeArmed_ = false;
    uint16_t probeSequence_ = 0;
    uint32_t probeTimestamp_ = 0;
    int64_t overMaximumSinceMs_ = 0;
    // Since when the polls found the queue above that depth.
    bool aboveDepth_ = false;
    int64_t aboveDepthSinceMs_ = 0;

    // The talker.
    HeaderExtensionInfo talker_;
    // The group's timeline and the talk burst being recorded (a reference
    // each, or null).
    Timeline *timeline_ = nullptr;
    TimelineEvent *rxTimelineEvent_ = nullptr;
    int32_t manufacturedAliasType_ = kAliasOwn;
    bool aliasChangedMark_ = false;
    bool transmissionEnded_ = false;
    uint16_t rxTag_ = 0;

    // Limits and counters.
    uint64_t minimumSamples_ = 0;
    uint64_t maximumSamples_ = 0;
    uint64_t trimmedSamples_ = 0;
    uint64_t underruns_ = 0;
    uint64_t overruns_ = 0;
    uint64_t samplesInQueue_ = 0;
    uint64_t packetsReceived_ = 0;
    uint64_t packetsLost_ = 0;
    uint64_t packetsDiscarded_ = 0;
    double jitterMs_ = 0.0;

    // Concealment packets of the packet being processed; kept to avoid an
    // allocation per packet.
    std::vector<RtpPacket *> concealed_;
};
