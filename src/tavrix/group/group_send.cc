// Group send core and the application sends (blobs, RTP, raw payloads,
// presence announcements).
//
// Everything here runs on "engineMainQ": the core-timer ticks of the
// transmit path are tasks there too, so the counters, the last send time and
// the cipher scratch need no lock. The transmit jitter impairment never
// sleeps on that queue: a delayed packet goes back to it as a task of its
// own, holding a group reference, and later packets may overtake it.

#include <cinttypes>
#include <cstring>
#include <memory>

#include <nlohmann/json.hpp>

#include "config/blob_info.h"
#include "config/engine_policy.h"
#include "config/identity.h"
#include "config/json_text_reader.h"
#include "config/rtp_header.h"
#include "foundation/task_executor.h"
#include "foundation/timer_manager.h"
#include "foundation/utils_env.h"
#include "foundation/utils_time.h"
#include "foundation/utils_uuid.h"
#include "net/i_datagram_socket_connection.h"
#include "net/impairment_table.h"
#include "shared/crypto_random.h"
#include "tavrix/codecs/rtp_packet.h"
#include "tavrix/group/group.h"
#include "tavrix/group/group_log.h"
#include "tavrix/group/i_group_engine.h"
#include "relay/leaf.h"
#include "media/blob_packet.h"
#include "media/i_pooled_object.h"
#include "media/i_pooled_packet.h"
#include "media/pool_shortage_log.h"
#include "media/referenced_buffer.h"
#include "media/rtp_header_extension.h"

namespace {

// A plain character array without a terminating zero, so sizeof gives the five bytes that go on
// the wire.
constexpr uint8_t kRangerBytes[] = {'2', '7', '5', 'R', 'R'};

// The caller's byte array, freed on every path when the group owns it.
class OwnedBytes {
public:
    // An owned array must come from new[], since the destructor uses delete[]. The send methods
    // create this object before their first return, which is what lets them leave early without
    // freeing anything by hand. Copying is disabled because two owners would free the array twice.
    OwnedBytes(uint8_t *bytes, bool owned) : bytes_(bytes), owned_(owned) {}
    OwnedBytes(const OwnedBytes &) = delete;
    OwnedBytes &operator=(const OwnedBytes &) = delete;
    ~OwnedBytes() {
        if (owned_) delete[] bytes_;
    }

private:
    uint8_t *bytes_;
    bool owned_;
};

// A packet waiting out its jitter delay; released unsent when the task is
// dropped without running (engine stop).
struct DelayedPacket {
    IPooledPacket *packet = nullptr;
    ~DelayedPacket() { IPooledPacket::release(packet); }
    // Hands the packet over once and clears the pointer, so the destructor does not release a
    // packet that deliverPacket has already consumed.
    IPooledPacket *take() {
        IPooledPacket *taken = packet;
        packet = nullptr;
        return taken;
    }
};

// Once per packet while a relay link has no token for the group's stream:
// one line a window. Out of line, so the send core carries none of it.
[[gnu::cold, gnu::noinline]] void warnNoStreamToken() {
    GroupLog::warningRepeated("cannot send media, stream token = 0");
}

// Reads an unsigned JSON number of at most `max`; false for any other value.
template <class T> bool readUnsigned(const nlohmann::json &object, const char *key, T &out, uint64_t max) {
    auto it = object.find(key);
    // A missing key counts as success and leaves out untouched, so the field keeps its default.
    if (it == object.end()) return true;
    if (!it->is_number_integer()) return false;
    // The unsigned form is tested first because is_number_integer() is true for both forms, and a
    // value above INT64_MAX would not survive being read as int64_t. With a limit of UINT16_MAX,
    // 65535 is accepted and 65536 refused before the narrowing cast could turn it into 0.
    if (it->is_number_unsigned()) {
        const uint64_t value = it->get<uint64_t>();
        if (value > max) return false;
        out = static_cast<T>(value);
        return true;
    }
    const int64_t value = it->get<int64_t>();
    if (value < 0 || static_cast<uint64_t>(value) > max) return false;
    out = static_cast<T>(value);
    return true;
}

} // namespace

// ---- shared helpers ----

bool Group::isValidRtpDatagram(const uint8_t *bytes, size_t length) {
    // Twelve bytes is the fixed RTP header. Each later step reads further into the datagram only
    // after the length is known to reach that far.
    if (bytes == nullptr || length < 12) return false;
    // The top two bits hold the RTP version, which must be 2.
    if ((bytes[0] & 0xC0) != 0x80) return false;
    // The low four bits count the contributing sources, four bytes each: a first byte of 0x82
    // gives 12 + 4 * 2 = 20 bytes of header.
    const size_t headerLength = 12 + 4 * static_cast<size_t>(bytes[0] & 0x0F);
    if (headerLength > length) return false;
    // The extension bit announces a four-byte extension header whose last two bytes give the
    // length of the data in 32-bit words, high byte first. With a first byte of 0x90 and a word
    // count of 2, the datagram needs at least 12 + 4 + 8 = 24 bytes.
    if ((bytes[0] & 0x10) != 0) {
        if (headerLength + 4 > length) return false;
        const size_t words = (static_cast<size_t>(bytes[headerLength + 2]) << 8) | bytes[headerLength + 3];
        if (headerLength + 4 + 4 * words > length) return false;
    }
    return true;
}

bool Group::deserializeRtpHeader(const std::string &json, ConfigurationObjects::RtpHeader &header) {
    if (json.empty()) return false;
    nlohmann::json parsed;
    if (!ConfigurationObjects::parseJsonText(json.data(), json.size(), parsed) || !parsed.is_object()) return false;
    // Fields are read into a local copy and handed over at the end, so a failure halfway leaves
    // the caller's header as it was.
    ConfigurationObjects::RtpHeader read;
    auto pt = parsed.find("pt");
    if (pt != parsed.end()) {
        if (!pt->is_number_integer()) return false;
        const int64_t value = pt->get<int64_t>();
        // This check protects the cast to int32_t and no more. The narrower RTP range of 0 to 127
        // is checked in sendRtp, which reports it as a different kind of failure.
        if (value < INT32_MIN || value > INT32_MAX) return false;
        read.pt = static_cast<int32_t>(value);
    }
    auto marker = parsed.find("marker");
    if (marker != parsed.end()) {
        if (!marker->is_boolean()) return false;
        read.marker = marker->get<bool>();
    }
    if (!readUnsigned(parsed, "seq", read.seq, UINT16_MAX) || !readUnsigned(parsed, "ssrc", read.ssrc, UINT32_MAX) ||
        !readUnsigned(parsed, "ts", read.ts, UINT32_MAX)) {
        return false;
    }
    header = read;
    return true;
}

// Wraps the caller's JSON for the send events and tells three cases apart: empty input gives
// {"params":null}, valid input is embedded as parsed, and unreadable input gives {"params":{}}
// with a warning. The result is valid JSON in each case, so a bad text does not stop the send.
std::string Group::buildEventParamsJson(const std::string &json) {
    nlohmann::json event = nlohmann::json::object();
    if (json.empty()) {
        event["params"] = nullptr;
    } else {
        nlohmann::json params;
        if (ConfigurationObjects::parseJsonText(json.data(), json.size(), params)) {
            event["params"] = std::move(params);
        } else {
            GroupLog::warning("Failed to parse pszJsonParams as JSON: %s",
                              ConfigurationObjects::jsonTextError(json.data(), json.size()).c_str());
            event["params"] = nlohmann::json::object();
        }
    }
    // The replace handler matters because dump() throws on invalid UTF-8 by default; here such
    // bytes become replacement characters.
    return event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Encrypts the packet in place, or leaves it as it is and reports success when the group has no
// encryptor. On failure the packet still belongs to the caller, who must release it. The error is
// counted here, so callers must not count it again.
bool Group::encryptOutboundPacket(IPooledPacket *packet) {
    Crypto::Transformer *cipher = encryptor_.get();
    if (cipher == nullptr) return true;
    if (packet->transform(cipher, txCipherScratch_)) return true;
    GroupLog::error("encryption failure");
    noteTxEncryptionFailure();
    return false;
}

// ---- the send core ----

bool Group::buildOutboundRtp(IPooledPacket *packet, bool marker, uint32_t ssrc, uint16_t sequence,
                             uint32_t timestamp, const uint8_t *extension, size_t extensionLength,
                             const uint8_t *payload, size_t payloadLength) {
    // The cast requires a packet allocated as kRtp. The skeleton comes first because it lays out
    // the room for the extension and the payload; the header is then written with the same
    // extension length.
    auto *rtp = static_cast<RtpPacket *>(packet);
    return rtp->buildSkeleton(extensionLength, payload, payloadLength) &&
           rtp->buildHeader(static_cast<uint8_t>(txCaptureInfo_.rtpPayloadType & 0x7f), marker, ssrc, sequence,
                            timestamp, extension, extensionLength, kGroupHeaderExtensionProfile);
}

// Takes over the packet, which must already be encrypted, and applies the configured loss and
// jitter before deliverPacket. Callers must not touch the packet afterwards. True means that it
// was accepted, not that it was transmitted: a packet dropped by the loss impairment also returns
// true.
bool Group::sendPacket(IPooledPacket *packet, bool mayUseUdp, bool maySendRangers) {
    if (packet == nullptr) return false;
    const char *key = impairmentKey_.c_str();

    const int32_t lossPercent = impairmentLossPercent(configuration_.txImpairment.lossPercentage, kImpairmentTx, key);
    // The roll lies between 1 and 100, so 25 percent drops rolls 1 to 25 and 100 percent drops
    // everything. A dropped packet skips deliverPacket, so it changes neither the traffic counters
    // nor the last send time.
    if (lossPercent > 0 && static_cast<int32_t>(Crypto::random32() % 100) + 1 <= lossPercent) {
        GroupLog::warning("enforced tx loss impairment - dropping packet");
        IPooledPacket::release(packet);
        return true;
    }

    const int32_t jitterMs = impairmentJitterMs(configuration_.txImpairment.jitterMs, kImpairmentTx, key);
    if (jitterMs > 0 && taskQueue_ != nullptr) {
        // The delay ranges from 0 to jitterMs - 1, so a jitter of 50 gives 0 to 49 ms. A delay of
        // 0 falls through to immediate delivery.
        const uint32_t delayMs = Crypto::random32() % static_cast<uint32_t>(jitterMs);
        if (delayMs != 0) {
            GroupLog::warning("enforced tx jitter impairment - delay for %ums", delayMs);
            // The packet is held through a shared pointer, so copies of the task refer to one
            // packet and it is released once.
            auto delayed = std::make_shared<DelayedPacket>();
            delayed->packet = packet;
            TaskReference reference(this);
            // The task calls deliverPacket rather than sendPacket, so a delayed packet is not put
            // through the loss and jitter rolls a second time. The captured reference keeps the
            // group alive until the task has run or been dropped.
            taskQueue_->submitDelayed("sendDelayedPacket", delayMs,
                                      [this, reference, delayed, mayUseUdp, maySendRangers]() {
                                          deliverPacket(delayed->take(), mayUseUdp, maySendRangers);
                                      });
            return true;
        }
    }

    deliverPacket(packet, mayUseUdp, maySendRangers);
    return true;
}

// The last step for a packet: sends the ranger burst if the group was idle, then passes the packet
// to the group's own connection or to its relay streams, and counts the outcome. The packet is
// consumed on each path.
void Group::deliverPacket(IPooledPacket *packet, bool mayUseUdp, bool maySendRangers) {
    if (packet == nullptr) return;
    const int32_t hangSecs = configuration_.rangerPackets.hangTimerSecs;
    // With a hang timer of 5, a packet sent 5000 ms or more after the previous one is preceded by
    // rangers. Both the count and the timer must be positive, so setting either to 0 turns rangers
    // off.
    if (maySendRangers && configuration_.rangerPackets.count > 0 && hangSecs > 0 &&
        nowMs() - lastTxPacketMs_ >= static_cast<uint64_t>(hangSecs) * 1000) {
        sendRangerPackets(mayUseUdp);
    }

    // The length is saved now because the packet is given away below, while the counters still
    // need it afterwards.
    const size_t length = static_cast<size_t>(packet->length());
    // Traced like received packets, under the same switch.
    static const bool traceTraffic = Utils::getEnvBool("TAVRIX_LOG_ALL_TRAFFIC", false);
    if (traceTraffic) tracePacket("TX", packet->data(), length);
    captureTx(packet->data(), length);

    // Counted as sent once a transport took it, as an error when none did.
    // A relay link drops what it is given for a stream the relay has not
    // registered (refused, not yet answered, lost), so such a stream takes
    // nothing, though it still gets its copy: the registration may be
    // answered before the link's queue comes to it.
    bool taken = false;
    if (txConnection_ != nullptr) {
        // The connection takes the packet over whatever it returns; releasing it here as well
        // would give it back twice.
        taken = txConnection_->enqueue(packet);
    } else if (!relayStreams_.empty() && engine_ != nullptr) {
        // The bytes move into one reference-counted buffer shared by the streams, so the pooled
        // packet can go back at once, even when no buffer was available.
        ReferencedBuffer *buffer = engine_->allocateInboundPacketBuffer(packet->data(), length);
        IPooledPacket::release(packet);
        if (buffer == nullptr) {
            logPoolShortage(kLogWarning, GroupLog::kTag, PoolCap::kBuffers,
                            "{%p} cannot allocate buffer for relayed media - not sent", static_cast<void *>(this));
        } else {
            for (RelayStreamEntry &entry : relayStreams_) {
                if (entry.streamToken == 0) {
                    warnNoStreamToken();
                    continue;
                }
                entry.link->sendStreamBlob(entry.streamToken, buffer, mayUseUdp);
                // One registered stream is enough. The packet is counted once however many streams
                // carry it, so two registered streams still add a single packet and its length.
                taken = taken || entry.registered;
            }
            // Gives up this method's own reference after the last stream has been served.
            buffer->release();
        }
    } else {
        IPooledPacket::release(packet);
    }
    if (taken) {
        countTxPacket(length);
    } else {
        countTxError();
    }

    // Set after failed attempts too, so the ranger timer measures the time since the last attempt,
    // not since the last success. It is also set after the rangers, which go through this method
    // themselves.
    lastTxPacketMs_ = nowMs();
}

// Sends the configured number of small packets ahead of the one that ended the idle period. They
// pass through sendPacket, so impairments and counters apply to them as to other traffic.
void Group::sendRangerPackets(bool mayUseUdp) {
    const int32_t count = configuration_.rangerPackets.count;
    GroupLog::info("sending %d ranger packets", count);
    for (int32_t i = 0; i < count; ++i) {
        IPooledPacket *ranger = engine_ != nullptr ? engine_->allocatePacket(IPooledPacket::kBlob) : nullptr;
        if (ranger == nullptr) {
            logPoolShortage(kLogFatal, GroupLog::kTag, PoolCap::kBlobPackets, "cannot allocate ranger blob packet");
            // An empty pool ends the burst early, but deliverPacket still sends the packet that
            // started it.
            return;
        }
        ranger->setBytes(kRangerBytes, sizeof(kRangerBytes));
        // The false is essential: the last send time is not updated yet, so a ranger allowed to
        // send rangers would start another burst and recurse without end.
        sendPacket(ranger, mayUseUdp, false);
    }
}

// ---- application sends ----

bool Group::sendBlob(uint8_t *bytes, size_t size, const std::string &blobInfoJson, bool releaseBytes,
                     bool suppressEvents) {
    OwnedBytes owned(bytes, releaseBytes);
    // A null array is sent as an empty payload, whatever size the caller gave.
    if (bytes == nullptr) size = 0;
    const int32_t groupType = type();
    const bool events = !suppressEvents && !configuration_.disablePacketEvents;
    const std::string eventText = buildEventParamsJson(blobInfoJson);
    auto failed = [&]() {
        if (events && engine_ != nullptr) engine_->onGroupBlobSendFailed(id_.c_str(), eventText.c_str());
        return true;
    };
    if (groupType != kAudio && groupType != kPresence) {
        GroupLog::error("failed to send blob  - not an audio or presence group");
        // Written out instead of calling failed(), which returns true, whereas the wrong group
        // type must return false.
        if (events && engine_ != nullptr) engine_->onGroupBlobSendFailed(id_.c_str(), eventText.c_str());
        return false;
    }

    ConfigurationObjects::BlobInfo info;
    // Unreadable blob info is not an error. It is cleared, so no half-read fields are used and the
    // blob goes out with defaults.
    if (!info.deserialize(blobInfoJson.c_str())) info.clear();

    uint8_t sourceNodeId[kHdrExtNodeIdSize] = {};
    uint8_t targetNodeId[kHdrExtNodeIdSize] = {};
    if (engine_ != nullptr) Utils::parseUuid(engine_->nodeId().c_str(), sourceNodeId);
    // A target that is not a UUID goes out as zeros; the memset wipes whatever the failed parse
    // may have written.
    if (!info.target.empty() && !Utils::parseUuid(info.target.c_str(), targetNodeId)) {
        std::memset(targetNodeId, 0, sizeof(targetNodeId));
    }
    uint8_t header[kBlobHdrExtDataSize];
    buildBlobHeaderExtension(static_cast<uint8_t>(info.payloadType), sourceNodeId, targetNodeId, header);

    // A timeout above zero makes the blob a transaction, which needs both a target and a
    // transaction id. This is checked before a packet is allocated, so these exits have nothing to
    // release.
    if (info.txnTimeoutSecs > 0) {
        if (info.target.empty()) {
            GroupLog::error("failed to send blob - transaction in effect but no target");
            return failed();
        }
        if (info.txnId.empty()) {
            GroupLog::error("failed to send blob - transaction in effect but no transaction ID");
            return failed();
        }
    }

    IPooledPacket *packet = nullptr;
    if (groupType == kPresence) {
        packet = engine_ != nullptr ? engine_->allocatePacket(IPooledPacket::kBlob) : nullptr;
        if (packet == nullptr) {
            logPoolShortage(kLogFatal, GroupLog::kTag, PoolCap::kBlobPackets, "cannot allocate outbound blob packet");
            return failed();
        }
        SmartBuffer<unsigned char> &storage = static_cast<BlobPacket *>(packet)->bytes();
        // Receivers find the extension first and the payload right behind it. An empty payload
        // skips append, so bytes may be null here.
        if (!storage.assign(header, sizeof(header)) || (size > 0 && !storage.append(bytes, size))) {
            GroupLog::fatal("cannot allocate outbound blob packet");
            IPooledPacket::release(packet);
            return failed();
        }
    } else {
        const ConfigurationObjects::RtpHeader &rtp = info.rtpHeader;
        // The payload type field of RTP is seven bits wide; a larger value would be cut by the
        // cast or spill into the marker bit.
        if (rtp.pt < 0 || rtp.pt > 127) {
            GroupLog::error("invalid payload type");
            return failed();
        }
        packet = engine_ != nullptr ? engine_->allocatePacket(IPooledPacket::kRtp) : nullptr;
        if (packet == nullptr) {
            logPoolShortage(kLogFatal, GroupLog::kTag, PoolCap::kRtpPackets, "cannot allocate outbound rtp packet");
            return failed();
        }
        RtpPacket *rtpPacket = static_cast<RtpPacket *>(packet);
        if (!rtpPacket->buildSkeleton(sizeof(header), bytes, size)) {
            GroupLog::error("blob buildSkeleton failure");
            IPooledPacket::release(packet);
            return failed();
        }
        if (!rtpPacket->buildHeader(static_cast<uint8_t>(rtp.pt), rtp.marker, rtp.ssrc, rtp.seq, rtp.ts, header,
                                    sizeof(header), kBlobHeaderExtensionProfile)) {
            GroupLog::error("blob buildHeader failure");
            IPooledPacket::release(packet);
            return failed();
        }
    }

    // Encryption comes last, once header and payload are in place. From allocation up to
    // sendPacket, this method has to release the packet itself on failure.
    if (!encryptOutboundPacket(packet)) {
        IPooledPacket::release(packet);
        return failed();
    }
    // The event means that the blob was built and encrypted, not that a transport took it. What
    // happens after this point shows in the traffic counters.
    if (events && engine_ != nullptr) engine_->onGroupBlobSent(id_.c_str(), eventText.c_str());
    // UDP is allowed for audio blobs and not for presence blobs, while both may trigger rangers.
    sendPacket(packet, groupType == kAudio, true);
    return true;
}

// Sends a payload under an RTP header described by the caller's JSON. The result tells two kinds
// of failure apart: false for the wrong group type or an unreadable header, true for the later
// ones, such as a bad payload type, an empty pool or failed encryption. All of them raise the
// failure event.
bool Group::sendRtp(uint8_t *bytes, size_t size, const std::string &rtpHeaderJson, bool releaseBytes) {
    OwnedBytes owned(bytes, releaseBytes);
    if (bytes == nullptr) size = 0;
    const bool events = !configuration_.disablePacketEvents;
    const std::string eventText = buildEventParamsJson(rtpHeaderJson);
    auto failed = [&](bool result) {
        if (events && engine_ != nullptr) engine_->onGroupRtpSendFailed(id_.c_str(), eventText.c_str());
        return result;
    };
    if (type() != kAudio) {
        GroupLog::error("failed to send rtp - not an audio group");
        return failed(false);
    }
    ConfigurationObjects::RtpHeader header;
    if (!deserializeRtpHeader(rtpHeaderJson, header)) {
        GroupLog::error("failed to send rtp - cannot deserialize json");
        return failed(false);
    }
    if (header.pt < 0 || header.pt > 127) {
        GroupLog::error("invalid payload type");
        return failed(true);
    }
    IPooledPacket *packet = engine_ != nullptr ? engine_->allocatePacket(IPooledPacket::kRtp) : nullptr;
    if (packet == nullptr) {
        logPoolShortage(kLogFatal, GroupLog::kTag, PoolCap::kRtpPackets, "cannot allocate outbound rtp packet");
        return failed(true);
    }
    RtpPacket *rtpPacket = static_cast<RtpPacket *>(packet);
    // No room is reserved for an extension, which matches the null extension and zero length given
    // to buildHeader.
    if (!rtpPacket->buildSkeleton(0, bytes, size)) {
        GroupLog::error("send rtp buildSkeleton failure");
        IPooledPacket::release(packet);
        return failed(true);
    }
    if (!rtpPacket->buildHeader(static_cast<uint8_t>(header.pt), header.marker, header.ssrc, header.seq, header.ts,
                                nullptr, 0, 0)) {
        GroupLog::error("send rtp buildHeader failure");
        IPooledPacket::release(packet);
        return failed(true);
    }
    if (!encryptOutboundPacket(packet)) {
        IPooledPacket::release(packet);
        return failed(true);
    }
    if (events && engine_ != nullptr) engine_->onGroupRtpSent(id_.c_str(), eventText.c_str());
    sendPacket(packet, true, true);
    return true;
}

// Sends the bytes as they are, without an added header. The force flag lets a group of another
// type use this path. As in sendRtp, false marks a refused call, and later failures return true
// with a failure event.
bool Group::sendRaw(uint8_t *bytes, size_t size, const std::string &json, bool releaseBytes, bool force) {
    OwnedBytes owned(bytes, releaseBytes);
    if (bytes == nullptr) size = 0;
    const bool events = !configuration_.disablePacketEvents;
    const std::string eventText = buildEventParamsJson(json);
    auto failed = [&]() {
        if (events && engine_ != nullptr) engine_->onGroupRawSendFailed(id_.c_str(), eventText.c_str());
    };
    if (type() != kRaw && !force) {
        GroupLog::error("failed to send raw  - not a raw group");
        failed();
        return false;
    }
    IPooledPacket *packet = engine_ != nullptr ? engine_->allocatePacket(IPooledPacket::kBlob) : nullptr;
    if (packet == nullptr) {
        logPoolShortage(kLogFatal, GroupLog::kTag, PoolCap::kBlobPackets, "cannot allocate outbound packet");
        failed();
        return true;
    }
    packet->setBytes(bytes, size);
    if (!encryptOutboundPacket(packet)) {
        IPooledPacket::release(packet);
        failed();
        return true;
    }
    if (events && engine_ != nullptr) engine_->onGroupRawSent(id_.c_str(), eventText.c_str());
    // Raw packets neither use UDP on relay links nor trigger rangers.
    sendPacket(packet, false, false);
    return true;
}

// Announces this node to the group and plans the next announcement. It does nothing while
// disconnected or when the group is configured to listen only.
void Group::sendPresence() {
    if (!isConnected() || configuration_.presence.listenOnly) return;
    const uint64_t now = nowMs();
    // The interval grows by one second for each full 50 known nodes, which limits the traffic of
    // large groups, and up to 999 ms of random time keeps nodes from announcing in step. An
    // interval of 30 with 120 known nodes gives 30000 + 2000 ms plus the random part. The plan is
    // set before the send, so a failed attempt waits for the next turn.
    presenceNextAnnounceMs_ = now + static_cast<uint64_t>(configuration_.presence.intervalSecs) * 1000 +
                              (knownPresenceNodes_.size() / 50) * 1000 + (Crypto::random16() % 1000);
    presenceLastSentMs_ = now;

    // The descriptor carries UTC seconds for other nodes, while the local schedule runs on
    // nowMs(). Only the difference between the two local times is carried over below.
    const uint32_t wallSecs = static_cast<uint32_t>(Utils::utcNowMs() / 1000);
    presenceDescriptor_.ts = wallSecs;
    if (leaving_) {
        // Zero takes the place of a promised time when the group is being left.
        presenceDescriptor_.nextUpdate = 0;
    } else {
        const uint64_t untilDue = presenceNextAnnounceMs_ - now;
        // The promised time is later than the planned one, so a late or lost announcement has some
        // slack. With 30000 ms to go, d is 30000 + 15500 + 1000 = 46500; another twentieth gives
        // 48825, so nextUpdate lies 48 seconds ahead.
        const uint64_t d = untilDue + (untilDue + 1000) / 2 + 1000;
        presenceDescriptor_.nextUpdate = wallSecs + static_cast<uint32_t>((d + d / 20) / 1000);
    }
    presenceDescriptor_.announceOnReceive = presenceAnnounceOnReceive_;
    // The request holds for one announcement. It is cleared once copied, so the next descriptor
    // does not repeat it.
    presenceAnnounceOnReceive_ = false;

    const std::string text = presenceDescriptor_.serialize();
    IPooledPacket *packet = engine_ != nullptr ? engine_->allocatePacket(IPooledPacket::kBlob) : nullptr;
    if (packet == nullptr) {
        logPoolShortage(kLogFatal, GroupLog::kTag, PoolCap::kBlobPackets, "cannot allocate outbound presence packet");
        return;
    }
    // The terminating zero travels too: receivers read the text in place.
    packet->setBytes(reinterpret_cast<const uint8_t *>(text.c_str()), text.size() + 1);
    if (!encryptOutboundPacket(packet)) {
        IPooledPacket::release(packet);
        return;
    }
    GroupLog::debug("sending presence descriptor on '%s' of %zu bytes", logId_.c_str(), text.size() + 1);
    sendPacket(packet, false, false);
    // Reached only after the packet was handed to sendPacket; an empty pool or failed encryption
    // returns before it.
    reportOwnPresence();
}
