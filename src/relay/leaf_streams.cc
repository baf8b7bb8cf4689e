// The relay link's stream registry (ops 1 to 4), media in both directions
// (op 9), the upload and download path lines and the dispatcher of received
// frames. Registry state is touched on "leafQ" only.

#include <nlohmann/json.hpp>

#include "relay/i_stream_notifications.h"
#include "relay/inbound_message.h"
#include "relay/leaf.h"
#include "relay/leaf_log.h"
#include "relay/message_header.h"
#include "relay/outbound_message.h"
#include "foundation/utils_text.h"
#include "relay/shared_key_udp_streamer.h"
#include "media/referenced_buffer.h"

namespace {

// Both texts serve only the path log lines. Where a path is stored as a number, as in uploadPath_,
// 1 selects this one and 0 the TCP one.
const char *const kPathUdp = "UDP (SKU)";
const char *const kPathTcp = "TCP (multiplexed forwardStreamMessage)";

}  // namespace

// Builds the record on the caller's thread, then blocks while "leafQ" adds it. The result is the
// client token that the other stream calls take, or 0 when the link is hollow, the task did not
// run, or the mission and stream pair is already registered. The target is kept as a plain pointer
// and used for later notifications, so it must outlive the registration.
uint16_t Leaf::registerStream(IStreamNotifications *target, const std::string &missionId, const std::string &streamId,
                              const std::string &rxAddress, int32_t rxPort, const std::string &txAddress,
                              int32_t txPort, bool forwardToUnicastMesh, uint32_t securityLevel) {
    if (hollow_) return 0;
    auto record = std::make_unique<StreamRegistration>();
    record->target = target;
    record->missionId = missionId;
    record->streamId = streamId;
    record->rxAddress = rxAddress;
    record->rxPort = static_cast<uint16_t>(rxPort);
    record->txAddress = txAddress;
    record->txPort = static_cast<uint16_t>(txPort);
    record->forwardToUnicastMesh = forwardToUnicastMesh;
    record->securityLevel = securityLevel;
    uint16_t token = 0;
    // Ownership leaves the unique_ptr here so that the lambda can capture a plain pointer. The
    // lambda wraps it again once it runs. Capturing token by reference works because submitAndWait
    // holds this stack frame until the task is done.
    StreamRegistration *raw = record.release();
    const bool ran = queue_.submitAndWait("registerStream", [this, raw, &token] {
        token = addStreamRegistration(std::unique_ptr<StreamRegistration>(raw));
    });
    // Only a task that never ran leaves the record without an owner. After a run it belongs to
    // streams_, or was destroyed as a duplicate, and deleting it here would free it twice.
    if (!ran) delete raw;
    return token;
}

// Runs on "leafQ". streams_ owns the records, while byClientToken_ and byServerToken_ hold plain
// pointers into them, so whoever removes a record must clear its map entries too.
uint16_t Leaf::addStreamRegistration(std::unique_ptr<StreamRegistration> record) {
    for (const auto &existing : streams_) {
        // Mission and stream id are compared as a pair, so one mission may hold several streams.
        // For a duplicate the new record is dropped and the existing one stays as it was.
        if (existing->missionId == record->missionId && existing->streamId == record->streamId) {
            LeafLog::error("{%p} stream already registered", static_cast<void *>(this));
            return 0;
        }
    }
    // Steps past 0, which callers read as failure, and past tokens still in use once the counter
    // has wrapped. With 1 and 2 taken, a wrap to 0 goes on to 3.
    do {
        ++clientTokenCounter_;
    } while (clientTokenCounter_ == 0 || byClientToken_.count(clientTokenCounter_) != 0);
    record->clientToken = clientTokenCounter_;
    byClientToken_[record->clientToken] = record.get();
    streams_.push_back(std::move(record));
    // Notified only after the record is in both containers, so whoever wakes can find it. Nothing
    // is sent to the relay here; that is left to sendStreamRegistration.
    registrationWake_.notify();
    return clientTokenCounter_;
}

// True means that the removal task ran, not that the token was known: an unknown token is only
// logged.
bool Leaf::unregisterStream(uint16_t clientToken) {
    if (hollow_) return false;
    return queue_.submitAndWait("unregisterStream", [this, clientToken] { removeStreamRegistration(clientToken); });
}

void Leaf::removeStreamRegistration(uint16_t clientToken) {
    auto it = streams_.begin();
    while (it != streams_.end() && (*it)->clientToken != clientToken) ++it;
    if (it == streams_.end()) {
        LeafLog::debug("{%p} stream not registered", static_cast<void *>(this));
        return;
    }
    // Taken out of the list before the erase, because the record is still needed below for the
    // callback and for the server token in the request.
    std::unique_ptr<StreamRegistration> record = std::move(*it);
    streams_.erase(it);
    byClientToken_.erase(clientToken);
    if (record->serverToken != 0) byServerToken_.erase(record->serverToken);
    // The target is told after the lists and maps have let go of the stream, and without waiting
    // for the relay to answer.
    record->target->onStreamDisconnected(this, clientToken, IStreamNotifications::drUnregistered);
    // A stream without a server token has nothing the relay could look up, so no request goes out
    // for it.
    if (started_.load() && isConnected() && record->serverToken != 0) {
        const int32_t timeoutMs = currentTransactionTimeoutMs();
        LeafLog::debug("{%p} sending stream unregistration, ttms=%d", static_cast<void *>(this), timeoutMs);
        ProtocolUtils::OutboundMessage message(&messagePool_, &writer_, ProtocolUtils::kOpUnregisterStream);
        message.payload()["serverToken"] = record->serverToken;
        message.setHasPayload(true);
        // The id returned by transactions_.add travels in the frame. A received frame with the
        // same id completes the transaction in handleIncomingMessage; otherwise
        // onTransactionTimeout is due after timeoutMs.
        message.send(transactions_.add(&Leaf::onTransactionTimeout, this, static_cast<uint32_t>(timeoutMs)));
    }
}

// May be called off the queue: the blob is parked under the mutex and sent later by
// drainPendingBlobs. The extra reference keeps the buffer alive until then, so the caller may
// release its own on return.
void Leaf::sendStreamBlob(uint16_t clientToken, ReferencedBuffer *buffer, bool mayUseUdp) {
    if (hollow_ || buffer == nullptr) return;
    buffer->addRef();
    bool first;
    {
        std::lock_guard<std::mutex> lock(pendingBlobsMutex_);
        // Read under the same lock as the push, so only the caller that finds the list empty posts
        // a task. Three blobs queued before the drain runs cost one task, not three.
        first = pendingBlobs_.empty();
        pendingBlobs_.push_back(PendingBlob{clientToken, mayUseUdp, buffer});
    }
    // One task drains whatever is pending when it runs; a failed post
    // releases everything still waiting.
    if (first && !queue_.submit("sendStreamBlob", [this] { drainPendingBlobs(); })) drainPendingBlobs();
}

void Leaf::drainPendingBlobs() {
    {
        std::lock_guard<std::mutex> lock(pendingBlobsMutex_);
        // The swap keeps the lock short and leaves pendingBlobs_ empty, so the next blob posts a
        // new task. That relies on blobBatch_ having been cleared at the end of the previous run.
        blobBatch_.swap(pendingBlobs_);
    }
    // False when sendStreamBlob calls this directly from another thread after a failed post. The
    // blobs are then released without being forwarded, since the registry may be read on the queue
    // only.
    const bool running = queue_.isRunning() && TaskExecutor::currentExecutor() == &queue_;
    for (const PendingBlob &blob : blobBatch_) {
        if (running) forwardStreamBlob(blob.clientToken, blob.buffer, blob.mayUseUdp);
        blob.buffer->release();
    }
    blobBatch_.clear();
}

// Drops the blob without a log line while the link is not started or the relay has not yet
// assigned a server token. Nothing is kept for later.
void Leaf::forwardStreamBlob(uint16_t clientToken, ReferencedBuffer *buffer, bool mayUseUdp) {
    if (!started_.load()) return;
    auto it = byClientToken_.find(clientToken);
    if (it == byClientToken_.end() || it->second->serverToken == 0) return;
    // Over UDP the frame's header stays in host order: the relay reads it so.
    IReferencedBufferQueue *carrier = &writer_;
    // UDP needs the caller's consent, a running streamer and the relay's permission in
    // udpAllowed_. If one is missing, the blob goes through the TCP writer.
    if (mayUseUdp && streamer_ != nullptr && streamer_->isRunning() && udpAllowed_.load()) carrier = streamer_.get();
    ProtocolUtils::OutboundMessage message(&messagePool_, carrier, ProtocolUtils::kOpForwardStreamMessage);
    // Media carries transaction id 0, so no answer is awaited. The relay knows the stream by its
    // server token, not by the client token used on this side.
    message.send(0, buffer->data(), static_cast<size_t>(buffer->length()), it->second->serverToken);
    // Cheap check that avoids the update for most blobs. The update works out the path from the
    // link's state, not from this blob: with uploadPath_ at 1, a blob sent with mayUseUdp false
    // calls it, yet 1 stays and nothing is logged.
    if (uploadPath_ != (carrier == &writer_ ? 0 : 1)) updateStreamUploadPath();
}

// Can be called repeatedly: it sends requests only for streams that have neither a server token
// nor a request under way. The token arrives later, in handleRegisterStreamResponse.
void Leaf::sendStreamRegistration() {
    if (!isConnected()) return;
    for (const auto &record : streams_) {
        if (record->serverToken != 0 || record->registrationPending) continue;
        // Set before sending so that another pass does not request the same stream twice. It is
        // cleared by an "OK" answer with a non-zero token or by forgetServerTokens; a refusal
        // leaves it set.
        record->registrationPending = true;
        const int32_t timeoutMs = currentTransactionTimeoutMs();
        LeafLog::debug("{%p} sending stream registration for [%s/%s] [%u], ttms=%d", static_cast<void *>(this),
                       Utils::logSafe(record->missionId).c_str(), Utils::logSafe(record->streamId).c_str(),
                       record->clientToken, timeoutMs);
        ProtocolUtils::OutboundMessage message(&messagePool_, &writer_, ProtocolUtils::kOpRegisterStream);
        nlohmann::json &payload = message.payload();
        payload["leafId"] = linkId_;
        payload["deviceId"] = deviceId_;
        payload["nodeId"] = nodeId_;
        payload["missionId"] = record->missionId;
        payload["streamId"] = record->streamId;
        // The answer is matched to its record by this token, so it has to come back unchanged.
        payload["clientToken"] = record->clientToken;
        payload["multicastReflectRxAddress"] = record->rxAddress;
        payload["multicastReflectRxPort"] = record->rxPort;
        payload["multicastReflectTxAddress"] = record->txAddress;
        payload["multicastReflectTxPort"] = record->txPort;
        payload["forwardToUnicastMesh"] = record->forwardToUnicastMesh;
        payload["securityLevel"] = record->securityLevel;
        message.setHasPayload(true);
        message.send(transactions_.add(&Leaf::onTransactionTimeout, this, static_cast<uint32_t>(timeoutMs)));
    }
}

// Puts each stream back to unregistered towards the relay while its client token stays valid for
// callers. The next sendStreamRegistration on a connected link then requests them all again.
void Leaf::forgetServerTokens() {
    for (const auto &record : streams_) {
        if (record->serverToken != 0) {
            byServerToken_.erase(record->serverToken);
            record->serverToken = 0;
        }
        record->registrationPending = false;
    }
}

// Logs the first choice and each later change, but not an unchanged path. uploadPath_ is -1 until
// the first call, then 0 for TCP or 1 for UDP.
void Leaf::updateStreamUploadPath() {
    const int32_t path = streamer_ != nullptr && streamer_->isRunning() && udpAllowed_.load() ? 1 : 0;
    if (uploadPath_ == -1) {
        LeafLog::info("{%p} stream upload to zp using %s", static_cast<void *>(this), path == 1 ? kPathUdp : kPathTcp);
    } else if (uploadPath_ != path) {
        LeafLog::info("{%p} stream upload to zp switched from %s to %s", static_cast<void *>(this),
                      uploadPath_ == 1 ? kPathUdp : kPathTcp, path == 1 ? kPathUdp : kPathTcp);
    }
    uploadPath_ = path;
    // Atomic copy of the path, which can be read without going through the queue.
    uploadOverUdp_.store(path == 1);
}

// Looks at the TCP writer alone. Blobs still in pendingBlobs_ and frames handed to the UDP
// streamer do not count.
bool Leaf::isOutboundQueueEmpty() { return writer_.isEmpty(); }

// ----------------------------------------------------------------- dispatch

void Leaf::handleIncomingMessageOnQueue(ReferencedBuffer *frame, bool viaUdp) {
    // Blocks the receiving thread until the frame has been handled, so frames from one caller are
    // handled in the order it delivers them.
    queue_.submitAndWait("handleIncomingMessage", [this, frame, viaUdp] { handleIncomingMessage(frame, viaUdp); });
}

// Takes over the caller's reference to the frame and releases it after the switch. Cases must
// therefore leave by break: a return would leak the frame. The handlers only borrow it.
void Leaf::handleIncomingMessage(ReferencedBuffer *frame, bool viaUdp) {
    if (frame == nullptr) return;
    ProtocolUtils::InboundMessage message(frame);
    const ProtocolUtils::MessageHeader header = message.header();
    // Done before the dispatch and whatever the op, so an answer ends its timeout even if its
    // payload then fails to parse. Id 0 marks a frame that belongs to no transaction.
    if (header.id != 0) transactions_.complete(header.id);
    // Every line here is written per received frame, at whatever rate the
    // relay sends: each goes through the link's throttle.
    switch (header.op) {
        case ProtocolUtils::kOpRegisterStreamResponse:
            handleRegisterStreamResponse(message);
            break;
        case ProtocolUtils::kOpUnregisterStreamResponse:
            handleUnregisterStreamResponse(message);
            break;
        case ProtocolUtils::kOpBlockStreamResponse:
            logRepeated(kLogDebug, "{%p} handleIncoming_blockStream_Response", static_cast<void *>(this));
            break;
        case ProtocolUtils::kOpUnblockStreamResponse:
            logRepeated(kLogDebug, "{%p} handleIncoming_unblockStream_Response", static_cast<void *>(this));
            break;
        case ProtocolUtils::kOpForwardStreamMessage:
            handleStreamMedia(frame, viaUdp);
            break;
        case ProtocolUtils::kOpRoundtripResponse:
            handleRoundtripResponse(message);
            break;
        case ProtocolUtils::kOpEnableUdpStreaming:
            logRepeated(kLogDebug, "{%p} handleIncoming_enableUdpStreaming", static_cast<void *>(this));
            // Stored before the call below, which reads the flag to choose the path. The streamer
            // must also be running before uploads really move to UDP.
            udpAllowed_.store(true);
            updateStreamUploadPath();
            break;
        case ProtocolUtils::kOpDisableUdpStreaming:
            logRepeated(kLogDebug, "{%p} handleIncoming_disableUdpStreaming", static_cast<void *>(this));
            udpAllowed_.store(false);
            updateStreamUploadPath();
            break;
        case ProtocolUtils::kOpHello:
            logRepeated(kLogDebug, "{%p} handleIncoming_hello", static_cast<void *>(this));
            break;
        case ProtocolUtils::kOpUdpStreamingSenderReport:
            logRepeated(kLogDebug, "{%p} handleIncoming_udpStreamingSenderReport", static_cast<void *>(this));
            break;
        case ProtocolUtils::kOpUdpStreamingReceiverReport:
            logRepeated(kLogDebug, "{%p} handleIncoming_udpStreamingReceiverReport", static_cast<void *>(this));
            break;
        case ProtocolUtils::kOpUdpStreamingProbe:
            logRepeated(kLogDebug, "{%p} handleIncoming_udpStreamingProbe_Request", static_cast<void *>(this));
            break;
        case ProtocolUtils::kOpServerMediaStreamingInfo:
            handleServerMediaStreamingInfo(message);
            break;
        case ProtocolUtils::kOpPeerAuthRequest:
            handlePeerAuthRequest(message);
            break;
        default:
            logRepeated(kLogError, "{%p} unsupported op %u", static_cast<void *>(this), static_cast<unsigned>(header.op));
            break;
    }
    frame->release();
}

// Ties the relay's server token to the record found by client token and tells the target the
// outcome. From then on media can flow: forwardStreamBlob needs the server token and
// handleStreamMedia looks streams up by it.
void Leaf::handleRegisterStreamResponse(ProtocolUtils::InboundMessage &message) {
    if (!message.parse()) {
        logRepeated(kLogError, "{%p} handleIncoming_registerStream_Response - cannot parse payload",
                    static_cast<void *>(this));
        return;
    }
    std::string result;
    uint16_t clientToken = 0;
    uint16_t serverToken = 0;
    message.getString("result", result);
    message.getUint16("clientToken", clientToken);
    message.getUint16("serverToken", serverToken);
    if (result != "OK") {
        logRepeated(kLogWarning, "{%p} handleIncoming_registerStream_Response - %s for token %u",
                    static_cast<void *>(this), Utils::logSafe(result).c_str(), clientToken);
    }
    auto it = byClientToken_.find(clientToken);
    // Happens when the stream was unregistered while its request was still under way. Token 0 ends
    // here too, since addStreamRegistration never hands it out.
    if (it == byClientToken_.end()) {
        logRepeated(kLogDebug, "{%p} handleIncoming_registerStream_Response cannot find client token %u",
                    static_cast<void *>(this), clientToken);
    } else {
        StreamRegistration *record = it->second;
        if (result == "OK") {
            if (serverToken != 0) {
                // A token the relay gave another of our streams before moves over.
                auto previous = byServerToken_.find(serverToken);
                // Say stream A holds 7 and the relay now gives 7 to B: A falls back to 0 and the
                // map entry for 7 goes to B. Otherwise, removing A later would erase B's entry.
                // With 0 and no request pending, A is registered again by the next
                // sendStreamRegistration.
                if (previous != byServerToken_.end() && previous->second != record) previous->second->serverToken = 0;
                // The record's own old entry must go before the new token is stored, or the old
                // number would keep leading to this stream.
                if (record->serverToken != 0) byServerToken_.erase(record->serverToken);
                record->serverToken = serverToken;
                record->registrationPending = false;
                byServerToken_[serverToken] = record;
            }
            record->target->onStreamConnected(this, clientToken);
        } else {
            // "NotAllowed" has a reason of its own; other refusals are reported as a general
            // denial. The record stays registered on this side until unregisterStream is called.
            record->target->onStreamDisconnected(this, clientToken,
                                                 result == "NotAllowed" ? IStreamNotifications::drNotAllowed
                                                                        : IStreamNotifications::drGeneralDenial);
        }
    }
    logRepeated(kLogDebug, "{%p} (result='%s')", static_cast<void *>(this), Utils::logSafe(result).c_str());
}

// There is no state to update: removeStreamRegistration had already dropped the record before it
// sent the request.
void Leaf::handleUnregisterStreamResponse(ProtocolUtils::InboundMessage &message) {
    if (!message.parse()) {
        logRepeated(kLogError, "{%p} handleIncoming_unregisterStream_Response - cannot parse payload",
                    static_cast<void *>(this));
    }
}

// The payload starts with the two-byte server token, followed by the media. The token is turned
// back into the client token, the only one the target knows.
void Leaf::handleStreamMedia(ReferencedBuffer *frame, bool viaUdp) {
    const ProtocolUtils::MessageHeader header = ProtocolUtils::readHeader(frame->data());
    const size_t available = static_cast<size_t>(frame->length()) - ProtocolUtils::kMessageHeaderBytes;
    // The header's length is the sender's claim, so it is capped by the bytes received: a claim of
    // 1000 with 600 present gives 600.
    const size_t payloadLength = header.length < available ? header.length : available;
    if (payloadLength < 2) {
        logRepeated(kLogDebug, "{%p} stream media of %zu bytes carries no token - dropped", static_cast<void *>(this),
                    payloadLength);
        return;
    }
    // The path is noted before the token lookup, so a frame for an unknown stream also counts as a
    // download.
    if (!downloadSeen_) {
        LeafLog::info("{%p} stream download from zp using %s", static_cast<void *>(this), viaUdp ? kPathUdp : kPathTcp);
    } else if (lastDownloadUdp_ != viaUdp) {
        // A relay alternating its paths could make this one line per frame.
        logRepeated(kLogInfo, "{%p} stream download from zp switched from %s to %s", static_cast<void *>(this),
                    lastDownloadUdp_ ? kPathUdp : kPathTcp, viaUdp ? kPathUdp : kPathTcp);
    }
    downloadSeen_ = true;
    lastDownloadUdp_ = viaUdp;
    const uint8_t *payload = frame->data() + ProtocolUtils::kMessageHeaderBytes;
    // High byte first: 0x01 0x2C gives 300.
    const uint16_t token = static_cast<uint16_t>((payload[0] << 8) | payload[1]);
    auto it = byServerToken_.find(token);
    if (it == byServerToken_.end()) {
        logRepeated(kLogWarning, "{%p} stream %u not found", static_cast<void *>(this), token);
        return;
    }
    // The media pointer leads into the frame, which is released after the dispatch, so a target
    // that needs the bytes longer must copy them. A payload of just the token arrives here as
    // length 0.
    it->second->target->onStreamData(this, it->second->clientToken, payload + 2, payloadLength - 2);
}
