// The relay link's control exchanges beyond the stream registry: the
// relay's offer of shared-key UDP media (op 16), the streamer's events and
// datagrams (the link's IPacketReceiver face), and the relay's request for
// proof of the link's identity (op 24).

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "foundation/async_address_resolver.h"
#include "foundation/utils_encoding.h"
#include "foundation/utils_text.h"
#include "media/referenced_buffer.h"
#include "relay/inbound_message.h"
#include "relay/leaf.h"
#include "relay/leaf_log.h"
#include "relay/message_header.h"
#include "relay/outbound_message.h"
#include "relay/shared_key_udp_streamer.h"
#include "shared/crypto_keys.h"
#include "shared/held_signing_identity.h"
#include "shared/signing_identity.h"

namespace {

constexpr int32_t kResolveLimitMs = 2500;
constexpr int kResolvePollMs = 10;

}  // namespace

// Polls an asynchronous lookup from the calling thread, which therefore blocks until an answer
// comes or roughly limitMs has passed. `numeric` is written on success only.
bool Leaf::resolveForFamily(const std::string &host, int32_t family, int32_t limitMs, std::string &numeric) {
    if (family != AF_INET && family != AF_INET6) return false;
    AsyncAddressResolver *resolver = AsyncAddressResolver::start(host.c_str(), {family});
    std::vector<sockaddr_storage> addresses;
    int32_t state = AsyncAddressResolver::kStateRunning;
    // Polls before the first sleep and counts rounds, not time: 2500 / 10 gives rounds 0 to 250,
    // so 251 polls. A limit of 0 still gets one poll. When the rounds run out, the state is still
    // kStateRunning and the lookup counts as failed.
    for (int32_t round = 0; round <= limitMs / kResolvePollMs; ++round) {
        state = resolver->poll(addresses);
        if (state != AsyncAddressResolver::kStateRunning) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(kResolvePollMs));
    }
    resolver->release();
    if (state != AsyncAddressResolver::kStateResolved || addresses.empty()) return false;
    char text[INET6_ADDRSTRLEN] = {};
    const sockaddr_storage &first = addresses.front();
    // inet_ntop takes the bare address, which lies at a different offset in the two socket address
    // types. The text buffer is sized for IPv6, the longer form.
    const void *raw = first.ss_family == AF_INET
                          ? static_cast<const void *>(&reinterpret_cast<const sockaddr_in &>(first).sin_addr)
                          : static_cast<const void *>(&reinterpret_cast<const sockaddr_in6 &>(first).sin6_addr);
    if (inet_ntop(first.ss_family, raw, text, sizeof(text)) == nullptr) return false;
    numeric = text;
    return true;
}

// Clears udpAllowed_ first, then stops the streamer before destroying it, as it was given this
// Leaf as its packet receiver. Without a streamer the call only clears the flag and updates a path
// already chosen.
void Leaf::removeStreamer() {
    udpAllowed_.store(false);
    if (streamer_ != nullptr) {
        streamer_->stop();
        streamer_.reset();
    }
    // Before the first media nothing was decided, and nothing is logged yet.
    if (uploadPath_ != -1) updateStreamUploadPath();
}

// Reads the fields, turns the address into numeric form, then replaces the streamer. Every
// rejection returns before removeStreamer, so a bad offer leaves a running streamer as it was.
void Leaf::handleServerMediaStreamingInfo(ProtocolUtils::InboundMessage &message) {
    void *self = this;
    // Offers come from the relay at its own pace: their lines are throttled.
    if (!udpStreaming_.enabled) {
        logRepeated(kLogDebug,
                    "{%p} handleIncoming_serverMediaStreamingInfo - ignoring because UDP streaming is disabled", self);
        return;
    }
    if (!message.parse()) {
        logRepeated(kLogError, "{%p} handleIncoming_serverMediaStreamingInfo - cannot parse payload", self);
        return;
    }
    uint16_t cryptoType = 0;
    uint16_t sessionId = 0;
    int32_t lastCounter = 0;
    std::string address;
    message.getUint16("cryptoType", cryptoType);
    message.getUint16("sessionId", sessionId);
    message.getInt("lastCtr", lastCounter);
    message.getString("address", address);
    // An offer without an address means the current tracker's host. The mutex covers only this
    // copy: the lookup after it can take 2.5 seconds and must not hold up other users of current_.
    if (address.empty()) {
        std::lock_guard<std::mutex> lock(currentMutex_);
        if (current_ != nullptr) address = current_->host();
    }
    std::string numeric;
    // With no current tracker the address stays empty: the lookup is skipped, and the empty
    // `numeric` is rejected with the other parameters.
    if (!address.empty() && !resolveForFamily(address, connectionFamily_.load(), kResolveLimitMs, numeric)) {
        logRepeated(kLogError, "{%p} handleIncoming_serverMediaStreamingInfo - resolve '%s'", self,
                    Utils::logSafe(address).c_str());
        return;
    }
    uint16_t keepaliveSecs = 0;
    uint16_t port = 0;
    uint16_t ivBytes = 0;
    std::string password;
    message.getUint16("keepaliveIntervalSecs", keepaliveSecs);
    // Values outside 5 to 60 are replaced, not clamped: 0, 4 and 61 all become 15.
    if (keepaliveSecs < 5 || keepaliveSecs > 60) keepaliveSecs = 15;
    message.getUint16("port", port);
    message.getString("streamingPwd", password);
    message.getUint16("bytesInIvField", ivBytes);
    if (numeric.empty() || sessionId == 0 || port == 0 || password.empty()) {
        logRepeated(kLogError, "{%p} handleIncoming_serverMediaStreamingInfo - invalid parameters received from far-end",
                    self);
        return;
    }
    // The old streamer is gone before the new one starts, as both take their local port from the
    // same setting.
    removeStreamer();
    SharedKeyUdpStreamer::Settings settings;
    settings.sessionId = sessionId;
    settings.lastCounter = static_cast<uint32_t>(lastCounter);
    settings.cryptoType = cryptoType;
    settings.password = password;
    settings.bytesInIvField = ivBytes;
    // Clamped before the cast, which would wrap instead: 70000 becomes 65535 here, not 4464, and
    // -1 becomes 0.
    settings.localPort = static_cast<uint16_t>(std::max(0, std::min(65535, udpStreaming_.port)));
    settings.family = connectionFamily_.load();
    settings.relayAddress = numeric;
    settings.relayPort = port;
    settings.priority = udpStreaming_.priority;
    settings.ttl = udpStreaming_.ttl;
    settings.keepaliveIntervalSecs = keepaliveSecs;
    streamer_ = std::make_unique<SharedKeyUdpStreamer>("SKUS:", this, 0, clock_);
    streamer_->configure(settings);
    if (!streamer_->start()) streamer_.reset();
    logRepeated(kLogDebug, "UDP streaming setup to %s:%d", numeric.c_str(), static_cast<int>(port));
    updateStreamUploadPath();
}

// Signs the relay's `material` with the current entry's key and returns the certificate with the
// signature. A request that cannot be parsed, has no material, comes from an unverified peer or
// cannot be signed gets no answer.
void Leaf::handlePeerAuthRequest(ProtocolUtils::InboundMessage &message) {
    void *self = this;
    logRepeated(kLogDebug, "{%p} handleIncoming_peerAuth_Request", self);
    if (!message.parse()) {
        logRepeated(kLogError, "{%p} handleIncoming_peerAuth_Request - cannot parse payload", self);
        return;
    }
    std::string material;
    message.getString("material", material);
    if (material.empty()) {
        logRepeated(kLogError, "{%p} handleIncoming_peerAuth_Request - no material found", self);
        return;
    }
    bool verifyPeer = false;
    std::shared_ptr<Crypto::HeldSigningIdentity> held;
    {
        // The lock covers the flag and the shared pointer only. The copy in `held` keeps the
        // identity alive while it is read and used outside the lock, even if current_ changes
        // meanwhile.
        std::lock_guard<std::mutex> lock(currentMutex_);
        if (current_ == nullptr) return;
        verifyPeer = current_->entry.verifyPeer;
        // Created for a verified peer alone. For another, `held` can be null, so the verifyPeer
        // return below must stay ahead of its first use.
        if (verifyPeer && current_->proofIdentity == nullptr) {
            current_->proofIdentity = std::make_shared<Crypto::HeldSigningIdentity>(current_->entry.certificate,
                                                                                    current_->entry.certificateKey);
        }
        held = current_->proofIdentity;
    }
    // The node's key also signs its recordings: it signs nothing for a peer
    // whose identity was not checked.
    if (!verifyPeer) {
        logRepeated(kLogError, "{%p} handleIncoming_peerAuth_Request - peer not verified, not signing", self);
        return;
    }
    // A relay may ask for a proof as often as it likes: the identity is read
    // and decoded once, not per request.
    std::unique_ptr<unsigned char[]> signature;
    size_t signatureLength = 0;
    std::string errorText;
    // One snapshot supplies both the signing key and the certificate sent with the signature, so
    // the two match.
    const std::shared_ptr<const Crypto::SigningIdentity> identity = held->current(&errorText);
    if (identity == nullptr ||
        !Crypto::signUsingCertificate(material.data(), material.size(), identity->certificate(),
                                      identity->privateKey(), signature, signatureLength, errorText)) {
        logRepeated(kLogError, "{%p} failed to sign auth message: %s", self, Utils::logSafe(errorText, 400).c_str());
        return;
    }
    const int32_t timeoutMs = currentTransactionTimeoutMs();
    logRepeated(kLogDebug, "{%p} peer auth response, ttms=%d", self, timeoutMs);
    ProtocolUtils::OutboundMessage answer(&messagePool_, &writer_, ProtocolUtils::kOpPeerAuthResponse);
    answer.payload()["cert"] = identity->certificatePem();
    answer.payload()["sig"] = Utils::binaryToHex(signature.get(), signatureLength);
    answer.setHasPayload(true);
    // Nothing answers this frame: its transaction is complete at once, so
    // that it never times the connection out.
    const uint32_t id = transactions_.add(&Leaf::onTransactionTimeout, this, static_cast<uint32_t>(timeoutMs));
    transactions_.complete(id);
    answer.send(id);
}

// Sends a frame without payload or transaction, hence id 0. Its callers run later on the queue,
// when the link may already be down, so the connection is checked here.
void Leaf::sendUdpStreamingSwitch(uint16_t op) {
    if (!isConnected()) return;
    ProtocolUtils::OutboundMessage message(&messagePool_, &writer_, op);
    message.send(0);
}

// Only queues the work, so the streamer's thread neither chooses the path nor sends. The path is
// updated before op 17 goes out.
void Leaf::onPacketReceiverConnected(uint64_t) {
    queue_.submit("onPacketReceiverConnected", [this] {
        updateStreamUploadPath();
        LeafLog::debug("{%p} sending enableUdpStreaming in response to packet receiver connected",
                       static_cast<void *>(this));
        sendUdpStreamingSwitch(ProtocolUtils::kOpEnableUdpStreaming);
    });
}

// A failed connect and a later disconnect are handled alike: the path is chosen again, then op 18
// is sent.
void Leaf::onPacketReceiverConnectFailed(uint64_t, const char *) {
    queue_.submit("onPacketReceiverConnectFailed", [this] {
        updateStreamUploadPath();
        LeafLog::debug("{%p} sending disableUdpStreaming in response to packet receiver connect failure",
                       static_cast<void *>(this));
        sendUdpStreamingSwitch(ProtocolUtils::kOpDisableUdpStreaming);
    });
}

void Leaf::onPacketReceiverDisconnected(uint64_t) {
    queue_.submit("onPacketReceiverDisconnected", [this] {
        updateStreamUploadPath();
        LeafLog::debug("{%p} sending disableUdpStreaming in response to packet receiver disconnect",
                       static_cast<void *>(this));
        sendUdpStreamingSwitch(ProtocolUtils::kOpDisableUdpStreaming);
    });
}

// The buffer acquired here comes back through onPacketReceived, which takes over its release.
// udpPool_ is separate from the messagePool_ that outgoing messages draw on.
ReferencedBuffer *Leaf::onPacketReceiverAllocateReferencedBuffer(uint64_t, const unsigned char *bytes,
                                                                 size_t length) {
    return udpPool_.acquire(bytes, length);
}

// Owns the buffer from here on: each early return after the null check releases it, and a queued
// one passes to handleIncomingMessage.
void Leaf::onPacketReceived(uint64_t, ReferencedBuffer *buffer) {
    if (buffer == nullptr) return;
    const size_t length = static_cast<size_t>(buffer->length());
    // One line per datagram otherwise: the streamer's thread goes through
    // the link's throttle too.
    if (length <= 9) {
        logRepeated(kLogError, "invalid packet size %zu received via UDP - discarding", length);
        buffer->release();
        return;
    }
    std::string error;
    if (length < ProtocolUtils::kMessageHeaderBytes ||
        !ProtocolUtils::readHeader(buffer->data()).isValid(error)) {
        logRepeated(kLogError, "----------> %s via UDP - discarding", error.c_str());
        buffer->release();
        return;
    }
    // Runs once, after isValid, which needs network order. A second call would swap the fields
    // back on a little-endian host.
    ProtocolUtils::frameToHostOrder(buffer->data());
    // A frame that announces more than the datagram holds is never read past
    // its end.
    if (ProtocolUtils::kMessageHeaderBytes + ProtocolUtils::readHeader(buffer->data()).length > length) {
        // A 100-byte datagram may announce up to 90 payload bytes. Fewer is accepted here, while
        // handleWebSocketFrames wants an exact match.
        logRepeated(kLogError, "----------> invalid payload size via UDP - discarding");
        buffer->release();
        return;
    }
    // When the queue refuses the task, the buffer has to be released here; after an accepted
    // submit it must not be touched again.
    if (!queue_.submit("onPacketReceived", [this, buffer] { handleIncomingMessage(buffer, true); })) {
        buffer->release();
    }
}
