// Group transmit path: beginning and ending transmissions and the audio
// capture callbacks of the group's audio input. Everything here runs on
// "engineMainQ" (the capture chain's "notifyTargets" task included).

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "config/advanced_tx_params.h"
#include "config/blob_info.h"
#include "config/engine_policy.h"
#include "config/group_tx_detail.h"
#include "config/identity.h"
#include "foundation/task_executor.h"
#include "foundation/timer_manager.h"
#include "foundation/utils_uuid.h"
#include "media/blob_packet.h"
#include "media/i_pooled_object.h"
#include "media/i_pooled_packet.h"
#include "media/pool_shortage_log.h"
#include "media/referenced_buffer.h"
#include "media/rtp_header_extension.h"
#include "tavrix/audio/audio_input.h"
#include "tavrix/audio/file_microphone.h"
#include "tavrix/codecs/rtp_packet.h"
#include "tavrix/group/group.h"
#include "tavrix/group/group_log.h"
#include "tavrix/group/i_group_engine.h"
#include "timelines/timeline_event.h"

namespace {

using TxDetail = ConfigurationObjects::GroupTxDetail;

// Caller flags the group sets itself: end, tidInvalidated, rxMuteSpc, start.
constexpr uint16_t kCallerFlagMask = 0xff8d;
// An idle gap longer than this starts a new RTP stream.
constexpr uint64_t kTxIdleResetMs = 29999;
// A group that is not fdx keeps the channel for others this long after their
// last audio.
constexpr uint64_t kNonFdxRxHangMs = 750;
// With rxMuteSpc the alias leaves room for a zero and the specializer.
constexpr size_t kAliasWithSpecializerMax = 13;
// The transmission-begin notification: version, length, SSRC, payload type,
// then the extension.
constexpr uint16_t kBeginNotificationVersion = 1;
// 2 bytes version, 2 length, 4 SSRC and 2 payload type make 10; the extension starts at this
// offset.
constexpr size_t kBeginNotificationHeaderSize = 10;
constexpr int32_t kBeginNotificationBlobType = 42;

// Writes byte by byte, so the result does not depend on the host's byte order: 0x1234 becomes
// 0x12, 0x34.
void writeBe16(uint8_t *out, uint16_t value) {
    out[0] = static_cast<uint8_t>(value >> 8);
    out[1] = static_cast<uint8_t>(value);
}

void writeBe32(uint8_t *out, uint32_t value) {
    writeBe16(out, static_cast<uint16_t>(value >> 16));
    writeBe16(out + 2, static_cast<uint16_t>(value));
}

} // namespace

// ---- begin ----

bool Group::beginTx(int32_t priority, uint32_t flags) {
    ConfigurationObjects::AdvancedTxParams params;
    params.flags = static_cast<uint16_t>(flags);
    params.priority = static_cast<uint8_t>(priority);
    params.alias = configuration_.alias;
    params.muted = engine_ != nullptr && engine_->policy().audio.muteTxOnTx;
    // Goes through the same JSON entry as an advanced begin, so both kinds share one set of
    // checks.
    return beginTxAdvanced(params.serialize(), false);
}

// The common exit for a refused begin: it logs, puts the status into the detail, tells the engine
// and returns false for the caller to pass on. It undoes nothing, so inputs, events and timers
// must be given back before the call.
bool Group::refuseTx(TxDetail &detail, int32_t status, bool errorLevel, const char *message) {
    if (errorLevel) {
        GroupLog::error("%s", message);
    } else {
        GroupLog::warning("%s", message);
    }
    detail.status = status;
    if (engine_ != nullptr) {
        const std::string text = detail.serialize();
        engine_->onGroupTxFailed(id_.c_str(), text.c_str());
    }
    return false;
}

int32_t Group::checkActiveTalkersAllowTx(uint8_t priority) {
    // Talkers still transmitting: one of them must be below us (or level on
    // an fdx group) for the channel to be ours.
    const bool fdx = configuration_.txAudio.fdx;
    bool anyActive = false;
    for (auto &entry : inboundProcessors_) {
        const InboundRtpProcessor::TalkerInformation talker = entry.second->talkerInformation();
        // A processor may still be listed after its talker has finished; such a talker does not
        // hold the channel.
        if (talker.transmissionEnded) continue;
        anyActive = true;
        const uint8_t theirs = talker.header.priority;
        // One talker we may override is enough, whatever the others have. With our priority 5 and
        // talkers at 7 and 3, the 3 lets us in. With ours at 3 and a single talker at 3, an fdx
        // group allows it and any other group refuses.
        if (theirs < priority || (fdx && theirs == priority)) return 0;
    }
    return anyActive ? TxDetail::kOthersActive : 0;
}

// Judges by the last noted receive activity, so it can still refuse after
// checkActiveTalkersAllowTx has found no live talker. On a refusal it sets the message and, where
// they apply, the remote priority or the remaining hang time; on 0 the message is left as it was.
int32_t Group::checkRxPriorityAllowsTx(uint8_t priority, TxDetail &detail, const char *&message) {
    if (rxActivityMs_ == 0 || priority > rxPriority_) return 0;
    if (configuration_.txAudio.fdx) {
        if (priority == rxPriority_) return 0;
        detail.remotePriority = rxPriority_;
        message = "failed to begin tx - tx priority is too low";
        return TxDetail::kPriorityTooLow;
    }
    const uint64_t now = nowMs();
    // With activity at 10000 ms the hang lasts through 10750. A begin of equal priority at 10250
    // is refused with 500 ms remaining, and one at 10751 passes. A higher priority has already
    // returned above and does not wait.
    if (now > rxActivityMs_ + kNonFdxRxHangMs) return 0;
    if (priority < rxPriority_) {
        detail.remotePriority = rxPriority_;
        message = "failed to begin tx - non-fdx and tx priority is too low for now";
        return TxDetail::kPriorityTooLow;
    }
    detail.nonFdxMsHangRemaining = static_cast<int32_t>(rxActivityMs_ + kNonFdxRxHangMs - now);
    message = "failed to begin tx - non-fdx and rx is in hang time";
    return TxDetail::kOthersActive;
}

// Can be called at any point of a begin or an end: without a uri input it does nothing, and it
// unsubscribes only when that input is the one in use. The comparisons with txInput_ must come
// before uriInput_ is cleared.
void Group::dropUriInput() {
    if (uriInput_ == nullptr) return;
    if (engine_ != nullptr) {
        if (txInput_ == uriInput_) engine_->unsubscribeFromAudioInput(uriInput_, this);
        engine_->releaseAudioInput(uriInput_);
    }
    if (txInput_ == uriInput_) txInput_ = nullptr;
    // The sink goes before our reference does, since the input may live on through another holder
    // and must not call back into this group.
    uriInput_->setEventSink(nullptr);
    uriInput_->release();
    uriInput_ = nullptr;
}

// A fresh begin passes its checks, sets up the input, header extension and RTP state, subscribes,
// starts the timer, and is then announced. A re-begin replaces the parameters, the header
// extension and the event's details of the running transmission and leaves its stream alone.
bool Group::beginTxAdvanced(const std::string &advancedTxParamsJson, bool reBegin) {
    if (engine_ != nullptr) {
        engine_->logApiArguments("bool __cdecl Group::beginTxAdvanced(const char *, bool)", "AdvancedTxParams",
                                 advancedTxParamsJson.c_str());
    }
    TxDetail detail;
    detail.id = id_;
    const ConfigurationObjects::TxAudio &txAudio = configuration_.txAudio;

    if (configuration_.type != ConfigurationObjects::Group::gtAudio) {
        return refuseTx(detail, TxDetail::kNotAnAudioGroup, false, "failed to begin tx - not an audio group");
    }
    if (reBegin && !transmitting_) {
        return refuseTx(detail, TxDetail::kReBeginWithoutTx, false, "failed to rebegin tx - not already transmitting");
    }
    // A second plain begin counts as success: the engine is told again of the start, with the
    // priority and txId of the running transmission, and the new parameters are not read.
    if (!reBegin && transmitting_) {
        GroupLog::warning("already transmitting");
        detail.status = TxDetail::kAlreadyTransmitting;
        detail.localPriority = txState_.params.priority;
        detail.txId = txState_.params.txId;
        if (engine_ != nullptr) {
            const std::string text = detail.serialize();
            engine_->onGroupTxStarted(id_.c_str(), text.c_str());
        }
        return true;
    }
    if (!transmitting_ && !bridgePeers_.empty() &&
        configuration_.bridgeTargetOutputDetail.mode !=
            ConfigurationObjects::GroupBridgeTargetOutputDetail::bomMultistream) {
        return refuseTx(detail, TxDetail::kBridgedNotMultistream, false,
                        "cannot transmit on a bridged group that is not in multistream mode");
    }

    ConfigurationObjects::AdvancedTxParams params;
    // Parsed into a local first, so unreadable JSON leaves the parameters in txState_ as they
    // were.
    if (!ConfigurationObjects::deserializeAdvancedTxParams(advancedTxParamsJson.c_str(), params)) {
        return refuseTx(detail, TxDetail::kInvalidParameters, false, "failed to begin tx - invalid json data");
    }
    TransmissionState &tx = txState_;
    tx.params = params;
    // Priority 0 stands for the configured default, and the checks below compare the replaced
    // value.
    if (tx.params.priority == 0) tx.params.priority = configuration_.defaultAudioPriority.tx;
    // At zero the next captured frame is due to carry the extension, so after a re-begin the new
    // fields go out at once instead of waiting out the old interval.
    tx.extensionCountdown = 0;
    tx.fieldFlags = 0;
    tx.headerExtensionLength = 0;
    // Clears the bits 0x0072. rxMuteSpc is set again below when the parameters ask for it, while
    // start and end are added by the begin notifications and the trailers to what they send.
    tx.params.flags &= kCallerFlagMask;

    if (tx.params.receiverRxMuteForAliasSpecializer) {
        if (tx.params.aliasSpecializer == 0) {
            return refuseTx(detail, TxDetail::kInvalidParameters, false,
                            "failed to begin tx - parameters require rx mute alias specializer but no specializer is "
                            "present");
        }
        if (tx.params.alias.empty()) {
            return refuseTx(detail, TxDetail::kInvalidParameters, false,
                            "failed to begin tx - parameters require rx mute alias specializer but no alias is "
                            "present");
        }
    }

    if (!tx.params.alias.empty()) {
        tx.fieldFlags |= kHdrExtFieldAlias;
        // Pads a short alias with spaces; a longer one is cut to the field, with no terminator
        // added.
        std::memset(tx.alias, ' ', sizeof(tx.alias));
        if (tx.params.receiverRxMuteForAliasSpecializer) {
            tx.params.flags |= kHdrExtFlagRxMuteSpc;
            // The alias "ALPHA" fills bytes 0 to 4, the zero lands on 5 and the specializer on 6
            // and 7, with spaces after. At the limit of 13 the zero is byte 13 and the specializer
            // bytes 14 and 15, which makes 16 in all.
            const size_t n = std::min(tx.params.alias.size(), kAliasWithSpecializerMax);
            std::memcpy(tx.alias, tx.params.alias.data(), n);
            tx.alias[n] = 0;
            writeBe16(tx.alias + n + 1, tx.params.aliasSpecializer);
        } else {
            std::memcpy(tx.alias, tx.params.alias.data(), std::min(tx.params.alias.size(), sizeof(tx.alias)));
        }
    }

    // A zero time means that no sticky id is held. With a hang of 10 seconds the id is forgotten
    // once more than 10000 ms have passed; a negative setting counts as 0. The widening comes
    // before the multiplication so that a large setting does not overflow.
    if (stickyTxIdMs_ != 0 &&
        nowMs() - stickyTxIdMs_ > static_cast<uint64_t>(std::max(0, configuration_.stickyTidHangSecs)) * 1000) {
        stickyTxId_ = 0;
        stickyTxIdMs_ = 0;
    }

    // Filled in ahead of the checks below, so their refusals also name the priority and txId that
    // were asked for.
    detail.localPriority = tx.params.priority;
    detail.txId = tx.params.txId;

    // A re-begin skips these checks and keeps its input, burst counters and timeline event, since
    // its transmission already holds the channel.
    if (!reBegin) {
        if (checkActiveTalkersAllowTx(tx.params.priority) != 0) {
            return refuseTx(detail, TxDetail::kOthersActive, false,
                            "failed to begin tx - others are or soon will be active");
        }

        if (!tx.params.audioUri.uri.empty()) {
            FileMicrophone *input = engine_ != nullptr ? engine_->createFileAudioInput(
                                                             tx.params.audioUri.uri.c_str(),
                                                             tx.params.audioUri.repeatCount)
                                                       : nullptr;
            if (input == nullptr) {
                return refuseTx(detail, TxDetail::kAudioSourceUnavailable, true,
                                "failed to begin tx - cannot subscribe to audio uri");
            }
            uriInput_ = input;
            // dropUriInput gives this reference back, so each refusal from here on has to call it,
            // directly or through undoBegin.
            uriInput_->addRef();
            uriInput_->setEventSink(this);
            // Judged here, without waiting and before anything starts: a file
            // that cannot be loaded (a FIFO, a device, a folder, a missing
            // file, one past the bound) fails the transmit with its reason
            // instead of starting it on a file its loader cannot use.
            if (!input->checkFile()) {
                dropUriInput();
                return refuseTx(detail, TxDetail::kAudioSourceUnavailable, true,
                                "failed to begin tx - cannot subscribe to audio uri");
            }
        } else if (microphone_ == nullptr) {
            return refuseTx(detail, TxDetail::kAudioSourceUnavailable, true,
                            "failed to begin tx - cannot subscribe to microphone");
        }

        if (!joined_ || !isConnected()) {
            dropUriInput();
            return refuseTx(detail, joined_ ? TxDetail::kNotConnected : TxDetail::kNotJoined, true,
                            "failed to begin tx - not joined/connected");
        }
        const char *message = nullptr;
        // Fills the detail with the remote priority or the hang time left, which is why the detail
        // is passed in and then sent with the refusal.
        const int32_t refusal = checkRxPriorityAllowsTx(tx.params.priority, detail, message);
        if (refusal != 0) {
            dropUriInput();
            return refuseTx(detail, refusal, false, message);
        }

        // onAudioCaptured spends the initial burst, one per frame, and sendTxTrailers the trailing
        // one at the end.
        tx.initialHeaderBurstLeft = txAudio.initialHeaderBurst;
        tx.trailingHeaderBurstLeft = txAudio.trailingHeaderBurst;
        beginTxTimelineEvent();
    }

    // The extension is built once per begin and copied into each packet that carries it. With
    // noHdrExt the length stays 0, which keeps it out of audio packets and trailers alike.
    if (!txAudio.noHdrExt) {
        if (tx.params.includeNodeId) {
            tx.fieldFlags |= kHdrExtFieldNodeId;
            if (engine_ == nullptr || !Utils::parseUuid(engine_->nodeId().c_str(), tx.nodeId)) {
                // An id that cannot be parsed goes out as zeros, so no bytes from an earlier
                // transmission remain; the field stays flagged as present.
                std::memset(tx.nodeId, 0, sizeof(tx.nodeId));
            }
        }
        if (tx.params.subchannelTag != 0) tx.fieldFlags |= kHdrExtFieldSubchannelTag;
        if (tx.params.txId != 0) tx.fieldFlags |= kHdrExtFieldTxId;
        std::memset(tx.headerExtension, 0, sizeof(tx.headerExtension));
        tx.headerExtensionLength =
            buildHeaderExtension(tx.params.flags, tx.params.priority, tx.fieldFlags, tx.alias, tx.nodeId,
                                 tx.params.subchannelTag, tx.params.txId, tx.headerExtension);
    }
    fillTxTimelineEvent();

    // A re-begin ends here: sequence, timestamp, mute state and start time run on, so the time
    // limit still counts from the first begin.
    if (reBegin) return true;

    const uint64_t now = nowMs();
    // txEndMs is 0 when there is no earlier end to measure from, and the test for it keeps that
    // case from looking like a huge gap.
    if (txAudio.resetRtpOnTx || (tx.txEndMs != 0 && now - tx.txEndMs > kTxIdleResetMs)) {
        GroupLog::debug("resetting rtp because of required reset on tx or after tx idle timeout");
        resetRtpState(txRtp_);
    } else if (txRtp_.resetNeeded) {
        resetRtpState(txRtp_);
    } else {
        const ConfigurationObjects::RtpProfile &profile = configuration_.rtpProfile;
        txRtp_.markerPending = true;
        // Continues the old stream but jumps past the profile's late range: with sequence 500 and
        // a range of 5 the next packet is 506. The cast wraps at 16 bits, so 65535 goes on to 5.
        int64_t sequence = static_cast<int64_t>(txRtp_.sequence) + profile.latePacketSequenceRange + 1;
        txRtp_.sequence = static_cast<uint16_t>(sequence < 1 ? 1 : sequence);
        int64_t timestamp = txRtp_.timestamp;
        if (tx.txEndMs != 0) {
            const uint64_t gapMs = now - tx.txEndMs;
            // Moves the timestamp on by the silent time, so the stream's clock matches the pause:
            // 2000 ms at 8 units per ms add 16000. Longer idle gaps have already been given a new
            // stream above.
            timestamp += static_cast<int64_t>(gapMs * txCaptureInfo_.rtpTsMultiplier);
            GroupLog::debug("%llums since last audio sample, rtpTs goes from %u to %u",
                            static_cast<unsigned long long>(gapMs), txRtp_.timestamp,
                            static_cast<uint32_t>(timestamp <= 0 ? 1 : timestamp));
        } else {
            timestamp -= static_cast<int64_t>(profile.latePacketTimestampRangeMs) * 8 + 1;
        }
        txRtp_.timestamp = static_cast<uint32_t>(timestamp <= 0 ? 1 : timestamp);
    }
    tx.txStartMs = now;
    // Zero while transmitting; endTx sets it again for the next begin to measure the gap.
    tx.txEndMs = 0;

    txMuted_ = tx.params.muted;
    if (engine_ != nullptr) {
        if (txMuted_) {
            engine_->onGroupTxMuted(id_.c_str(), nullptr);
        } else {
            engine_->onGroupTxUnmuted(id_.c_str(), nullptr);
        }
    }

    // What the begin made so far, undone for a refusal from here on.
    auto undoBegin = [&] {
        dropTxTimelineEvent();
        dropUriInput();
        tx.initialHeaderBurstLeft = 0;
        tx.trailingHeaderBurstLeft = 0;
        tx.txStartMs = 0;
    };
    // A file given by uri takes precedence over the microphone.
    AudioInput *input = uriInput_ != nullptr ? uriInput_ : microphone_;
    // Must come before startTxTimer: subscribing is what brings the smoothing period from the
    // encoder, and without a period no timer is registered.
    if (engine_ == nullptr || !engine_->subscribeToAudioInput(input, this)) {
        undoBegin();
        return refuseTx(detail, TxDetail::kAudioSourceUnavailable, true,
                        "failed to begin tx - cannot subscribe to microphone");
    }
    txInput_ = input;
    // Before the start is announced: without its timer a smoothed transmit
    // would queue packets that never leave.
    if (!startTxTimer()) {
        // startTxTimer counts a use even when it fails, and this gives it back. txInput_ is then
        // cleared before undoBegin, or dropUriInput would unsubscribe a uri input a second time.
        stopTxTimer();
        engine_->unsubscribeFromAudioInput(input, this);
        txInput_ = nullptr;
        undoBegin();
        return refuseTx(detail, TxDetail::kAudioSourceUnavailable, true,
                        "failed to begin tx - cannot start the transmit timer");
    }

    // Set after the last possible refusal. Until then onAudioCaptured ignores frames that the new
    // subscription may already deliver.
    transmitting_ = true;
    txAudioActive_ = true;
    publishRxAudioState();
    GroupLog::debug("beginning transmission with a header size of %zu bytes, seq=%u, ts=%u",
                    tx.headerExtensionLength, static_cast<unsigned>(txRtp_.sequence), txRtp_.timestamp);
    announceTxTimelineEvent();

    detail.status = TxDetail::kTxStarted;
    if (engine_ != nullptr) {
        const std::string text = detail.serialize();
        engine_->onGroupTxStarted(id_.c_str(), text.c_str());
    }

    // Any priority above 0 uses the priority translation connection if the group has one;
    // otherwise the main connection carries the audio.
    IDatagramSocketConnection *connection =
        tx.params.priority > 0 && priorityTranslationConnection_ != nullptr ? priorityTranslationConnection_
                                                                             : mainConnection_;
    if (connection != txConnection_) {
        txConnection_ = connection;
        // Another connection gets a stream of its own, replacing the sequence and timestamp worked
        // out above. This has to happen before the notifications, which carry the SSRC.
        resetRtpState(txRtp_);
    }

    if (!txAudio.noHdrExt) sendTxBeginNotifications();
    return true;
}

void Group::sendTxBeginNotifications() {
    const int32_t count = configuration_.txAudio.startTxNotifications;
    if (count <= 0) return;
    const TransmissionState &tx = txState_;
    const size_t n = tx.headerExtensionLength;
    uint8_t bytes[kBeginNotificationHeaderSize + kHdrExtMaxDataSize] = {};
    writeBe16(bytes, kBeginNotificationVersion);
    // The length counts what follows it: 4 bytes of SSRC, 2 of payload type and the extension. An
    // extension of 20 bytes gives 26.
    writeBe16(bytes + 2, static_cast<uint16_t>(n + 6));
    writeBe32(bytes + 4, txRtp_.ssrc);
    writeBe16(bytes + 8, txCaptureInfo_.rtpPayloadType);
    std::memcpy(bytes + kBeginNotificationHeaderSize, tx.headerExtension, n);
    // The extension begins with its flags, here bytes 10 and 11. The start flag is added to this
    // copy alone, so audio packets sent from the stored extension do not repeat it.
    if (n >= 2) {
        const uint16_t flags = static_cast<uint16_t>((bytes[10] << 8) | bytes[11]) | kHdrExtFlagStart;
        writeBe16(bytes + kBeginNotificationHeaderSize, flags);
    }

    ConfigurationObjects::BlobInfo info;
    info.payloadType = static_cast<ConfigurationObjects::BlobInfo::PayloadType>(kBeginNotificationBlobType);
    info.rtpHeader.pt = configuration_.blobRtpPayloadType;
    info.rtpHeader.marker = false;
    info.rtpHeader.seq = 0;
    info.rtpHeader.ssrc = 0;
    info.rtpHeader.ts = 0;
    const std::string infoJson = info.serialize();

    GroupLog::debug("{%p} %s sending %d TX begin notifications", static_cast<void *>(this), logId_.c_str(), count);
    const size_t size = kBeginNotificationHeaderSize + n;
    // Each repeat carries the same bytes.
    for (int32_t i = 0; i < count; ++i) {
        sendBlob(bytes, size, infoJson, false, true);
    }
}

// ---- end ----

void Group::sendTxTrailers() {
    TransmissionState &tx = txState_;
    // Also the way out when nothing was begun or the trailers have already gone, since the counter
    // is left at 0 below.
    if (tx.trailingHeaderBurstLeft <= 0) return;
    // Sets the end flag in the stored extension itself, as no more audio is to use it; the next
    // begin builds the extension afresh.
    if (tx.headerExtensionLength >= 2) {
        const uint16_t flags =
            static_cast<uint16_t>((tx.headerExtension[0] << 8) | tx.headerExtension[1]) | kHdrExtFlagEnd;
        writeBe16(tx.headerExtension, flags);
    }
    const size_t extensionLength = tx.headerExtensionLength;
    while (tx.trailingHeaderBurstLeft > 0) {
        --tx.trailingHeaderBurstLeft;
        IPooledPacket *packet = engine_ != nullptr ? engine_->allocatePacket(IPooledPacket::kRtp) : nullptr;
        if (packet == nullptr) {
            logPoolShortage(kLogFatal, GroupLog::kTag, PoolCap::kRtpPackets,
                            "cannot allocate outbound rtp packet for TX trailer");
            break;
        }
        // A trailer has no payload, so the sequence advances while the timestamp stands still: a
        // burst of 3 from sequence 506 sends 506, 507 and 508 with one timestamp.
        if (!buildOutboundRtp(packet, txRtp_.markerPending, txRtp_.ssrc, txRtp_.sequence, txRtp_.timestamp,
                              extensionLength != 0 ? tx.headerExtension : nullptr, extensionLength, nullptr, 0)) {
            // The packet is ours until it is enqueued, so a failed build or encryption has to
            // return it to the pool. The rest of the burst is then given up.
            IPooledPacket::release(packet);
            break;
        }
        if (!encryptOutboundPacket(packet)) {
            IPooledPacket::release(packet);
            break;
        }
        // Allowed to be smoothed, so that trailers line up behind audio still in the queue instead
        // of overtaking it.
        enqueueTxPacket(packet, true, true, false);
        txRtp_.markerPending = false;
        ++txRtp_.sequence;
    }
    tx.trailingHeaderBurstLeft = 0;
}

bool Group::endTx(int32_t status) {
    if (configuration_.type != ConfigurationObjects::Group::gtAudio) return false;
    const bool wasTransmitting = transmitting_;
    // Cleared before the input is let go, so a late frame arriving meanwhile is turned away by
    // both capture callbacks.
    transmitting_ = false;
    txMuted_ = false;
    txAudioActive_ = false;
    publishRxAudioState();

    // For a uri input this also unsubscribes and clears txInput_, so the block below acts on the
    // microphone.
    dropUriInput();
    if (txInput_ != nullptr) {
        if (engine_ != nullptr) engine_->unsubscribeFromAudioInput(txInput_, this);
        txInput_ = nullptr;
    }
    endTxTimelineEvent();

    // The order matters: trailers may join the smoothing queue, the flush then sends everything
    // left in order, and the timer that would have drained it is stopped afterwards.
    sendTxTrailers();
    const size_t flushed = flushTxSmoothingQueue();
    GroupLog::debug("{%p} %s flushed %d packets to the network", static_cast<void *>(this), logId_.c_str(),
                    static_cast<int>(flushed));

    TxDetail detail;
    detail.id = id_;
    detail.status = status;
    // Copied out before the parameters are cleared, since the end report still names them.
    detail.localPriority = txState_.params.priority;
    detail.txId = txState_.params.txId;
    txState_.params.clear();

    // An end without a transmission sends no end report and leaves the timer's user count alone,
    // which bridge transmitters may share.
    if (wasTransmitting) {
        stopTxTimer();
        if (engine_ != nullptr) {
            const std::string text = detail.serialize();
            engine_->onGroupTxEnded(id_.c_str(), text.c_str());
        }
    }
    txState_.txStartMs = 0;
    txState_.txEndMs = nowMs();
    return true;
}

// ---- capture callbacks ----

bool Group::onAudioCapturePreEncode(const int16_t *samples, uint32_t count, int32_t) {
    // True is returned only for a frame that has been metered and added to the timeline event;
    // muted or finished audio is neither.
    if (txMuted_ || !transmitting_ || !txAudioActive_) return false;

    const int32_t engineLimit = engine_ != nullptr ? engine_->maxTxSecsLimit() : 0;
    // A positive engine limit overrides the group's own, even when it is the longer one. If
    // neither is above 0 there is no limit; with 30 seconds, the first frame at 30000 ms or later
    // ends the transmission.
    const int32_t limitSecs = engineLimit > 0 ? engineLimit : configuration_.txAudio.maxTxSecs;
    if (limitSecs > 0 && nowMs() - txState_.txStartMs >= static_cast<uint64_t>(limitSecs) * 1000) {
        GroupLog::warning("onAudioCapturePreEncode: maximum allowed transmit time reached");
        // Stops further frames at the top of this method, so the limit is reported once even if
        // the end takes effect later.
        txAudioActive_ = false;
        if (engine_ != nullptr) {
            engine_->onGroupMaxTxTimeExceeded(id_.c_str(), nullptr);
            engine_->endGroupTx(id_.c_str());
        }
        return false;
    }
    // Relay streams count as a target, so a group without a main connection can still transmit
    // through them.
    if (mainConnection_ == nullptr && relayStreams_.empty()) {
        GroupLog::warning("onAudioCapturePreEncode: no target to send to");
        return false;
    }
    trackPcmPowerIn(samples, count);
    if (txTimelineEvent_ != nullptr) txTimelineEvent_->appendAudio(samples, count);
    return true;
}

void Group::onAudioCaptured(const uint8_t *payload, uint32_t byteCount, uint32_t samplesOut, int32_t) {
    // A frame reaching an idle group (an encoder shared with other targets
    // delivering after the end) touches nothing.
    if (!transmitting_) return;
    IPooledPacket *packet = engine_ != nullptr ? engine_->allocatePacket(IPooledPacket::kRtp) : nullptr;
    if (packet == nullptr) {
        logPoolShortage(kLogFatal, GroupLog::kTag, PoolCap::kRtpPackets, "cannot allocate outbound rtp packet");
        return;
    }

    TransmissionState &tx = txState_;
    bool carriesExtension = false;
    // With no optional field set, audio packets go without the extension, whatever burst is
    // configured.
    if (tx.fieldFlags != 0) {
        bool due = false;
        // A subchannel tag makes the extension due on every packet, regardless of the interval.
        if ((tx.fieldFlags & kHdrExtFieldSubchannelTag) != 0) {
            tx.extensionCountdown = 0;
            due = true;
        } else {
            // With an interval of 10, a packet that carries the extension sets the countdown to
            // 10; nine packets go without and the tenth carries it again. An interval of 0 or 1
            // puts it on each packet.
            if (tx.extensionCountdown > 0) --tx.extensionCountdown;
            due = tx.extensionCountdown == 0;
        }
        // The burst overrides the countdown but still restarts it below, so the interval counts
        // from the last packet of the burst.
        if (tx.initialHeaderBurstLeft > 0) {
            --tx.initialHeaderBurstLeft;
            carriesExtension = true;
        } else {
            carriesExtension = due;
        }
        if (carriesExtension) {
            tx.extensionCountdown = static_cast<uint64_t>(std::max(0, configuration_.txAudio.extensionSendInterval));
        }
    }
    const size_t extensionLength = carriesExtension ? tx.headerExtensionLength : 0;

    if (!buildOutboundRtp(packet, txRtp_.markerPending, txRtp_.ssrc, txRtp_.sequence, txRtp_.timestamp,
                          extensionLength != 0 ? tx.headerExtension : nullptr, extensionLength, payload,
                          payload != nullptr ? byteCount : 0)) {
        GroupLog::error("cannot build outbound rtp packet");
        IPooledPacket::release(packet);
        return;
    }
    if (!encryptOutboundPacket(packet)) {
        IPooledPacket::release(packet);
        return;
    }

    // The stream advances after a successful build and encryption, so a frame that failed above
    // uses up no sequence number.
    if (!txMuted_ && txAudioActive_) {
        ++txRtp_.sequence;
        txRtp_.markerPending = false;
        const int32_t channels = engine_ != nullptr ? engine_->policy().audio.internalChannels : 1;
        const int32_t rate = engine_ != nullptr ? engine_->policy().audio.internalRate : 8000;
        // A multiplier of 8 adds samplesOut unchanged, so 160 samples add 160. Otherwise channels
        // and rate are taken out first: 1920 samples in stereo at 48000 with a multiplier of 48
        // give 960 / 6 * 48 / 8 = 960.
        txRtp_.timestamp += rtpTimestampIncrement(samplesOut, txCaptureInfo_.rtpTsMultiplier, channels, rate);
        // Hands the packet over to the smoothing queue or the sender; it must not be released here
        // afterwards.
        enqueueTxPacket(packet, true, true, true);
    } else {
        // A muted frame is not sent. The numbering goes back to 1 with the marker pending, so the
        // next audible packet opens a new run of speech.
        IPooledPacket::release(packet);
        txRtp_.markerPending = true;
        txRtp_.sequence = 1;
        txRtp_.timestamp = 1;
    }
}

uint32_t Group::getRequestedEncoder() { return static_cast<uint32_t>(configuration_.txAudio.resolvedCodecId); }
int32_t Group::getRequestedFramingMs() { return configuration_.txAudio.framingMs; }
int32_t Group::getRequestedBlockCount() { return configuration_.txAudio.blockCount; }
bool Group::getRequestedDtx() { return configuration_.txAudio.dtx; }

void Group::onAudioCaptureProvidedInfo(uint16_t rtpPayloadType, uint16_t rtpTsMultiplier, uint16_t framingMs,
                                       uint16_t blockCount, double smoothingTxMs) {
    TxCaptureInfo &info = txCaptureInfo_;
    // The first report is kept and later ones are ignored for as long as provided stays set.
    if (info.provided) return;
    info.provided = true;
    const int32_t custom = configuration_.txAudio.customRtpPayloadType;
    // A custom payload type of -1 means none is set, and the encoder's own is used.
    info.rtpPayloadType = custom != -1 ? static_cast<uint16_t>(custom) : rtpPayloadType;
    info.rtpTsMultiplier = rtpTsMultiplier;
    info.rtpFramingSize = framingMs;
    info.blockCount = blockCount;
    info.smoothingTxMs = smoothingTxMs;
    const double rate = engine_ != nullptr ? engine_->policy().audio.internalRate : 8000;
    const double channels = engine_ != nullptr ? engine_->policy().audio.internalChannels : 1;
    // Counts samples over all channels: 16000 Hz in stereo for 20 ms gives 640. A smoothing time
    // of 0 leaves the count at 0; enqueueTxPacket then sends directly and startTxTimer registers
    // no timer.
    info.pcmSamplesNeededForTransmission =
        smoothingTxMs > 0 ? static_cast<uint64_t>(rate * smoothingTxMs * channels / 1000) : 0;
    GroupLog::debug("onAudioCaptureProvidedInfo: rtpPayloadType=%d, rtpTsMultiplier=%d, rtpFramingSize=%d, "
                    "blockCount=%d, smoothingTxMs=%f, pcmSamplesNeededForTransmission=%zu",
                    static_cast<int>(info.rtpPayloadType), static_cast<int>(info.rtpTsMultiplier),
                    static_cast<int>(info.rtpFramingSize), static_cast<int>(info.blockCount), info.smoothingTxMs,
                    static_cast<size_t>(info.pcmSamplesNeededForTransmission));
}
