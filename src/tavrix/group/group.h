#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "config/group.h"
#include "config/group_health_report.h"
#include "config/presence_descriptor.h"
#include "config/traffic_counter.h"
#include "foundation/reference_counted_object.h"
#include "foundation/smart_buffer.h"
#include "foundation/task_executor.h"
#include "net/i_packet_receiver.h"
#include "net/i_packet_transformer_information_provider.h"
#include "relay/i_stream_notifications.h"
#include "tavrix/audio/i_audio_captured_notification.h"
#include "tavrix/audio/i_audio_entity_notification.h"
#include "tavrix/audio/i_high_res_timer_notification.h"
#include "tavrix/group/bridge_transmitter.h"
#include "tavrix/group/group_traffic.h"
#include "tavrix/group/group_work_queue.h"
#include "tavrix/group/inbound_packet_result.h"
#include "tavrix/group/inbound_rtp_processor.h"
#include "tavrix/group/pcm_power_tracker.h"

class AudioEntity;
class AudioInput;
class AudioOutput;
class IGroupEngine;
class Timeline;
class TimelineEvent;
class IDatagramSocketConnection;
class IEncoder;
class IGroupNotifications;
class IMonotonicClock;
class IPooledPacket;
class Leaf;
class PCapper;
class RxDelayLine;
class ReferencedBuffer;
class TaskExecutor;

namespace Crypto {
class Transformer;
}
namespace ConfigurationObjects {
class GroupTxDetail;
class RtpHeader;
}

// One group: a named voice (type 1), presence (type 2) or raw (type 3)
// channel. The Engine builds it through EngineFactories::makeGroup
// (reference count 0), takes one reference for its group table and calls
// every operation below on "engineMainQ". A group has no thread or queue of
// its own: socket readers, relay links, audio devices and timers reach it
// only through the callbacks of its interfaces, which take a reference and
// post a named task to that queue (postTask). The group reports back through
// the Engine's IGroupNotifications face.
//
// Every operation the Engine calls stays virtual so that Engine tests can
// replace the group with a double.
//
// Sources, one per concern:
//   group.cc              life: construction, configure, crypto, reconfigure,
//                         housekeeping, task posting, destruction
//   group_reports.cc      records, health and traffic counters, reports
//   group_capture.cc      packet capture files
//   group_connectivity.cc join, leave, transports, failover, callbacks
//   group_send.cc         the send core and the application sends
//   group_transmit.cc     transmission and the audio capture callbacks
//   group_transmit_smoothing.cc  RTP stream state, the smoothing queue and
//                         the transmit timer
//   group_receive.cc      the receive path
//   group_controls.cc     control operations, presence, timeline
//   group_timeline.cc     the group's timeline and its talk events
//   group_bridging.cc     bridge peers, bridge transmitters and mixing
class GroupHousekeepingList;

class Group : public ReferenceCountedObject,
              public IPacketReceiver,
              public IAudioCapturedNotification,
              public IStreamNotifications,
              public IAudioEntityNotification,
              public IPacketTransformerInformationProvider,
              public IInboundRtpProcessorOwner {
public:
    // Group types (ConfigurationObjects::Group::Type).
    static constexpr int32_t kAudio = 1;
    static constexpr int32_t kPresence = 2;
    static constexpr int32_t kRaw = 3;

    // Connection modes, fixed at each join.
    static constexpr int32_t kModeDirect = 1;
    static constexpr int32_t kModeRelay = 2;
    // Active paths.
    static constexpr int32_t kPathNone = 0;
    static constexpr int32_t kPathDirect = 1;
    static constexpr int32_t kPathRelay = 2;
    // Direct and relay states.
    static constexpr int32_t kStateDown = 0;
    static constexpr int32_t kStateConnected = 2;

    // Context tags of the direct connections.
    static constexpr uint64_t kMainConnectionTag = 0;
    static constexpr uint64_t kRtcpPresenceConnectionTag = 1;
    static constexpr uint64_t kPriorityTranslationConnectionTag = 2;

    // Unsolicited health reports and receive error lines: one per this many
    // milliseconds per group.
    static constexpr uint64_t kHealthReportThrottleMs = 30000;
    // Received datagrams waiting on "engineMainQ" for one group; more are
    // dropped at intake. A bound on memory against a flood; what bounds the
    // time a datagram waits is kMaxRxWaitMs.
    static constexpr uint32_t kMaxQueuedRxTasks = 1024;
    // The longest a received datagram may wait, from the kernel's receipt
    // to its processing on "engineMainQ", and still be played: two polls of
    // the bridge (kBridgingTimerNanos, also the audio outputs' tick), the
    // time a talker's jitter queue holds before it releases a talk spurt
    // and the next poll that plays it. An older datagram has missed its
    // turn; played late, it would hold every later frame of its talker as
    // late. It is shed before it costs anything: dropped unread by the
    // socket's reader when it waited that long in the kernel's buffer, and
    // before decryption when it waited that long in all, counted as late
    // ("latePacketsDiscarded" of the health report).
    static constexpr int64_t kMaxRxWaitMs = 200;
    // The oldest bridged audio may be when it is encoded, from the kernel's
    // receipt of its datagram: a listener hears a frame more than a second
    // behind its talker as a frame lost, and the encode and the send that
    // follow take well under the 100 ms left. The stages before it each
    // bound their own wait (the socket, the group's queue, the jitter queue,
    // the transmit ring), but an engine behind its load runs all of them
    // late at once; this bounds the sum. Older audio is dropped from the
    // transmit ring unencoded (it still counts as the source's audio, so a
    // talker whose frames come too late is not taken for one gone silent).
    static constexpr uint64_t kMaxBridgedAudioAgeMs = 900;
    // A talker silent for its silence limit is taken to have stopped; but
    // while the engine sheds received datagrams unread (it is behind them),
    // the silence may be its own: a talker's frames come in bursts a socket
    // buffer long, seconds apart. Ending its stream then (a burst of end
    // headers, events, a new start at the next burst) would spend the core
    // on talk spurts nobody made. So a talker is not ended for silence while
    // its own group (for the group's talkers) or a bridge peer (for a bridged
    // stream) shed within the last silence limit; but once silent this long,
    // it is ended anyway. Only the end waits: what it sent is played out.
    static constexpr uint64_t kMaxShedSilenceMs = 5000;
    // The receive buffer of an audio group's sockets holds what arrives
    // within the playable wait (rxPlayableWaitMs): the connection counts
    // what its socket gets, from every talker, and what the kernel charges
    // each datagram, and sizes the buffer to the busiest window of that
    // wait of the last seconds, so that a reader held up to that long (a
    // busy core, a page-fault storm) loses nothing while the kernel still
    // keeps no seconds of audio the reader could only drop as stale. At
    // least what one talker sends in the wait: 50 frames a second (20 ms
    // framing, the bridge's own). Other groups' sockets, whose datagrams do
    // not go stale, keep the system's buffer.
    static constexpr int32_t kRxFramesPerSecond = 50;
    // Other nodes a presence group keeps; descriptors of new nodes beyond
    // it are not kept (each id a stranger invents would otherwise stay for
    // up to 36 h with its whole descriptor). The own node always stays.
    static constexpr size_t kMaxPresenceNodes = 1024;

    // Every member empty or 0; reads TAVRIX_GROUP_DROP_ALL_INCOMING.
    Group();
    ~Group() override;

    // ---- set once by the Engine right after construction ----
    virtual void setTaskQueue(TaskExecutor *engineMainQ);
    // The group's notification target and engine services.
    virtual void setEngine(IGroupEngine *engine);
    virtual void setId(const std::string &id);
    // The clock of every deadline, age and throttle of the group; borrowed.
    // Null restores the system's monotonic clock. Set before configure.
    void setClock(IMonotonicClock *clock);
    // Monotonic milliseconds of the group's clock.
    uint64_t nowMs() const;
    // The number the Engine gives each group from its own counter.
    void setNumber(uint64_t number) { number_ = number; }
    uint64_t number() const { return number_; }

    // ---- state the Engine reads ----
    virtual const std::string &id() const;
    // ConfigurationObjects::Group::Type: 1 audio, 2 presence, 3 raw.
    virtual int32_t type() const;
    virtual bool isJoined() const;
    // Its active path (direct connection or relay stream) is connected.
    virtual bool isConnected() const;
    virtual bool isRxMuted() const;
    virtual bool isTxMuted() const;
    virtual std::string alias() const;
    virtual bool hasPcmPowerTrackerIn() const;
    virtual bool hasPcmPowerTrackerOut() const;

    // ---- life (group.cc) ----
    // Copies and prepares the completed configuration. false with the reason
    // (set to 0 first): -6 payload encryption, -8 output device, -11 empty
    // application transport id, 0 encoder failures.
    virtual bool configure(const ConfigurationObjects::Group &configuration, int32_t *reason);
    // Changes only the audio devices. true with status 1; false with -9 (not
    // an audio group), -8 (audio disabled), -7 (input change while
    // transmitting) or -5 (output cannot be made), devices unchanged.
    virtual bool reconfigure(const ConfigurationObjects::Group &configuration, int32_t *status);
    // (Re)builds the cipher from the configuration's cryptoPassword; false
    // leaves the group without any cipher.
    bool setupCrypto();
    // Appends {link, text, stream token 0}; no reference is taken.
    virtual void addLeaf(Leaf *leaf, const std::string &missionId);
    virtual void collectLeaves(std::vector<Leaf *> &leaves);
    virtual void performHouseKeeping();
    // The engine's list of groups with housekeeping work: the group lists
    // itself there whenever it has some. Null unlists it for good (a deleted
    // group). engineMainQ.
    void setHousekeepingList(GroupHousekeepingList *list);
    // Whether performHouseKeeping has anything to look at: a failover
    // deadline, RTCP names, zombie processors, bridge transmitters, or
    // presence work.
    bool hasHousekeepingWork() const;

    // ---- connectivity (group_connectivity.cc) ----
    // Relay mode (the group has relay links): retains each link and registers
    // the group's stream on it, arming the multicast failover deadline when
    // failover is on. Direct mode: opens the direct connections. Then reports
    // joined, advertises the group and opens the capture files. A joined
    // group only reports joined again. Always true.
    virtual bool join();
    // Ends the transmission (audio) or announces once more and waits up to
    // kLeaveFlushWaitMs for the outbound queues (presence), closes the direct
    // connections, unregisters the streams and releases the links; with
    // report set raises onGroupLeft and, for a joined group,
    // onGroupDisconnected. Always true.
    virtual bool leave(bool report);
    // Opens the direct connections (join in direct mode; failover). An
    // application transport named "blackhole" (any case) opens nothing. A
    // group whose addresses can make no connection (directAddressProblem),
    // or whose connection cannot be made (no network device of its
    // application transport's id), opens nothing and reports
    // onGroupConnectFailed with the reason, after the join's own report. A
    // connection that cannot start fails as an opening does: the main one
    // reports onGroupConnectFailed with the connection's reason. A start
    // that may work later (its socket loop or reader gets no thread, its
    // device refuses, a name did not resolve) is tried again from
    // housekeeping (restartTransportsIfDue); a main connection that no start
    // can open (a setting it cannot accept) is closed and not tried again
    // until the next join, and such a second connection (RTCP presence,
    // priority translation) is closed and the group goes on without it.
    void createTransports();
    // Bounds what a received audio datagram may wait in the connection's
    // socket (its receive buffer, and the wait at which its reader sheds
    // it); an other group's connections are left unbounded.
    void boundReceiveWait(IDatagramSocketConnection *connection) const;
    // The longest a received audio datagram may wait and still be played:
    // kMaxRxWaitMs, and what the group's jitter queues are configured to
    // hold beyond the default depth.
    int64_t rxPlayableWaitMs() const;
    // Why no direct connection of this configuration can ever start, or
    // empty: neither an rx nor a tx address, or an rx address that is not an
    // IP address. Empty for a group with an application transport, whose
    // device decides.
    static std::string directAddressProblem(const ConfigurationObjects::Group &configuration);
    // Housekeeping step: once the failover deadline (monotonic ms) has
    // passed, clears it and opens the direct connections.
    void failOverToMulticastIfDue(uint64_t nowMs);
    // Housekeeping step: once the restart deadline (monotonic ms) has
    // passed, starts again each direct connection that did not start; one
    // that still cannot sets the next deadline, kTransportRestartStepMs
    // later than the last pause, at most kTransportRestartMaxMs, as a
    // connection's own openings back off.
    void restartTransportsIfDue(uint64_t nowMs);
    static constexpr int32_t kTransportRestartStepMs = 1500;
    static constexpr int32_t kTransportRestartMaxMs = 30000;
    // The longest a leaving presence group waits for its outbound data.
    static constexpr uint64_t kLeaveFlushWaitMs = 50;

    // ---- bridging (group_bridging.cc) ----
    // Drops every peer and the bridging timer, deletes every inbound
    // processor (detached from the speaker) and ends reception. engineMainQ.
    virtual void resetBridging();
    // No reference is taken on the peer. Makes the processors report to the
    // bridge, ends a transmission the group may no longer make (-12) and
    // starts the 100 ms bridging timer. False, the peer not added and
    // nothing changed, when an audio group's timer cannot be had (an error
    // line while the engine runs). engineMainQ.
    virtual bool addBridgedGroup(Group *peer);
    // The bridge input of a target group: a source talker's header extension
    // and/or decoded PCM (engine format), by the source's SSRC. Either may
    // be null; the buffers stay the caller's. originMs: when the datagram
    // of the PCM's packet reached the engine (group clock; 0, not known).
    // engineMainQ.
    void queueToTransmitter(uint32_t ssrc, ReferencedBuffer *headerExtension, ReferencedBuffer *pcm,
                            uint64_t originMs = 0);
    // The bridge half of each transmit timer tick: encodes and sends what
    // the bridge transmitters hold. engineMainQ.
    void runBridgeTransmitters();
    // Housekeeping: drops bridge transmitters that went quiet (2000 ms
    // after they finished, else 30000 ms after their last input).
    void removeStaleTransmitter(uint64_t nowMs);
    // The bridging timer's tick: polls every processor for up to
    // kBridgePollSamples when the group has peers and no speaker.
    void pollInboundProcessorsForBridge();
    // The bridging timer has work only while an inbound processor exists;
    // without one the engine skips the group's ticks.
    void updateBridgingTimerIdle();
    static constexpr uint64_t kBridgingTimerNanos = 100000000;
    static_assert(kMaxRxWaitMs * 1000000 == 2 * static_cast<int64_t>(kBridgingTimerNanos),
                  "a received datagram may wait two bridge polls");
    static constexpr unsigned kBridgePollSamples = 800;
    static constexpr int32_t kBridgeRate = 8000;
    // Read by tests.
    const std::vector<Group *> &bridgePeers() const { return bridgePeers_; }
    size_t bridgeTransmitterCount() const { return bridgeTransmitters_.size(); }
    uint64_t bridgePcmSamplesNeededForTransmission() const { return bridgePcmSamplesNeeded_; }
    // A bridge transmitter's frame in 8000 Hz samples: the encoder's once a
    // transmitter has made one, else the group's framing.
    uint64_t bridgeFrameSamples() const;
    // Ticks of the group's transmit timer the engine owes (behind its timer),
    // and the same while its bridge sources shed nothing (0 while they do).
    uint64_t transmitTicksOwed() const;
    uint64_t ticksOwedWithinCapacity() const;

    // ---- transmission and reception (group_transmit.cc, group_controls.cc) ----
    virtual bool beginTx(int32_t priority, uint32_t flags);
    virtual bool beginTxAdvanced(const std::string &advancedTxParamsJson, bool reBegin);
    virtual bool endTx(int32_t status);
    // Counted users of the transmit timer: one per running transmission and
    // one per bridge transmitter. engineMainQ. False when the timer's
    // thread cannot be had (the use stays counted: give it back with
    // stopTxTimer when giving up).
    bool startTxTimer();
    void stopTxTimer();
    virtual bool muteRx();
    virtual bool unmuteRx();
    virtual bool muteTx();
    virtual bool unmuteTx();
    virtual bool setRxTag(uint16_t tag);
    virtual bool setRxVolume(int32_t left, int32_t right);
    virtual bool setRules(const std::string &rulesJson);
    virtual void setPcmPowerTrackingIn(bool on);
    virtual void setPcmPowerTrackingOut(bool on);
    virtual double getPcmPowerIn() const;
    virtual double getPcmPowerOut() const;
    // Feed the power trackers that are on: "in" with captured audio before
    // encoding, "out" with the audio the group's processors hand out.
    void trackPcmPowerIn(const int16_t *samples, size_t count);
    void trackPcmPowerOut(const int16_t *samples, size_t count);

    // ---- data (group_send.cc) ----
    // With releaseBytes the group frees the array (new[]) on every path.
    virtual bool sendBlob(uint8_t *bytes, size_t size, const std::string &blobInfoJson, bool releaseBytes,
                          bool suppressEvents);
    // Raw groups only unless force.
    virtual bool sendRaw(uint8_t *bytes, size_t size, const std::string &json, bool releaseBytes, bool force);
    virtual bool sendRtp(uint8_t *bytes, size_t size, const std::string &rtpHeaderJson, bool releaseBytes);
    virtual bool registerRtpHandler(uint16_t payloadId);
    virtual bool unregisterRtpHandler(uint16_t payloadId);
    // The send core: impairments, rangers, counting, capture, delivery to
    // the transmit connection or the relay streams. Takes the packet.
    bool sendPacket(IPooledPacket *packet, bool mayUseUdp, bool maySendRangers);
    // Writes one outgoing RTP frame into a pooled RTP packet with the group's
    // payload type; an extension rides under the group header extension
    // profile. false when it does not fit.
    bool buildOutboundRtp(IPooledPacket *packet, bool marker, uint32_t ssrc, uint16_t sequence, uint32_t timestamp,
                          const uint8_t *extension, size_t extensionLength, const uint8_t *payload,
                          size_t payloadLength);
    // Announces the presence descriptor now.
    void sendPresence();
    static bool isValidRtpDatagram(const uint8_t *bytes, size_t length);
    // false for an empty text and any parse or type error.
    static bool deserializeRtpHeader(const std::string &json, ConfigurationObjects::RtpHeader &header);
    // {"params": <the parsed text, null when empty, {} when unreadable>}.
    static std::string buildEventParamsJson(const std::string &json);

    // ---- reports and timelines (group_reports.cc, group_controls.cc) ----
    virtual void requestStatsReport();
    virtual void requestHealthReport();
    virtual void requestTimelineReport(const std::string &queryJson);
    // Keeps no pointer to the bytes.
    virtual void addTimelineEvent(const std::string &eventJson, const uint8_t *bytes, size_t size);
    virtual void updateTimelineEvent(const std::string &eventJson, const uint8_t *bytes, size_t size);
    virtual void deleteTimelineEvent(const std::string &eventId);

    // ---- presence on receive (group_presence_receive.cc) ----
    // Reads one received descriptor into the node table.
    InboundPacketResult processPresenceDescriptor(const uint8_t *bytes, size_t length);
    // Brings the next announcement forward (announce-on-receive).
    void schedulePresenceAnnouncement();
    // Records the own descriptor (self, never stale) and reports it.
    void reportOwnPresence();
    size_t knownPresenceNodeCount() const { return knownPresenceNodes_.size(); }

    // ---- presence (group_controls.cc) ----
    virtual bool updatePresenceDescriptor(const ConfigurationObjects::PresenceDescriptor &descriptor, bool sendNow);
    virtual void updatePresenceGroupItem(const ConfigurationObjects::PresenceDescriptorGroupItem &item);
    virtual void removePresenceGroupItem(const std::string &groupId);
    // True when "presenceGroupAffinities" is empty or names the id (any case).
    virtual bool hasPresenceGroupAffinity(const std::string &presenceGroupId) const;

    // ---- inbound processing (group_receive.cc) ----
    virtual void notifyInboundRtpProcessorDrained(uint32_t ssrc);
    // The processor of that SSRC (the one-entry cache first); with remember
    // it becomes the cache.
    InboundRtpProcessor *findInboundProcessor(uint32_t ssrc, bool remember);
    // Brings back the zombie of that SSRC or makes a new processor (null at
    // the engine's processor limit); it enters the active table.
    InboundRtpProcessor *createInboundProcessor(uint32_t ssrc);
    // Retires the processor into the zombie table.
    void cleanupInboundRtpProcessorAndStopSpeakerIfNecessary(InboundRtpProcessor *processor);
    // 0 removes every zombie; else those whose expiry is at or before it.
    void removeZombieInboundProcessors(uint64_t nowMs);
    void checkForExpiredInbounds();
    // Leave: every processor, active or zombie, goes; the expiry timer stops.
    void deleteAllInboundProcessors();
    void checkRxEnded();
    void setInboundsSilenceBasedOnPriority();
    size_t activeInboundProcessorCount() const { return inboundProcessors_.size(); }
    size_t zombieInboundProcessorCount() const { return zombieProcessors_.size(); }
    // Datagrams dropped at intake because kMaxQueuedRxTasks were waiting.
    uint64_t refusedRxTaskCount() const { return refusedRxTasks_.load(); }
    bool isRxActive() const { return rxActive_; }
    uint8_t rxPriority() const { return rxPriority_; }
    uint64_t rxActivityMs() const { return rxActivityMs_; }
    uint32_t stickyTxId() const { return stickyTxId_; }
    // One receive audio rule: percentages and mute.
    struct RxAudioRule {
        int leftPercent = 100;
        int rightPercent = 100;
        int gainPercent = 0;
        bool muted = false;
    };
    // The receive rule tables, searched by alias, node id, then SSRC. Never
    // changed once published: setRules builds a new one and swaps it in.
    struct RxAudioRules {
        std::map<std::string, RxAudioRule> byAlias;
        std::map<std::string, RxAudioRule> byNodeId;  // 16 raw bytes as key
        std::map<uint32_t, RxAudioRule> bySsrc;
    };
    // engineMainQ; audio threads keep reading the old tables until they let go.
    void setRxAudioRules(std::shared_ptr<const RxAudioRules> rules);
    // Copies the output settings, transmit state and fdx for audio threads.
    void publishRxAudioState();
    // The packet trace ("RX", "TX"); debug level.
    void tracePacket(const char *tag, const uint8_t *bytes, size_t length);

    // ---- IInboundRtpProcessorOwner (group_receive.cc) ----
    RtpPacket *allocateInboundRtpPacket() override;
    std::unique_ptr<IDecoder> createDecoderForPayloadType(uint16_t payloadType) override;
    uint8_t translateInboundPayloadType(uint8_t payloadType) override;
    bool isIgnoredSource(const HeaderExtensionInfo &talker) override;
    void onRtpHeaderExtensionReceived(InboundRtpProcessor *processor, const uint8_t *data, size_t length) override;
    void onAudioPolled(InboundRtpProcessor *processor, const int16_t *samples, size_t count,
                       uint64_t originMs) override;
    void onInboundRtpProcessorDrained(uint32_t ssrc) override;
    bool getRxAudioTraits(InboundRtpProcessor *processor, bool *mute, int *leftPercent, int *rightPercent,
                          int *gainPercent) override;
    void getRxAudioDefaults(bool *mute, int *leftPercent, int *rightPercent, int *gainPercent) override;
    RepeatedLineThrottle *repeatedLineThrottle() override { return &repeatedLines_; }
    TimelineEvent *createRxTimelineEvent(int32_t direction) override;
    // Feeds the "out" power tracker (group_controls.cc).
    void onAudioHandedOut(InboundRtpProcessor *processor, const int16_t *samples, size_t count) override;

    // ---- capture (group_capture.cc) ----
    // Opens the rx and tx capture files the configuration enables, in
    // <data>/capture/<group id>/<filePrefix>rx.pcap (tx.pcap). An id or
    // prefix that could leave that directory is written as hex.
    void openCaptureFiles();
    // Closes and deletes both writers, receive first.
    void closeCaptureFiles();
    // Any thread: appends one datagram to the open rx (tx) capture.
    void captureRx(const uint8_t *bytes, size_t length);
    void captureTx(const uint8_t *bytes, size_t length);

    // ---- reports (group_reports.cc); engineMainQ ----
    // Counts one failed inbound datagram arrived at arrivalMs (monotonic) and,
    // at most once per kHealthReportThrottleMs, logs the failure and sends an
    // unsolicited health report; a failure to take from a pool is logged for
    // the whole process instead (logPoolShortage). Quiet outcomes change
    // nothing.
    void accountInboundResult(InboundPacketResult result, size_t packetLength, uint8_t payloadType,
                              uint64_t arrivalMs);
    // A transmit packet could not be encrypted.
    void noteTxEncryptionFailure();
    // A packet a transport took (after the loss impairment): the direct
    // connection, or a relay stream the relay has registered.
    void countTxPacket(size_t length);
    // Packets no transport took (no connection, a connection that refused
    // it, no registered relay stream), or that one took and could not send.
    void countTxError(uint64_t count = 1);
    // A packet entering processInboundPacket.
    void countRxPacket(size_t length);
    // An inbound processor ended a packet with a failure.
    void countRxError();
    // A warning that bad datagrams would repeat per packet: at most one per
    // cause per RepeatedLineThrottle window, with the count held back.
    void warnRepeated(const char *format, ...) __attribute__((format(printf, 2, 3)));
    // The engine's RTP packet pool refused a packet to send.
    void noteRtpPacketShortage();
    // The engine's buffer pool refused a buffer for a received packet of
    // length bytes, which is dropped. Any thread (transport readers).
    void noteReceiveBufferShortage(size_t length);
    // Zeroes the health report, both traffic counters, the report throttle
    // and the last talker text (each join).
    void resetReportCounters();
    // The current counters; engineMainQ.
    const ConfigurationObjects::GroupHealthReport &healthReport() const { return healthReport_; }
    const ConfigurationObjects::TrafficCounter &rxTraffic() const { return traffic_->rx; }
    const ConfigurationObjects::TrafficCounter &txTraffic() const { return traffic_->tx; }
    // Moves the counters, as they stand, to storage (null: back into the
    // group), which must outlive its use: the engine keeps every group's
    // counters side by side, so that a read of all of them walks one table.
    // engineMainQ.
    void setTrafficStorage(GroupTraffic *storage);
    // The talker list of the active inbound processors, reported when its
    // text changes (the receive path defines them). buildTalkers: the compact
    // {"list":[...]} text, empty when nobody talks, "{}" when unrenderable.
    std::string buildTalkers();
    void updateTalkers();
    // Connection events: the detail record, wrapped and compact.
    std::string connectionDetailText(int32_t connectionType, const std::string &peer, bool asFailover,
                                     const std::string &reason) const;
    // The name of a relay stream-loss reason; empty for unknown codes.
    static const char *streamLossReasonName(int32_t reason);

    // ---- task posting (group.cc) ----
    // Takes a group reference and posts the named task to the group's queue;
    // the reference is dropped when the task has run, or at once when the
    // queue refuses or discards it. name must have static lifetime. false
    // when the task will not run.
    bool postTask(const char *name, std::function<void()> body);
    // Queues a record (its buffer reference goes with it) for the group's
    // drain on its queue, arming the drain when it is not: no allocation per
    // record. A refused or discarded drain releases the records' buffers.
    void pushWork(const GroupWorkRecord &record);

    // ---- IPacketReceiver (group_connectivity.cc; onPacketReceived: group_receive.cc) ----
    void onPacketReceiverConnected(uint64_t contextTag) override;
    void onPacketReceiverConnectFailed(uint64_t contextTag, const char *reason) override;
    void onPacketReceiverDisconnected(uint64_t contextTag) override;
    void onPacketReceived(uint64_t contextTag, ReferencedBuffer *buffer) override;
    ReferencedBuffer *onPacketReceiverAllocateReferencedBuffer(uint64_t contextTag, const unsigned char *bytes,
                                                               size_t length) override;
    // Notes the time of the shed (transportShedMs_); on the reader's thread.
    void onPacketReceiverShed(uint64_t contextTag) override;
    // Only the audio of an unencrypted audio group goes stale (an encrypted
    // datagram cannot be told apart before it is decrypted, on the
    // engine's queue); on the reader's thread, from what
    // publishReaderShedRule left.
    bool isStaleAfterWait(uint64_t contextTag, const unsigned char *bytes, size_t length) override;
    // Sets what the readers may shed, from the configuration, the crypto
    // and the host's RTP handlers; engineMainQ.
    void publishReaderShedRule();
    // An RTP datagram with audio to play: a payload of a type no blob,
    // event or host handler of the group takes, and no blob extension.
    // Any thread, with the rule published.
    bool carriesAudio(const uint8_t *bytes, size_t length) const;
    // Counts the datagrams as transmit errors, on engineMainQ (at once when
    // called there, as for a direct send's copies).
    void onPacketReceiverSendFailed(uint64_t contextTag, uint32_t datagrams) override;
    // A received datagram past the loss and jitter impairments; it goes on
    // to the engine's queue.
    void acceptReceived(uint64_t contextTag, ReferencedBuffer *buffer);
    // The jitter impairment's delay line takes the datagram (true) when it
    // has a delay or datagrams are held before it.
    bool delayReceived(uint64_t contextTag, ReferencedBuffer *buffer, uint32_t delayMs);
    // Releases the datagrams the delay line holds (leave).
    void discardDelayedReceived();

    // ---- IAudioCapturedNotification (group_transmit.cc) ----
    bool onAudioCapturePreEncode(const int16_t *samples, uint32_t count, int32_t vadState) override;
    void onAudioCaptured(const uint8_t *payload, uint32_t byteCount, uint32_t samplesOut, int32_t vadState) override;
    uint32_t getRequestedEncoder() override;
    int32_t getRequestedFramingMs() override;
    int32_t getRequestedBlockCount() override;
    bool getRequestedDtx() override;
    void onAudioCaptureProvidedInfo(uint16_t rtpPayloadType, uint16_t rtpTsMultiplier, uint16_t framingMs,
                                    uint16_t blockCount, double smoothingTxMs) override;

    // ---- IStreamNotifications (group_connectivity.cc) ----
    void onStreamConnected(Leaf *link, uint16_t streamToken) override;
    void onStreamDisconnected(Leaf *link, uint16_t streamToken, int32_t reason) override;
    void onStreamData(Leaf *link, uint16_t streamToken, const uint8_t *bytes, size_t length) override;

    // ---- IAudioEntityNotification (group.cc) ----
    // Any thread: posts "onAudioEntityNotification" holding a reference on
    // the group and on the entity.
    void onAudioEntityNotification(AudioEntity *entity, int32_t event) override;

    // ---- IPacketTransformerInformationProvider (group.cc) ----
    // The group encrypts its own packets: always null.
    Crypto::Transformer *packetTransformerFor(int32_t direction) override;

    // ---- read by tests and the other group files ----
    const ConfigurationObjects::Group &configuration() const { return configuration_; }
    bool dropsAllIncoming() const { return dropAllIncomingPackets_.load(); }
    Crypto::Transformer *encryptor() const { return encryptor_.get(); }
    Crypto::Transformer *decryptor() const { return decryptor_.get(); }
    const unsigned char *ivPool() const { return ivPool_.get(); }
    size_t ivPoolLength() const { return ivPoolLength_; }
    AudioInput *microphone() const { return microphone_; }
    AudioOutput *speaker() const { return speaker_; }

    // Written and read only by the Engine on "engineMainQ": whether
    // onGroupJoined (onGroupTxStarted) was passed on and not yet answered by
    // onGroupLeft (onGroupTxEnded). Zero when the group is made.
    uint8_t joinReported = 0;
    uint8_t txStartReported = 0;

protected:
    // ---- task bodies (group.cc) ----
    void handleAudioEntityNotification(AudioEntity *entity, int32_t event);

    // ---- task bodies (group_connectivity.cc) ----
    void handlePacketReceiverConnected();
    void handlePacketReceiverConnectFailed(const std::string &reason);
    void handlePacketReceiverDisconnected();
    // Marks the relay stream `link` gave `streamToken` as registered or not
    // (a token of an earlier join matches nothing).
    void noteRelayStreamRegistered(const Leaf *link, uint16_t streamToken, bool registered);
    void handleStreamConnected(const std::string &relayServer);
    void handleStreamDisconnected(const std::string &relayServer, int32_t reason);
    // Releases the priority translation, RTCP presence and main connections
    // (in that order); every connection pointer, the transmit connection
    // included, becomes null, and no restart is due.
    void releaseDatagramConnections();
    // Starts each direct connection that is not running (start() answers
    // true at once for one that is): running when all run, retry when one
    // did not and may later, never when the main one cannot by any retry
    // (the connections are then closed and the failure reported). A main
    // connection that does not start is reported as an opening that failed;
    // a second one that cannot ever start is closed.
    enum class TransportStart { running, retry, never };
    TransportStart startTransports();
    // A connection did not start: the next restart is due after a longer
    // pause; one line per window for all groups.
    void noteTransportStartFailed();
    // The direct path cannot connect and nothing will try again until the
    // next join or failover: logs why and reports onGroupConnectFailed with
    // the reason (peer: the connection's description, if any), after the
    // reports already queued.
    void noteDirectPathUnusable(const std::string &reason, const std::string &peer);
    // The wrapped detail of the direct path (type 1).
    std::string directConnectionDetail(const std::string &reason = std::string()) const;
    // The main connection exists and is drained, and so is every registered
    // relay stream's link.
    bool outboundQueuesDrained() const;
    // A presence group announces itself after its path connected.
    void announcePresenceOnConnect();

    // ---- receive path (group_receive.cc) ----
    void processInboundPacket(uint64_t contextTag, ReferencedBuffer *buffer, uint64_t arrivalMs);

    // ---- reports (group_reports.cc) ----
    void sendHealthReport();
    // Adds to the health report's late packets what the group's connections
    // dropped as stale since the last fold.
    void foldTransportStaleCounts();
    // The group shed received datagrams unprocessed at `now`.
    void noteReceiveShed(uint64_t now) {
        if (now > receiveShedMs_.load(std::memory_order_relaxed)) receiveShedMs_.store(now, std::memory_order_relaxed);
    }
    // When the group, or its connections' readers, last shed received
    // datagrams unprocessed (group clock); 0 never.
    uint64_t lastReceiveShedMs() const;
    // IInboundRtpProcessorOwner: the same, from any thread.
    uint64_t lastReceiveShedMs() override { return static_cast<const Group *>(this)->lastReceiveShedMs(); }
    // Whether a bridge peer (a source of this group's transmitters) shed
    // received datagrams within the last windowMs: the engine is beyond
    // what it carries, not just behind its timer for a moment.
    bool bridgeSourcesShedWithin(uint64_t now, uint64_t windowMs) const;
    // Whether a talker silent for silentMs, whose silence limit is limitMs,
    // may only have been shed, the last shed at shedMs (see
    // kMaxShedSilenceMs).
    static bool silenceMayBeShed(uint64_t shedMs, uint64_t now, uint64_t limitMs, uint64_t silentMs);
    // The same for a bridged talker, whose source may be any bridge peer.
    bool bridgedSilenceMayBeShed(uint64_t now, uint64_t limitMs, uint64_t silentMs) const;

    // Holds one group reference for a posted task; copies add one.
    class TaskReference {
    public:
        explicit TaskReference(Group *group) : group_(group) { group_->addRef(); }
        TaskReference(const TaskReference &other) : group_(other.group_) { group_->addRef(); }
        TaskReference &operator=(const TaskReference &) = delete;
        ~TaskReference() { group_->release(); }

    private:
        Group *group_;
    };

    // A face the group registers with the Engine's core timers. While
    // registered it holds a group reference; the ticks do nothing until the
    // path that owns the timer overrides them.
    class GroupTimerFace : public IHighResTimerNotification {
    public:
        explicit GroupTimerFace(Group &group) : group_(group) {}
        void onTimerTickBegin(uint64_t, uint64_t) final {}
        void onTimerTick(uint64_t, uint64_t) override {}
        void onTimerTickEnd(uint64_t, uint64_t) final {}
        void timerAddRef() override { group_.addRef(); }
        void timerRelease() override { group_.release(); }
        bool hasTickBoundaries() const override { return false; }

    protected:
        Group &group_;
    };
    // Polls the inbound processors for bridged audio.
    class BridgingTimerNotification : public GroupTimerFace {
    public:
        using GroupTimerFace::GroupTimerFace;
        void onTimerTick(uint64_t, uint64_t) override { group_.pollInboundProcessorsForBridge(); }
    };
    // Sends one smoothed transmit packet per tick, then runs the bridge
    // transmitters. Core-timer ticks are tasks on engineMainQ.
    class TxSmoothingTimerNotification : public GroupTimerFace {
    public:
        using GroupTimerFace::GroupTimerFace;
        void onTimerTick(uint64_t, uint64_t) override { group_.onTxSmoothingTimer(); }
    };

    // RTP sequencing of one outgoing stream.
    struct RtpTxState {
        uint32_t ssrc = 0;
        uint32_t timestamp = 0;
        uint16_t sequence = 0;
        bool markerPending = true;
        // The next begin starts a new stream (set when a talker of equal
        // priority won the tie-break against this one).
        bool resetNeeded = false;
    };
    // A fresh random SSRC, timestamp and sequence, far enough from the last
    // ones that receivers do not take the new stream for late packets.
    RtpTxState makeRtpTxState() const;

    // One relay stream: the link, its mission id, the stream token the link
    // gave (0 while not asked for), and whether the relay has registered the
    // stream (onStreamConnected), so that the link forwards what it is given.
    struct RelayStreamEntry {
        Leaf *link = nullptr;
        std::string missionId;
        uint16_t streamToken = 0;
        bool registered = false;
    };

    // A node heard on a presence group.
    struct KnownPresenceNode {
        // Compact text of its last descriptor, reported when it disappears.
        std::string lastDescriptorText;
        // Monotonic ms after which it counts as gone; kNeverStale for self.
        uint64_t expiryMs = 0;
        // The group's own descriptor.
        bool self = false;
    };
    static constexpr uint64_t kNeverStale = UINT64_MAX;

    // An RTCP sender last seen at lastSeenMs.
    struct RtcpCnameEntry {
        uint32_t ssrc = 0;
        uint64_t lastSeenMs = 0;
        std::string cname;
    };

    // Gives a bridge encoder the group's framing at 8000 Hz mono and starts
    // it; the first call also fixes the bridge timing (and the payload
    // type and framing when no capture info came yet). false when the
    // encoder cannot start.
    bool initializeBridgeTxTiming(IEncoder *encoder);
    // The mixed stream's header extension from mixedStreamTxParams.
    void buildMixedStreamHeaderExtension();
    // A mute operation of audio groups: refused with the warning on other
    // groups; else sets the flag, refreshes the group's presence item and
    // raises the event.
    bool changeMute(bool &flag, bool muted, const char *refusal,
                    void (IGroupNotifications::*event)(const char *, const char *));
    // Releases the microphone, the audio-URI input and the speaker.
    void releaseAudioDevices();
    void removeExpiredPresenceNodes(uint64_t nowMs);
    void removeStaleRtcpCnames(uint64_t nowMs);
    // Lists the group when it has housekeeping work; called wherever it may
    // have gained some.
    void noteHousekeepingWork();
    friend class GroupHousekeepingList;
    static constexpr size_t kNotHousekept = static_cast<size_t>(-1);
    GroupHousekeepingList *housekeepingList_ = nullptr;
    // Its place in housekeepingList_, or kNotHousekept.
    size_t housekeepingIndex_ = kNotHousekept;

    // ---- identity and links ----
    IGroupEngine *engine_ = nullptr;
    // "engineMainQ": every task of the group runs there.
    TaskExecutor *taskQueue_ = nullptr;
    std::string id_;
    // id_ fit for a log line: a group made from a discovered document has
    // an id a stranger chose.
    std::string logId_;
    // The counters: ownTraffic_, or the storage the owner gave
    // (setTrafficStorage).
    GroupTraffic ownTraffic_;
    GroupTraffic *traffic_ = &ownTraffic_;
    // "group:" and at most 95 characters of the id: the name the impairment
    // table knows this group by, made once because both packet paths need it.
    std::string impairmentKey_;
    uint64_t number_ = 0;
    IMonotonicClock *clock_ = nullptr;
    // The group's own copy; its type decides the group type.
    ConfigurationObjects::Group configuration_;

    // ---- connectivity ----
    // Owned through the Engine (released with releaseDatagramSocketConnection).
    IDatagramSocketConnection *mainConnection_ = nullptr;
    IDatagramSocketConnection *rtcpPresenceConnection_ = nullptr;
    IDatagramSocketConnection *priorityTranslationConnection_ = nullptr;
    // The connection transmissions use; the main connection once opened.
    IDatagramSocketConnection *txConnection_ = nullptr;
    std::vector<RelayStreamEntry> relayStreams_;
    bool joined_ = false;
    bool leaving_ = false;
    int32_t connectionMode_ = 0;
    int32_t activePath_ = kPathNone;
    int32_t directState_ = kStateDown;
    int32_t relayState_ = kStateDown;
    // A deadline in monotonic ms, 0 = none, that lists its group for
    // housekeeping whenever one is set, whoever sets it.
    class HousekeptDeadline {
    public:
        explicit HousekeptDeadline(Group &owner) : owner_(owner) {}
        HousekeptDeadline &operator=(uint64_t ms) {
            ms_ = ms;
            if (ms != 0) owner_.noteHousekeepingWork();
            return *this;
        }
        operator uint64_t() const { return ms_; }

    private:
        Group &owner_;
        uint64_t ms_ = 0;
    };
    // Monotonic ms at which a relay group falls back to multicast; 0 = none.
    HousekeptDeadline multicastFailoverDeadlineMs_{*this};
    // Monotonic ms at which the direct connections that did not start are
    // started again; 0 = none. The pause before it grows with each failure.
    HousekeptDeadline transportRestartDueMs_{*this};
    int32_t transportRestartPauseMs_ = 0;
    // configure may switch failover off for this group (engine policy).
    bool multicastFailoverEnabled_ = false;

    // ---- cipher ----
    std::unique_ptr<Crypto::Transformer> encryptor_;
    std::unique_ptr<Crypto::Transformer> decryptor_;
    // The IV pool both transformers read (lbCrypto); ivPoolLength_ bytes of
    // pool followed by the crypto library's slack.
    std::unique_ptr<unsigned char[]> ivPool_;
    size_t ivPoolLength_ = 0;
    // Scratch for transforms on engineMainQ.
    std::vector<uint8_t> encryptScratch_;
    std::vector<uint8_t> decryptScratch_;

    // ---- audio devices ----
    // One Engine user and one reference each while held.
    AudioInput *microphone_ = nullptr;
    // The input made for the current transmission from an audio URI.
    AudioInput *uriInput_ = nullptr;
    AudioOutput *speaker_ = nullptr;

    // ---- send core and presence schedule ----
    // Monotonic ms of the last packet sent; rangers go out after silence.
    uint64_t lastTxPacketMs_ = 0;
    // Monotonic ms of the last presence announcement and of the next one.
    uint64_t presenceLastSentMs_ = 0;
    uint64_t presenceNextAnnounceMs_ = 0;
    // The next announcement carries announceOnReceive.
    bool presenceAnnounceOnReceive_ = true;
    // Cipher output of the sends; engineMainQ only.
    SmartBuffer<unsigned char> txCipherScratch_;
    // Encrypts a packet in place with the group's cipher; true when there is
    // no cipher. A failure is logged and counted; the caller keeps the packet.
    bool encryptOutboundPacket(IPooledPacket *packet);
    // The send core after the impairments: rangers, counting, capture,
    // delivery. Takes the packet.
    void deliverPacket(IPooledPacket *packet, bool mayUseUdp, bool maySendRangers);
    void sendRangerPackets(bool mayUseUdp);

    // ---- transmission (group_transmit.cc, group_transmit_smoothing.cc) ----
    // The header extension, bursts, times and parameters of the group's own
    // transmission; its SSRC, timestamp and sequence live in txRtp_.
    struct TransmissionState {
        // The group header extension as buildHeaderExtension wrote it, and
        // its declared length (0: the frames carry none).
        uint8_t headerExtension[kHdrExtMaxDataSize] = {};
        size_t headerExtensionLength = 0;
        // Frames still to carry the extension at the start; header-only end
        // packets still to send at the end.
        int32_t initialHeaderBurstLeft = 0;
        int32_t trailingHeaderBurstLeft = 0;
        // Monotonic ms (the group's clock); 0 = none. The end time measures
        // the idle gap between transmissions.
        uint64_t txStartMs = 0;
        uint64_t txEndMs = 0;
        ConfigurationObjects::AdvancedTxParams params;
        // kHdrExtField* bits of the optional fields carried; 0 = none.
        uint8_t fieldFlags = 0;
        uint8_t alias[kHdrExtAliasSize] = {};
        uint8_t nodeId[kHdrExtNodeIdSize] = {};
        // Frames left until the extension rides again.
        uint64_t extensionCountdown = 0;
    };
    // What the audio input's encoder does, from onAudioCaptureProvidedInfo
    // (only the first call counts). Bridge transmitters read smoothingTxMs
    // for their own pacing.
    struct TxCaptureInfo {
        bool provided = false;
        uint16_t rtpPayloadType = 0;
        // Timestamp units per millisecond of audio.
        uint16_t rtpTsMultiplier = 8;
        uint16_t rtpFramingSize = 0;
        uint16_t blockCount = 0;
        double smoothingTxMs = 0;
        uint64_t pcmSamplesNeededForTransmission = 0;
    };
    // The timestamp advance of a packet's samplesOut n at the multiplier m:
    // n for m = 8 (those encoders report 8 kHz samples), else n per channel
    // resampled to 8000 Hz, * m / 8, multiplying before the division.
    static uint32_t rtpTimestampIncrement(uint32_t samples, uint32_t multiplier, int32_t channels, int32_t rate);
    // A new SSRC, timestamp and sequence; marker set, reset need cleared.
    void resetRtpState(RtpTxState &state);
    // Queues an outbound packet for the transmit timer (smoothing on, the
    // caller allows it and the encoder gave a period) or sends it at once.
    // Takes the packet. engineMainQ.
    void enqueueTxPacket(IPooledPacket *packet, bool mayUseUdp, bool maySmooth, bool maySendRangers);
    // One transmit timer tick: the oldest smoothed packet, then the bridge
    // transmitters. engineMainQ.
    void onTxSmoothingTimer();
    // Sends every smoothed packet at once, oldest first; returns how many.
    size_t flushTxSmoothingQueue();
    // Unregisters the transmit timer whatever its user count (leave,
    // destruction) and drops the queued packets and the bridge transmitters.
    void shutDownTxTimer();
    // A refused begin: logs, reports onGroupTxFailed with the detail.
    bool refuseTx(ConfigurationObjects::GroupTxDetail &detail, int32_t status, bool errorLevel, const char *message);
    // Unsubscribes, releases and drops the audio-URI input.
    void dropUriInput();
    // A begin at this priority against the talkers still transmitting: 0
    // when allowed, else the refusal status (-7).
    int32_t checkActiveTalkersAllowTx(uint8_t priority);
    // A begin at this priority against the last receive activity and its
    // priority: 0 when allowed, else -6 or -7 with the detail and the
    // message filled.
    int32_t checkRxPriorityAllowsTx(uint8_t priority, ConfigurationObjects::GroupTxDetail &detail,
                                    const char *&message);
    void sendTxBeginNotifications();
    void sendTxTrailers();

    RtpTxState txRtp_;
    bool transmitting_ = false;
    bool txAudioActive_ = false;
    bool txMuted_ = false;
    TransmissionState txState_;
    TxCaptureInfo txCaptureInfo_;
    // The input the running transmission is subscribed to (the microphone
    // or uriInput_); not owned.
    AudioInput *txInput_ = nullptr;
    // Outbound RTP packets waiting for the transmit timer, oldest first.
    std::deque<IPooledPacket *> txSmoothingQueue_;
    // Counted users of the transmit timer and the period it was registered
    // at (0 = not registered).
    int32_t txTimerUsers_ = 0;
    uint64_t txTimerPeriodNs_ = 0;
    TxSmoothingTimerNotification txSmoothingTimer_{*this};

    // ---- bridging ----
    std::vector<Group *> bridgePeers_;
    RtpTxState bridgeTxRtp_;
    // Encodes the mixed audio of bridged sources (audio groups).
    std::unique_ptr<IEncoder> bridgeMixingEncoder_;
    BridgingTimerNotification bridgingTimer_{*this};
    // One per source SSRC, in SSRC order; engineMainQ only (the timer ticks
    // run there too), so the map and the header queues need no lock.
    std::map<uint32_t, std::unique_ptr<BridgeTransmitter>> bridgeTransmitters_;
    // The mixed stream's header extension (length 0: none) and the frames
    // left before it rides again.
    uint8_t mixedHeaderExtension_[kHdrExtMaxDataSize] = {};
    size_t mixedHeaderExtensionLength_ = 0;
    uint64_t mixedExtensionCountdown_ = 0;
    // Fixed by the first initializeBridgeTxTiming: the frame period and
    // the 8000 Hz samples of one frame (N).
    double bridgeSmoothingTxMs_ = 0;
    uint64_t bridgePcmSamplesNeeded_ = 0;
    bool bridgeTimingSet_ = false;
    // Scratch of the tick: one encoded frame, the mix, one contribution.
    std::vector<uint8_t> bridgeEncodeBuffer_;
    std::vector<int16_t> bridgeMixBuffer_;
    std::vector<int16_t> bridgeContribution_;
    // Scratch the bridging timer polls into.
    std::vector<int16_t> bridgePollScratch_;
    // The mode-0 refusal is logged at most once per kHealthReportThrottleMs.
    uint64_t lastRawModeRefusalLogMs_ = 0;
    bool rawModeRefusalLogged_ = false;
    BridgeTransmitter *findOrMakeBridgeTransmitter(uint32_t ssrc);
    void queueSyntheticHeaders(BridgeTransmitter &transmitter, uint16_t flags, int32_t count);
    void writeBridgePcm(BridgeTransmitter &transmitter, const int16_t *samples, size_t n, uint64_t originMs);
    // Drops from the head of the ring the audio that reached the engine more
    // than kMaxBridgedAudioAgeMs before now (called before a frame is read).
    void shedStaleBridgeAudio(BridgeTransmitter &transmitter, uint64_t now);
    bool sendTransmitterFrame(BridgeTransmitter &transmitter, ReferencedBuffer *header, const uint8_t *payload,
                              size_t length, uint64_t samples, bool &consumed);
    void endTransmitter(BridgeTransmitter &transmitter);
    void runMultistreamTransmitters(uint64_t n);
    // Drops what a released transmitter's ring held at every block of audio
    // for a window beyond two frames (called before a block is written).
    void trimBridgeRingLowPoint(BridgeTransmitter &transmitter);
    void runMixedTransmitters(uint64_t n);
    // Inbound processors feed the speaker while the group has one.
    void attachToSpeaker(InboundRtpProcessor *processor);
    void detachFromSpeaker(InboundRtpProcessor *processor);

    // ---- reception ----
    // Read on transport threads before posting.
    std::atomic<bool> dropAllIncomingPackets_{false};
    // Received datagrams queued for the drain and not yet processed or dropped.
    std::atomic<uint32_t> queuedRxTasks_{0};
    // The drain of workQueue_: while armed it is on the group's queue (or
    // running) and holds a group reference.
    class WorkDrain : public IQueuedWork {
    public:
        explicit WorkDrain(Group &group) : group_(group) {}
        void runQueuedWork() override { group_.drainWork(); }
        void dropQueuedWork() override { group_.dropWork(); }

    private:
        Group &group_;
    };
    // One pass over the records queued when it starts; the rest wait behind
    // the tasks queued since.
    void drainWork();
    // The drain will not run: releases every queued record and the reference.
    void dropWork();
    void runWorkRecord(const GroupWorkRecord &record);
    // Releases the record's buffer (and its backlog slot for a datagram).
    void releaseWorkRecord(const GroupWorkRecord &record);
    GroupWorkQueue workQueue_;
    WorkDrain workDrain_{*this};
    // The expiry check on the group's queue: one at a time, so that a timer
    // tick costs no allocation; while queued it holds a group reference.
    class ExpiryCheck : public IQueuedWork {
    public:
        explicit ExpiryCheck(Group &group) : group_(group) {}
        void runQueuedWork() override { group_.runExpiryCheck(true); }
        void dropQueuedWork() override { group_.runExpiryCheck(false); }

    private:
        Group &group_;
    };
    // Timer thread: queues the check unless one is queued already.
    void queueExpiryCheck();
    // Clears the mark, checks when run, and drops the check's reference.
    void runExpiryCheck(bool run);
    std::atomic<bool> expiryCheckQueued_{false};
    ExpiryCheck expiryCheck_{*this};
    std::atomic<uint64_t> refusedRxTasks_{0};
    // The receive mute and volume live in configuration_.audio.
    uint16_t rxTag_ = 0;
    // The expiry timer (TimerManager id, 0 = none); holds a group reference.
    uint64_t expiryTimerId_ = 0;
    // The receive jitter impairment's delay line, made at its first delay.
    std::mutex rxDelayLineMutex_;
    std::shared_ptr<RxDelayLine> rxDelayLine_;
    std::atomic<bool> rxDelayLineMade_{false};
    // RTCP senders by SSRC.
    std::map<uint32_t, RtcpCnameEntry> rtcpCnames_;
    // Payload ids handed to the host (registerRtpHandler).
    std::set<uint16_t> rtpHandlerPayloadIds_;
    // Inbound processors by SSRC, owned; engineMainQ only.
    std::map<uint32_t, std::unique_ptr<InboundRtpProcessor>> inboundProcessors_;
    std::map<uint32_t, std::unique_ptr<InboundRtpProcessor>> zombieProcessors_;
    InboundRtpProcessor *lastUsedProcessor_ = nullptr;
    uint64_t lastInboundStatsLogMs_ = 0;
    uint64_t rxActivityMs_ = 0;
    uint8_t rxPriority_ = 0;
    bool rxActive_ = false;
    uint32_t stickyTxId_ = 0;
    uint64_t stickyTxIdMs_ = 0;
    // Receive rule tables (std::atomic_load/atomic_store) and the copies of
    // the settings audio threads read.
    std::shared_ptr<const RxAudioRules> rxAudioRules_;
    std::atomic<bool> rxOutputMuted_{false};
    std::atomic<bool> rxTransmitting_{false};
    std::atomic<bool> rxFdx_{false};
    std::atomic<int> rxLeftPercent_{100};
    std::atomic<int> rxRightPercent_{100};
    std::atomic<int> rxGainPercent_{0};
    // The receive half of processInboundPacket.
    InboundPacketResult processAudioPacket(uint64_t contextTag, ReferencedBuffer *buffer, const uint8_t *&bytes,
                                           size_t &length, uint64_t now, uint64_t arrivalMs, bool &forward);
    void setUpNewInboundProcessor(InboundRtpProcessor *processor, uint64_t contextTag);
    void updateReceiveState(InboundRtpProcessor *processor, const InboundRtpProcessor::PacketChanges &changes,
                            bool isNew, bool hadEnded, uint32_t ssrc, uint16_t sequence, uint64_t now);
    void processRtcp(const uint8_t *bytes, size_t length, uint64_t now);
    bool dispatchToRtpHandler(const uint8_t *bytes, size_t length);
    bool processAsBlob(const uint8_t *bytes, size_t length);
    void processRfc4733(const uint8_t *bytes, size_t length);
    void forwardToBridgePeers(const uint8_t *bytes, size_t length);
    // The priority of the group's own transmission; the transmit path owns it.
    uint8_t ownTxPriority() const;
    // Timer thread: posts the expiry check of the group armed under timerId,
    // if it is still armed; context is unused.
    static void onExpiryTimer(uint64_t timerId, void *context);
    // Cancels the expiry timer and drops the reference it held; may be the
    // last reference, so the caller must not touch the group afterwards
    // unless it holds one of its own.
    void disarmExpiryTimer();
    // Deletes the zombies retired first while there are more than the
    // active processor limit.
    void removeOldestZombiesBeyondLimit();

    // ---- presence ----
    ConfigurationObjects::PresenceDescriptor presenceDescriptor_;
    // By node id.
    std::map<std::string, KnownPresenceNode> knownPresenceNodes_;

    // ---- timeline (group_timeline.cc) ----
    // The group's timeline while its configuration enables one and the
    // engine provides it, and the transmission being recorded (a reference
    // each, or null).
    Timeline *timeline_ = nullptr;
    TimelineEvent *txTimelineEvent_ = nullptr;
    void acquireTimeline();
    void releaseTimeline();
    // The audio format and room of a new talk event of this group.
    void prepareTalkEvent(TimelineEvent *event);
    // Transmit steps: open the event, copy the transmission's fields into
    // it, announce it once the input is subscribed, drop it when the begin
    // fails, end it at the end of the transmission.
    void beginTxTimelineEvent();
    void fillTxTimelineEvent();
    void announceTxTimelineEvent();
    void dropTxTimelineEvent();
    void endTxTimelineEvent();

    // ---- reports ----
    ConfigurationObjects::GroupHealthReport healthReport_;
    // The connections' stale-datagram counts already folded into it.
    uint64_t transportStaleSeen_ = 0;
    // Group clock ms when the engine last shed a received datagram of this
    // group unprocessed (engineMainQ), and when a reader of its connections
    // last did (written on the reader's thread); 0 never.
    std::atomic<uint64_t> receiveShedMs_{0};
    std::atomic<uint64_t> transportShedMs_{0};
    // What the socket readers may shed (publishReaderShedRule): whether the
    // group's datagrams can be told apart unread, and the payload types
    // that are never audio (a set bit: kept).
    std::atomic<bool> readerMayShed_{false};
    std::array<std::atomic<uint64_t>, 2> keptPayloadTypes_{};
    // Monotonic ms of the last unsolicited health report; 0 = none yet.
    uint64_t lastHealthReportMs_ = 0;
    std::string lastTalkersText_;
    // Shared by the group's per-packet warnings and its processors' lines.
    RepeatedLineThrottle repeatedLines_;
    // Fed from audio threads, switched and read on engineMainQ; each guards
    // itself.
    PcmPowerTracker pcmPowerIn_;
    PcmPowerTracker pcmPowerOut_;

    // ---- capture ----
    // Guards the two writer pointers: records come from transport threads
    // while engineMainQ opens and closes the files.
    mutable std::mutex captureMutex_;
    std::unique_ptr<PCapper> rxCapture_;
    std::unique_ptr<PCapper> txCapture_;
    // Set while the writer above is open, read before the lock.
    std::atomic<bool> rxCaptureOn_{false};
    std::atomic<bool> txCaptureOn_{false};
};
