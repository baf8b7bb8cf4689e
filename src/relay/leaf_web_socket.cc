// The WebSocket side of the relay link's reader: the upgrade of a fresh TLS
// connection (with the server's redirects) and the reading of WebSocket
// frames, each binary frame carrying one relay-link frame.

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "foundation/network_utils.h"
#include "foundation/utils_encoding.h"
#include "foundation/utils_http.h"
#include "foundation/utils_text.h"
#include "foundation/utils_time.h"
#include "media/pool_shortage_log.h"
#include "media/referenced_buffer.h"
#include "relay/leaf.h"
#include "relay/leaf_log.h"
#include "relay/ssl_entry_guard.h"
#include "relay/web_socket_frames.h"
#include "shared/crypto_errors.h"
#include "shared/crypto_random.h"
#include "shared/web_socket_handshake.h"

namespace {

constexpr char kSubprotocol[] = "zvt-zuvanpoint-v1";
constexpr size_t kMaxUpgradeAnswerBytes = 4096;
constexpr size_t kWebSocketReadBytes = 1024;
constexpr int kWaitStepMs = 100;

// Waits up to 100 ms in the direction SSL asked for, reading unless it wants to write. The poll
// result is ignored: callers retry the SSL call and check their own stop conditions either way.
void waitForSocket(int fd, int err) {
    pollfd p{fd, static_cast<short>(err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    poll(&p, 1, kWaitStepMs);
}

// The port a redirect without one takes.
int32_t defaultPortOf(int32_t protocol) { return protocol == kLinkTransportWss ? 8443 : 7443; }

}  // namespace

std::string Leaf::webSocketUpgradeRequest(const ZpTracker &tracker, const std::string &key) {
    std::string request = "GET " + tracker.path() + " HTTP/1.1\r\n";
    request += "Host: " + tracker.host() + ":" + std::to_string(tracker.port()) + "\r\n";
    request += "Upgrade: websocket\r\nConnection: Upgrade\r\n";
    request += "Sec-WebSocket-Key: " + key + "\r\n";
    request += "Sec-WebSocket-Version: 13\r\n";
    // The link's own subprotocol comes first and the configured ones follow after a comma, so
    // "a,b" is offered as zvt-zuvanpoint-v1,a,b.
    request += std::string("Sec-WebSocket-Protocol: ") + kSubprotocol;
    if (!tracker.additionalProtocols().empty()) request += "," + tracker.additionalProtocols();
    request += "\r\n\r\n";
    return request;
}

int Leaf::socketFd() {
    std::lock_guard<std::mutex> lock(fdMutex_);
    return socket_;
}

// Sends the HTTP upgrade, collects the answer up to its blank line, then either follows a redirect
// or checks the handshake. Bytes after the head go to `decoder`, so the same decoder must be
// passed on to readWebSocketFrames.
Leaf::UpgradeOutcome Leaf::upgradeWebSocket(ZpTracker &tracker, WebSocketFrameDecoder &decoder) {
    LeafLog::debug("{%p} waiting for websocket handshake", static_cast<void *>(this));
    // RFC 6455 asks for 16 random bytes. In Base64 they make a 24-character key, from which the
    // server derives the accept value checked below.
    uint8_t nonce[16];
    Crypto::randomBytes(nonce, sizeof(nonce));
    const std::string key = Utils::base64Encode(nonce, sizeof(nonce));
    const std::string request = webSocketUpgradeRequest(tracker, key);

    const int fd = socketFd();
    // One deadline covers sending and receiving together. The cast comes before the multiplication
    // so that a large number of seconds does not overflow 32 bits.
    const int64_t deadlineMs = Utils::steadyNowMs() + static_cast<int64_t>(tracker.entry.connectionTimeoutSecs) * 1000;
    auto inTime = [&] { return readerRunning_.load() && networkAvailable() && Utils::steadyNowMs() < deadlineMs; };

    size_t written = 0;
    // SSL_write may take only part of the request, so `written` marks where the rest begins. After
    // a want-read or want-write the next call repeats the same pointer and length, as OpenSSL
    // requires by default.
    while (written < request.size()) {
        int err;
        {
            // The lock spans a single SSL call and ends before the wait, so other users of ssl_
            // are not held up for 100 ms.
            std::lock_guard<std::mutex> lock(socketMutex_);
            SslEntryGuard guard(ssl_);
            // SSL_get_error also looks at the thread's error queue: a stale entry left there could
            // make a plain retry look like a failure.
            ERR_clear_error();
            const int n = SSL_write(ssl_, request.data() + written, static_cast<int>(request.size() - written));
            if (n > 0) {
                written += static_cast<size_t>(n);
                continue;
            }
            err = SSL_get_error(ssl_, n);
        }
        if ((err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) && inTime()) {
            waitForSocket(fd, err);
            continue;
        }
        LeafLog::error("{%p} SSL_write() failed for %s://%s:%d, err=%d", static_cast<void *>(this),
                       tracker.protocolName(), tracker.logHost().c_str(), tracker.port(), err);
        return UpgradeOutcome::failed;
    }

    // The answer ends at its blank line; what follows it is already the
    // WebSocket stream.
    std::string answer;
    size_t headEnd = std::string::npos;
    char chunk[kMaxUpgradeAnswerBytes];
    while (headEnd == std::string::npos) {
        if (!readerRunning_.load() || !networkAvailable()) return UpgradeOutcome::failed;
        if (Utils::steadyNowMs() >= deadlineMs) {
            LeafLog::error("{%p} no WebSocket upgrade response within %d s", static_cast<void *>(this),
                           static_cast<int>(tracker.entry.connectionTimeoutSecs));
            return UpgradeOutcome::failed;
        }
        // Gives up when 4096 bytes hold no blank line. The check also guarantees that the SSL_read
        // below asks for at least one byte: with 4000 bytes collected it asks for 96.
        if (answer.size() >= kMaxUpgradeAnswerBytes) {
            LeafLog::error("{%p} WebSocket upgrade response exceeds %zu bytes", static_cast<void *>(this),
                           kMaxUpgradeAnswerBytes);
            return UpgradeOutcome::failed;
        }
        int n;
        int err = SSL_ERROR_NONE;
        {
            std::lock_guard<std::mutex> lock(socketMutex_);
            SslEntryGuard guard(ssl_);
            ERR_clear_error();
            n = SSL_read(ssl_, chunk, static_cast<int>(kMaxUpgradeAnswerBytes - answer.size()));
            if (n <= 0) err = SSL_get_error(ssl_, n);
        }
        if (n > 0) {
            // The blank line can be split between reads, so the search steps back 3 bytes: if 200
            // bytes end in \r\n\r and the next read brings \n, it starts at 197 and finds the
            // match there.
            const size_t searchFrom = answer.size() >= 3 ? answer.size() - 3 : 0;
            answer.append(chunk, static_cast<size_t>(n));
            headEnd = answer.find("\r\n\r\n", searchFrom);
            continue;
        }
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            waitForSocket(fd, err);
            continue;
        }
        if (err == SSL_ERROR_SSL) {
            for (const std::string &line : Crypto::getOpenSslErrors()) {
                LeafLog::error("{%p:%d} ssl error - %s", static_cast<void *>(this), 1964, line.c_str());
            }
        }
        return UpgradeOutcome::failed;
    }
    // Moves from the start of the blank line to its end. With the match at 150 in 200 bytes,
    // headEnd becomes 154, and the last 46 bytes go to the decoder before resize drops them.
    headEnd += 4;
    if (answer.size() > headEnd) {
        decoder.append(reinterpret_cast<const uint8_t *>(answer.data()) + headEnd, answer.size() - headEnd);
    }
    answer.resize(headEnd);
    const Utils::HttpResponse response = Utils::parseHttpResponse(answer);
    // A redirect is handled before the upgrade check, which needs status 101. The outcome is
    // `redirected` even when the location was unusable; the tracker then has no redirect set.
    if (response.statusCode >= 300 && response.statusCode <= 399) {
        followRedirect(tracker, Utils::findHttpHeader(response, "location"));
        return UpgradeOutcome::redirected;
    }
    std::string error;
    if (!Utils::verifyWebSocketUpgrade(response, key.c_str(), error)) {
        // The error holds the server's Sec-WebSocket-Accept value: escaped,
        // and so is the error's own line break.
        LeafLog::error("{%p} not a valid WebSocket upgrade response: %s", static_cast<void *>(this),
                       Utils::logSafe(error, 400).c_str());
        return UpgradeOutcome::failed;
    }
    transportReady_.store(true);
    return UpgradeOutcome::upgraded;
}

// Builds the new endpoint in a local without the lock and publishes it in one assignment at the
// end. It only records the target and opens no connection.
void Leaf::followRedirect(ZpTracker &tracker, const std::string &location) {
    ZpEndpoint target;
    bool usable = false;
    if (location.empty()) {
        LeafLog::error("{%p} no location header in redirect", static_cast<void *>(this));
    } else {
        LeafLog::debug("{%p} redirecting to %s", static_cast<void *>(this), Utils::logSafe(location).c_str());
        std::string scheme;
        uint32_t port = 0;
        Utils::splitUrl(location, scheme, target.host, port, target.path);
        std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // The upgrade starts as an HTTPS request, so a server may name https where the link's
        // transport is called wss.
        if (scheme == "https") scheme = "wss";
        target.protocol = linkTransportFromString(scheme);
        // An unknown scheme or a missing host cannot be connected to: the
        // tracker stays on its configured endpoint.
        if (target.protocol < 0 || target.host.empty()) {
            LeafLog::error("{%p} unusable redirect location %s", static_cast<void *>(this),
                           Utils::logSafe(location).c_str());
        } else {
            // Port 0 counts as not given: wss then takes 8443, another transport 7443.
            target.port = port != 0 ? static_cast<int32_t>(port) : defaultPortOf(target.protocol);
            if (target.path.empty()) target.path = "/";
            target.additionalProtocols = tracker.configured.additionalProtocols;
            target.inUse = true;
            usable = true;
        }
    }
    // Other threads read the selected endpoint under the tracker mutex.
    std::lock_guard<std::mutex> lock(currentMutex_);
    // Cleared in either case, so an unusable location also drops an earlier redirect.
    tracker.clearRedirect();
    if (usable) tracker.redirect = target;
}

// Reads the socket in pieces of up to 1024 bytes and feeds them to the decoder until the
// connection fails, a stop condition appears or a frame ends the reading.
Leaf::ReadEnd Leaf::readWebSocketFrames(const ZpTracker &tracker, WebSocketFrameDecoder &decoder) {
    const int fd = socketFd();
    uint8_t chunk[kWebSocketReadBytes];
    // The decoder is drained before the first read: complete frames that arrived with the upgrade
    // answer would otherwise wait until the server sends something more.
    ReadEnd end = ReadEnd::error;
    // Bytes that came with the upgrade answer.
    if (!handleWebSocketFrames(tracker, decoder, end)) return end;
    if (cluster_.connectionStrategy == 1 && currentIndex_ > 0) {
        LeafLog::debug("{%p} native websocket failback polling active on cluster index %zd", static_cast<void *>(this),
                       static_cast<ssize_t>(currentIndex_));
    }
    while (true) {
        // Checked on every round. On an idle link the 100 ms wait brings the loop back here, so a
        // stop is noticed without traffic.
        if (!readerRunning_.load() || !networkAvailable()) return ReadEnd::flags;
        if (checkFailback(true, true)) return ReadEnd::error;
        int n;
        int err = SSL_ERROR_NONE;
        {
            std::lock_guard<std::mutex> lock(socketMutex_);
            SslEntryGuard guard(ssl_);
            ERR_clear_error();
            n = SSL_read(ssl_, chunk, static_cast<int>(sizeof(chunk)));
            if (n <= 0) err = SSL_get_error(ssl_, n);
        }
        if (n > 0) {
            decoder.append(chunk, static_cast<size_t>(n));
            if (!handleWebSocketFrames(tracker, decoder, end)) return end;
            // Reads again without polling: SSL may still hold decrypted bytes that a poll on the
            // socket cannot see.
            continue;
        }
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            waitForSocket(fd, err);
            continue;
        }
        // A peer that closes TCP without a TLS close arrives as SSL_ERROR_SSL with this reason. It
        // ends the reading like other errors but is not logged. Peeking leaves the error queue
        // intact for getOpenSslErrors.
        const bool endOfStream = err == SSL_ERROR_SSL && ERR_GET_LIB(ERR_peek_error()) == ERR_LIB_SSL &&
                                 ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
        if (err == SSL_ERROR_SSL && !endOfStream) {
            for (const std::string &line : Crypto::getOpenSslErrors()) {
                LeafLog::error("{%p:%d} ssl error - %s", static_cast<void *>(this), 2290, line.c_str());
            }
        }
        return ReadEnd::error;
    }
}

// Handles every complete frame the decoder holds. True means that more bytes are needed; false
// means that reading ends, with `end` giving the reason. It starts as `error`, and only a bad
// relay-link header changes it to protocolPause.
bool Leaf::handleWebSocketFrames(const ZpTracker &tracker, WebSocketFrameDecoder &decoder, ReadEnd &end) {
    end = ReadEnd::error;
    while (true) {
        const WebSocketFrameDecoder::Result result = decoder.next();
        switch (result) {
            case WebSocketFrameDecoder::Result::needMore:
                return true;
            case WebSocketFrameDecoder::Result::error:
                LeafLog::error("{%p} %s", static_cast<void *>(this), decoder.note().c_str());
                return false;
            // The frames below leave the connection up and come at the
            // server's pace: their lines are throttled.
            case WebSocketFrameDecoder::Result::skipped:
                logRepeated(kLogWarning, "{%p} %s", static_cast<void *>(this), decoder.note().c_str());
                break;
            case WebSocketFrameDecoder::Result::close:
                LeafLog::debug("{%p} received WebSocket Close frame", static_cast<void *>(this));
                return false;
            case WebSocketFrameDecoder::Result::pong:
                logRepeated(kLogDebug, "{%p} received WebSocket Pong (%zu bytes)", static_cast<void *>(this),
                            decoder.payload().size());
                break;
            case WebSocketFrameDecoder::Result::ping: {
                const std::vector<uint8_t> &payload = decoder.payload();
                ReferencedBuffer *buffer = messagePool_.acquire(payload.data(), payload.size());
                // A pool shortage costs one Pong, not the connection.
                if (buffer == nullptr) {
                    logPoolShortage(kLogError, kLeafLogTag, PoolCap::kBuffers,
                                    "{%p} failed to allocate buffer for WebSocket Pong", static_cast<void *>(this));
                    break;
                }
                // A Pong carries the ping's payload and has no relay-link header, so the writer
                // must not convert its first bytes to network order.
                buffer->setFlags(TcpSslSocketWriter::kFlagSkipHeaderConversion |
                                 TcpSslSocketWriter::kFlagWebSocketPong);
                writer_.enqueue(buffer);
                buffer->release();
                logRepeated(kLogDebug, "{%p} queued WebSocket Pong (%zu bytes)", static_cast<void *>(this),
                            payload.size());
                break;
            }
            case WebSocketFrameDecoder::Result::binary: {
                std::vector<uint8_t> &frame = decoder.payload();
                std::string error;
                // Comes first because readHeader copies 10 bytes whatever the frame's size.
                if (frame.size() < ProtocolUtils::kMessageHeaderBytes) {
                    error = "WebSocket binary frame of " + std::to_string(frame.size()) + " bytes holds no frame header";
                } else if (ProtocolUtils::readHeader(frame.data()).isValid(error)) {
                    ProtocolUtils::frameToHostOrder(frame.data());
                    const size_t announced = ProtocolUtils::readHeader(frame.data()).length;
                    // A binary frame must hold exactly one relay frame: 90 announced bytes plus
                    // the 10-byte header need a frame of 100. A shorter or longer one ends the
                    // reading.
                    if (announced + ProtocolUtils::kMessageHeaderBytes != frame.size()) {
                        error = "WebSocket binary frame of " + std::to_string(frame.size()) +
                                " bytes holds a frame announcing " + std::to_string(announced) + " payload bytes";
                    }
                } else {
                    // A header the link does not speak: as on a direct connection.
                    const int32_t pause = securityPauseMs();
                    currentPause_.store(pause);
                    LeafLog::error("{%p} %s - pausing for %ld milliseconds for %s://%s:%d", static_cast<void *>(this),
                                   error.c_str(), static_cast<long>(pause), tracker.protocolName(),
                                   tracker.logHost().c_str(), tracker.port());
                    end = ReadEnd::protocolPause;
                    return false;
                }
                // isValid leaves `error` alone on success, so text found here comes from one of
                // the two size checks.
                if (!error.empty()) {
                    LeafLog::error("{%p} %s", static_cast<void *>(this), error.c_str());
                    return false;
                }
                postFrame(frame.data(), frame.size());
                currentPause_.store(0);
                break;
            }
        }
    }
}

// Runs the same frame handling without a socket and drops the `end` reason. Accepted frames still
// reach postFrame, and pings still use messagePool_ and writer_.
bool Leaf::handleWebSocketFramesForFuzzing(const ZpTracker &tracker, WebSocketFrameDecoder &decoder) {
    ReadEnd end = ReadEnd::error;
    return handleWebSocketFrames(tracker, decoder, end);
}
