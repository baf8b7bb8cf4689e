// The relay link object: construction, start and stop, the registration
// monitor, the connection events run on "leafQ", housekeeping, the
// notifications to the engine and the control exchanges (hello, round trip,
// transaction time-out).

#include "relay/leaf.h"

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "config/json_text_reader.h"
#include "foundation/system_monotonic_clock.h"
#include "foundation/utils_time.h"
#include "foundation/utils_uuid.h"
#include "platform/platform.h"
#include "platform/thread_start.h"
#include "relay/i_stream_notifications.h"
#include "relay/inbound_message.h"
#include "relay/leaf_log.h"
#include "relay/message_header.h"
#include "relay/outbound_message.h"
#include "relay/quic_zp_connection.h"
#include "relay/shared_key_udp_streamer.h"
#include "relay/ssl_entry_guard.h"

namespace {

// Capabilities announced in every hello, in this order.
const char *const kCapabilities[] = {"udpStreaming",           "sharedKeyAes256FullIv", "sharedKeyAes256IdxIv",
                                     "sharedKeyChaCha20FullIv", "sharedKeyChaCha20IdxIv", "noMessageSigning"};

// Shared by sendHello() and helloFrame(), so both forms of the hello announce the same
// capabilities.
nlohmann::json helloPayload() {
    nlohmann::json capabilities = nlohmann::json::array();
    for (const char *capability : kCapabilities) capabilities.push_back(capability);
    nlohmann::json payload = nlohmann::json::object();
    payload["capabilities"] = std::move(capabilities);
    return payload;
}

}  // namespace

// A hollow link never starts its queue, so start(), stop(), the destructor, housekeeping and
// round-trip requests return at once for it. The clock is still set because clockMs() uses it
// without a check.
Leaf::Leaf() : hollow_(true) { clock_ = &SystemMonotonicClock::instance(); }

Leaf::Leaf(ILeafNotifications *target, void *context, std::string deviceId, std::string nodeId,
           const std::atomic<bool> *networkOnline, IMonotonicClock *clock)
    : target_(target),
      context_(context),
      linkId_(Utils::generateUuid()),
      deviceId_(std::move(deviceId)),
      nodeId_(std::move(nodeId)),
      networkOnline_(networkOnline),
      clock_(clock != nullptr ? clock : &SystemMonotonicClock::instance()) {
    queue_.setName("leafQ");
    // Every relayed frame passes through it, to the groups and from them:
    // the clock's class. start() refuses a link whose queue has no thread.
    queue_.start(ThreadClass::realTime);
    writer_.setSocketMutex(&socketMutex_);
}

Leaf::~Leaf() {
    if (hollow_) return;
    stop();
    // Frames and media still queued release their buffers before the pool goes.
    queue_.submitAndWait("stop", [] {});
    // The queue ends before the TLS objects and pending blobs are released, so no task on leafQ
    // can still be using them.
    queue_.stop();
    releaseTlsObjects();
    drainPendingBlobs();
}

void Leaf::setAddressResolutionPolicy(int32_t policy) { addressResolutionPolicy_.store(policy); }

void Leaf::setBufferPoolLimits(uint64_t maxPooledObjects, uint64_t maxActiveObjects) {
    // A relay that streams faster than the link's queue drains fills the
    // UDP pool as it would the message pool: both stop at the same limits.
    for (BufferPool *pool : {&messagePool_, &udpPool_}) {
        pool->setMaxPooledObjects(maxPooledObjects);
        pool->setMaxActiveObjects(maxActiveObjects);
    }
}

void Leaf::setUdpStreaming(const ConfigurationObjects::EngineNetworkingZpUdpStreaming &settings) {
    udpStreaming_ = settings;
}

// A link built without the shared flag counts the network as available.
bool Leaf::networkAvailable() const { return networkOnline_ == nullptr || networkOnline_->load(); }

int64_t Leaf::clockMs() const { return clock_->nowMs(); }

std::vector<uint8_t> Leaf::keyingMaterial() const {
    // The copy is taken under the lock, so a caller never sees key bytes half replaced and may
    // keep the result after the lock is gone.
    std::lock_guard<std::mutex> lock(keyingMutex_);
    return std::vector<uint8_t>(keyingMaterial_, keyingMaterial_ + sizeof(keyingMaterial_));
}

void Leaf::setSslEntryGuard(bool on) { SslEntryCheck::setEnabled(on); }

// ---------------------------------------------------------------- start/stop

bool Leaf::start() {
    if (hollow_) return false;
    bool started = false;
    // The task writes to a local of this frame by reference, which works because the call waits
    // for the task to finish.
    if (!queue_.submitAndWait("start", [this, &started] { started = runStart(); })) {
        LeafLog::error("{%p} start task refused by leafQ", static_cast<void *>(this));
        return false;
    }
    return started;
}

bool Leaf::runStart() {
    // Starting a running link succeeds without touching it; a second pass would reset the events
    // and assign over threads that are still joinable.
    if (started_.load()) return true;
    const char *version = getenv("TAVRIX_TLS_VERSION");
    method_ = TLS_client_method();
    if (method_ == nullptr) {
        releaseTlsObjects();
        LeafLog::error("{%p} TLS_client_method() failed", static_cast<void *>(this));
        return false;
    }
    // Only the exact text "1.2" selects TLS 1.2; an unset variable or any other text takes the
    // else branch.
    if (version != nullptr && strcmp(version, "1.2") == 0) {
        tlsMaxVersion_ = TLS1_2_VERSION;
        LeafLog::info("{%p} using TLSv1.2", static_cast<void *>(this));
    } else {
        tlsMaxVersion_ = 0;
        LeafLog::info("{%p} using TLSv1.3", static_cast<void *>(this));
    }
    if (trackers_.empty()) {
        LeafLog::error("{%p} no usable zuvanpoint - not starting", static_cast<void *>(this));
        return false;
    }
    LeafLog::debug("{%p} starting", static_cast<void *>(this));
    connected_.store(false);
    transportReady_.store(false);
    // The events may still be set from an earlier run. Without the reset, the waits on them could
    // return before this run's reader has reported.
    readerStarted_.reset();
    readerStopped_.reset();
    if (!queue_.isRunning()) {
        LeafLog::error("{%p} no task queue - not starting", static_cast<void *>(this));
        return false;
    }
    readerRunning_.store(true);
    // Reads every relayed frame and posts it to leafQ: the clock's class
    // (its handshakes, a few milliseconds each, run there too; its host-name
    // lookups run on threads of their own in the normal class).
    std::string why;
    if (!startThread(reader_, ThreadClass::realTime, "leafReader", [this] { readerThread(); }, &why)) {
        readerRunning_.store(false);
        LeafLog::error("{%p} cannot start the reader (%s) - not starting", static_cast<void *>(this), why.c_str());
        return false;
    }
    readerStarted_.wait();

    monitorStarted_.reset();
    monitorStopped_.reset();
    // Raised before the thread exists, because the monitor tests it as soon as it runs and would
    // otherwise leave at once.
    monitorRunning_.store(true);
    // Only wakes leafQ on a registration change.
    if (!startThread(monitor_, ThreadClass::normal, "leafRegMonitor", [this] { registrationMonitorThread(); }, &why)) {
        monitorRunning_.store(false);
        LeafLog::error("{%p} cannot start the registration monitor (%s) - not starting", static_cast<void *>(this),
                       why.c_str());
        // started_ is still false here, so stop() would skip the teardown and it has to be done in
        // place. The reader may already have opened a connection, so the order is that of stop():
        // end the reader, join it, stop the writer, and only then close the socket and free the
        // TLS objects.
        readerRunning_.store(false);
        shutdownSocket();
        readerStopped_.wait();
        reader_.join();
        writer_.stop();
        closeSocket();
        releaseTlsObjects();
        return false;
    }
    monitorStarted_.wait();
    // Set last, so that stop() takes down threads only when both of them were started.
    started_.store(true);
    return true;
}

void Leaf::registrationMonitorThread() {
    LeafLog::debug("{%p} registration monitor started", static_cast<void *>(this));
    monitorStarted_.notify();
    while (monitorRunning_.load()) {
        // The thread sends nothing itself: each wake becomes a task, which keeps the registration
        // work on leafQ.
        registrationWake_.wait();
        // stop() uses the same wake to end the wait, so the flag is tested again before anything
        // is queued.
        if (!monitorRunning_.load()) break;
        queue_.submit("registrationMonitorThread", [this] { sendStreamRegistration(); });
    }
    LeafLog::debug("{%p} registration monitor stopped", static_cast<void *>(this));
    monitorStopped_.notify();
}

void Leaf::stop() {
    if (hollow_) return;
    LeafLog::debug("{%p} stopping...", static_cast<void *>(this));
    // The exchange lets one caller do the teardown. Another stop() at the same time skips it and
    // returns without waiting for it to finish.
    if (started_.exchange(false)) {
        // The flag falls before the wake; the other way round the monitor could wake, still see
        // true and go back to waiting with no further wake to come.
        monitorRunning_.store(false);
        registrationWake_.notify();
        monitorStopped_.wait();
        if (monitor_.joinable()) monitor_.join();

        readerRunning_.store(false);
        // Shutting down ends a blocked read but keeps the descriptor open. It is closed after the
        // join, so its number cannot be reused while the reader still works with it.
        shutdownSocket();
        readerStopped_.wait();
        if (reader_.joinable()) reader_.join();

        writer_.stop();
        closeSocket();
        udpAllowed_.store(false);
        // Frames the reader posted last run before the link reports stopped.
        queue_.submitAndWait("stop", [] {});
        // Comes last because the reader, the writer and the tasks drained above may use these
        // objects.
        releaseTlsObjects();
    }
    LeafLog::debug("{%p} stopped", static_cast<void *>(this));
}

void Leaf::onNetworkConnectivityChanged(bool connected) {
    LeafLog::debug("networkConnected: %s", connected ? "connected" : "disconnected");
    // Only the return of the network acts here. A loss leaves the pause as it is, and
    // networkAvailable() reads the shared flag instead.
    if (connected) {
        currentPause_.store(0);
        pauseShortCut_.store(true);
    }
}

// --------------------------------------------------------- socket and TLS

void Leaf::releaseTlsObjects() {
    // A failed start, stop() and the destructor all come through here, so each pointer is cleared
    // once freed and a later call finds nothing to free twice. The QUIC connection goes before the
    // context it belongs to.
    releaseQuicConnection();
    if (quicContext_ != nullptr) {
        SSL_CTX_free(quicContext_);
        quicContext_ = nullptr;
    }
    if (ssl_ != nullptr) {
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    if (tlsContext_ != nullptr) {
        SSL_CTX_free(tlsContext_);
        tlsContext_ = nullptr;
    }
}

void Leaf::closeSocket() {
    // The same lock guards shutdownSocket(), which therefore sees either an open descriptor or -1,
    // never a number that was closed and given to another file.
    std::lock_guard<std::mutex> lock(fdMutex_);
    if (socket_ >= 0) {
        ::close(socket_);
        socket_ = -1;
    }
    quicSocket_.store(false);
    quicDrop_.store(false);
}

void Leaf::shutdownSocket() {
    std::lock_guard<std::mutex> lock(fdMutex_);
    if (socket_ < 0) return;
    if (quicSocket_.load()) {
        // The mark is set before the shutdown, so a reader woken by it already finds the drop
        // requested. For QUIC only the receiving side is shut; the sending side stays open.
        quicDrop_.store(true);
        ::shutdown(socket_, SHUT_RD);
    } else {
        ::shutdown(socket_, SHUT_RDWR);
    }
}

// ------------------------------------------------------- connection events

void Leaf::onConnected() {
    writer_.setSocketMutex(&socketMutex_);
    // A connection that came up over QUIC has quic_ set and is written through it; otherwise the
    // writer uses the TLS session.
    const bool writing = quic_ != nullptr ? writer_.start(quic_.get()) : writer_.start(ssl_);
    if (!writing) {
        // Nothing could be sent on it: the reader ends the connection at its
        // next read and connects again after its pause.
        LeafLog::error("{%p} no writer for the connection: closing it", static_cast<void *>(this));
        shutdownSocket();
    }
    // Server tokens and open transactions belong to the previous connection, so they go before
    // connected_ lets new requests through.
    forgetServerTokens();
    transactions_.clear();
    connected_.store(true);
    transportReady_.store(true);
    // Queued before the monitor is woken, so the hello is ahead of the registration this wake
    // leads to.
    queue_.submit("sendHello", [this] { sendHello(); });
    registrationWake_.notify();
}

void Leaf::onDisconnected() {
    transactions_.clear();
    // Both flags fall before the streams are told, so a receiver that looks at the link from its
    // callback no longer finds it connected.
    connected_.store(false);
    transportReady_.store(false);
    for (const auto &record : streams_) {
        record->target->onStreamDisconnected(this, record->clientToken, IStreamNotifications::drConnectionLost);
    }
    // Reason 1 says that the network itself is down, 3 that the connection ended while the network
    // was available.
    notifyDisconnected(networkAvailable() ? 3 : 1);
    forgetServerTokens();
}

void Leaf::performHouseKeeping() {
    if (hollow_) return;
    queue_.submit("performHouseKeeping", [this] { runHouseKeeping(); });
}

void Leaf::runHouseKeeping() {
    // The task may have been queued before stop() and run after it.
    if (!started_.load()) return;
    if (!isConnected()) {
        // With no connection left no answer can arrive, and a time-out would only drop what is
        // already gone, so open transactions are discarded instead of expired.
        transactions_.clear();
        return;
    }
    transactions_.expire();
    if (streamer_ != nullptr) streamer_->performHouseKeeping();
    updateStreamUploadPath();
}

// ------------------------------------------------------------ notifications

std::string Leaf::connectionDetail(const char *extraKey, int64_t extraValue, const char *extraKey2,
                                   int64_t extraValue2) const {
    nlohmann::json detail = nlohmann::json::object();
    detail["internalId"] = linkId_;
    {
        // A redirect rewrites the selected endpoint under this lock on the
        // reader thread while "leafQ" reports: the texts are copied here.
        std::lock_guard<std::mutex> lock(currentMutex_);
        // Before an endpoint is selected the object carries just the link id and the extras.
        if (current_ != nullptr) {
            detail["host"] = current_->host();
            detail["port"] = current_->port();
            detail["protocol"] = current_->protocolName();
            detail["path"] = current_->path();
        }
    }
    if (extraKey != nullptr) detail[extraKey] = extraValue;
    if (extraKey2 != nullptr) detail[extraKey2] = extraValue2;
    nlohmann::json document = nlohmann::json::object();
    document["zuvanpointConnectionDetail"] = std::move(detail);
    // dump() throws on invalid UTF-8 by default; with the replace handler a bad byte in a host or
    // path becomes a replacement character and the notification still goes out.
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void Leaf::notifyConnecting() {
    // The text is a temporary that lives until the call returns, so a receiver that needs it
    // longer must copy it. The other notifications work the same way.
    if (target_ != nullptr) target_->onLeafConnecting(this, context_, connectionDetail().c_str());
}

void Leaf::notifyPausing(int32_t msToNext, int32_t reason) {
    if (target_ != nullptr) {
        target_->onLeafPausingConnectionAttempt(
            this, context_, connectionDetail("msToNextConnectionAttempt", msToNext, "reason", reason).c_str());
    }
}

void Leaf::notifyConnected(uint64_t connectMs) {
    if (target_ != nullptr) {
        target_->onLeafConnected(this, context_,
                                 connectionDetail("connectMs", static_cast<int64_t>(connectMs)).c_str());
    }
}

void Leaf::notifyDisconnected(int32_t reason) {
    if (target_ != nullptr) target_->onLeafDisconnected(this, context_, connectionDetail("reason", reason).c_str());
}

// ------------------------------------------------------- control exchanges

int32_t Leaf::currentTransactionTimeoutMs() const {
    std::lock_guard<std::mutex> lock(currentMutex_);
    // With no endpoint selected there is no configured value, and 10 seconds apply.
    return current_ != nullptr ? current_->entry.transactionTimeoutMs : 10000;
}

void Leaf::sendHello() {
    // The connection may have ended between the queuing of this task and its run.
    if (!isConnected()) return;
    LeafLog::debug("{%p} sending hello", static_cast<void *>(this));
    ProtocolUtils::OutboundMessage message(&messagePool_, &writer_, ProtocolUtils::kOpHello);
    message.payload() = helloPayload();
    message.setHasPayload(true);
    // Sent with 0 and without an entry in transactions_, so an unanswered hello never times the
    // connection out, unlike a round-trip request.
    message.send(0);
}

std::vector<uint8_t> Leaf::helloFrame() {
    const std::string payload = helloPayload().dump();
    std::vector<uint8_t> frame(ProtocolUtils::kMessageHeaderBytes + payload.size());
    // The length field counts the payload alone, without the header. The cast to 16 bits loses
    // nothing because the payload is the short, fixed capability list.
    ProtocolUtils::MessageHeader header{ProtocolUtils::kProtocolVersion, 0, ProtocolUtils::kOpHello, 0,
                                        static_cast<uint16_t>(payload.size())};
    ProtocolUtils::writeHeader(frame.data(), header);
    ProtocolUtils::frameToNetworkOrder(frame.data());
    memcpy(frame.data() + ProtocolUtils::kMessageHeaderBytes, payload.data(), payload.size());
    return frame;
}

void Leaf::sendRoundtripRequest() {
    if (hollow_) return;
    queue_.submit("sendRoundtripRequest", [this] { sendRoundtripRequestMessage(); });
}

void Leaf::sendRoundtripRequestMessage() {
    if (!isConnected()) return;
    const int64_t now = Utils::steadyNowMs();
    const int32_t timeoutMs = currentTransactionTimeoutMs();
    LeafLog::debug("{%p} sending roundtrip request, ttms=%d", static_cast<void *>(this), timeoutMs);
    ProtocolUtils::OutboundMessage message(&messagePool_, &writer_, ProtocolUtils::kOpRoundtrip);
    // A reading of this process's steady clock. The response handler takes the value it gets back
    // from the same clock, so the relay's own time does not enter the round trip.
    message.payload()["clientTs"] = static_cast<uint64_t>(now);
    if (streamer_ != nullptr && streamer_->isRunning()) {
        // The relay learns whether UDP media still reach this link: a
        // receipt within three keepalive intervals counts.
        const int64_t lastRx = streamer_->lastReceiveMs();
        const int64_t clockNow = clockMs();
        // The interval is held between 5 and 60 seconds, and 3000 is three intervals in
        // milliseconds: 10 s gives 30000, 1 s counts as 5 and gives 15000, 120 s counts as 60 and
        // gives 180000.
        const int64_t windowMs =
            static_cast<int64_t>(std::min(60, std::max(5, udpStreaming_.keepaliveIntervalSecs))) * 3000;
        // 0 stands for nothing received yet. When the receipt is missing or too old, both keys are
        // left out rather than sent as false.
        if (lastRx != 0 && lastRx <= clockNow && clockNow - lastRx <= windowMs) {
            message.payload()["skuUdpRxOk"] = true;
            message.payload()["skuUdpLastRxTs"] = lastRx;
        }
    }
    message.setHasPayload(true);
    // The transaction is entered before the message leaves, so even a very fast answer finds it.
    // If none comes in time, onTransactionTimeout() drops the connection.
    message.send(transactions_.add(&Leaf::onTransactionTimeout, this, static_cast<uint32_t>(timeoutMs)));
}

uint32_t Leaf::roundtripRating(uint32_t ms) {
    static const struct {
        uint32_t below;
        uint32_t rating;
    } kTable[] = {{2, 100}, {5, 90}, {10, 80}, {15, 70}, {20, 60}, {25, 50},
                  {30, 40}, {40, 30}, {50, 20}, {75, 10}, {100, 5}};
    for (const auto &row : kTable) {
        // Rows ascend and their bounds are exclusive, so the first match wins: 1 ms rates 100, 2
        // ms rates 90, 99 ms rates 5, and 100 ms or more falls through to 1.
        if (ms < row.below) return row.rating;
    }
    return 1;
}

void Leaf::handleRoundtripResponse(ProtocolUtils::InboundMessage &message) {
    // A relay may send these unasked and at any rate: every line is throttled.
    logRepeated(kLogDebug, "{%p} handleIncoming_roundtrip_Response", static_cast<void *>(this));
    if (!message.parse()) {
        logRepeated(kLogError, "{%p} handleIncoming_roundtrip_Response - cannot parse payload",
                    static_cast<void *>(this));
        return;
    }
    const uint64_t now = static_cast<uint64_t>(Utils::steadyNowMs());
    uint64_t clientTs = 0;
    uint64_t serverRx = 0;
    uint64_t serverTx = 0;
    message.getUint64("clientTs", clientTs);
    message.getUint64("serverIoRxTsNs", serverRx);
    message.getUint64("serverIoTxTsNs", serverTx);
    // The subtraction below is unsigned; a later clientTs would wrap round to a huge round trip.
    if (now < clientTs) {
        logRepeated(kLogError, "{%p} handleIncoming_roundtrip_Response - now %llu is before clientTs %llu !!",
                    static_cast<void *>(this), static_cast<unsigned long long>(now),
                    static_cast<unsigned long long>(clientTs));
        return;
    }
    const uint32_t roundtripMs = static_cast<uint32_t>(now - clientTs);
    const uint32_t rating = roundtripRating(roundtripMs);
    // The relay's stamps are in nanoseconds: a difference of 2500000 gives 2.5 ms. -1 reports that
    // a stamp was missing.
    const float serverMs = (serverRx != 0 && serverTx != 0)
                               ? static_cast<float>(static_cast<double>(serverTx - serverRx) / 1000000.0)
                               : -1.0f;
    logRepeated(kLogDebug, "{%p} roundtrip result: ms=%u, rating=%u, srv=%f", static_cast<void *>(this), roundtripMs,
                rating, static_cast<double>(serverMs));
    if (target_ == nullptr) return;
    // connectionDetail() takes two integer extras at most, and this report adds three values, one
    // of them fractional. The text is therefore parsed again and extended through a reference into
    // the document.
    const std::string detailText = connectionDetail();
    nlohmann::json document;
    ConfigurationObjects::parseJsonText(detailText.data(), detailText.size(), document);
    nlohmann::json &detail = document["zuvanpointConnectionDetail"];
    detail["rtMs"] = roundtripMs;
    detail["rating"] = rating;
    detail["serverProcessingMs"] = serverMs;
    target_->onLeafRoundtripReport(this, context_,
                                   document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}

void Leaf::onTransactionTimeout(uint32_t id, Leaf *link) {
    if (link == nullptr) return;
    // Posted instead of run here, so the drop happens as a leafQ task of its own and not inside
    // the code that found the time-out.
    link->queue_.submit("onTransactionTimeout", [link, id] {
        LeafLog::error("{%p} transaction timeout on txn %u, dropping connection", static_cast<void *>(link), id);
        link->dropConnection();
    });
}

void Leaf::dropConnection() {
    // The reader sees the connection end, closes the socket and reports.
    shutdownSocket();
    // Done at once, without waiting for onDisconnected(), so nothing more is sent under tokens of
    // the connection being dropped.
    forgetServerTokens();
}
