/*
 * Runs the relay's QUIC side on loopback with ngtcp2 and GnuTLS, together with a test client that
 * speaks the same protocol. Both ends share Peer, which wraps one ngtcp2 connection, its TLS
 * session and a single bidirectional stream. The listener does its ngtcp2 work on one thread:
 * other threads queue commands under a mutex and wake it through an eventfd, and its handlers run
 * on that thread. The client has no command queue; its thread and the test's calls take turns on
 * the Peer under one mutex. Credentials must outlive the sessions that use them, so both
 * destructors join the thread and drop peers first.
 */
#include "support/relay_stand_in_quic.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "support/test_certificates.h"

// Has to stay an array, not a pointer, because exportKeying() takes the label's length with
// sizeof.
const char kRelayKeyingLabel[] = "QDLSXLVHX-fmpsoqhm-igypz";
const char kRelayAlpn[] = "zvt-zuvanpoint-v1";

namespace {

// Every connection id issued here has this length. Packets with a short header do not carry the
// length of their id, so onDatagram() has to pass the same value to the decoder.
constexpr size_t kCidLength = 18;
// Upper bound of each packet written; flush() and sendClose() size their buffers with it.
constexpr size_t kDatagramBytes = 1452;
// QUIC works with TLS 1.3 only and forbids its middlebox compatibility mode, hence the single
// version and the first keyword.
const char kPriority[] =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:+AES-128-CCM";

// ngtcp2 wants nanoseconds from a clock that never runs backwards. The initial timestamp and all
// later calls must use this same clock, or timers would be computed against a different origin.
ngtcp2_tstamp nowTs() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

void randomBytes(uint8_t *dest, size_t length) { gnutls_rnd(GNUTLS_RND_RANDOM, dest, length); }

void randCallback(uint8_t *dest, size_t length, const ngtcp2_rand_ctx *) { randomBytes(dest, length); }

ngtcp2_cid randomCid() {
    uint8_t data[kCidLength];
    randomBytes(data, sizeof(data));
    ngtcp2_cid cid;
    ngtcp2_cid_init(&cid, data, sizeof(data));
    return cid;
}

// Built with an explicit length, since ids are random bytes and may contain zeros.
std::string cidKey(const uint8_t *data, size_t length) {
    return std::string(reinterpret_cast<const char *>(data), length);
}

// The PEM texts are joined in chain order and the key is taken from the first entry, so the leaf
// certificate must come first. An empty chain gives credentials without a certificate, which is
// how a client connects without an identity.
gnutls_certificate_credentials_t makeCredentials(const std::vector<const TestCertificate *> &chain) {
    gnutls_certificate_credentials_t credentials = nullptr;
    gnutls_certificate_allocate_credentials(&credentials);
    if (!chain.empty()) {
        std::string pem;
        for (const TestCertificate *certificate : chain) pem += certificate->certificatePem();
        const std::string &key = chain.front()->privateKeyPem();
        gnutls_datum_t certificateDatum{reinterpret_cast<unsigned char *>(const_cast<char *>(pem.data())),
                                        static_cast<unsigned>(pem.size())};
        gnutls_datum_t keyDatum{reinterpret_cast<unsigned char *>(const_cast<char *>(key.data())),
                                static_cast<unsigned>(key.size())};
        gnutls_certificate_set_x509_key_mem2(credentials, &certificateDatum, &keyDatum, GNUTLS_X509_FMT_PEM,
                                             nullptr, 0);
    }
    return credentials;
}

std::string subjectOf(const std::vector<uint8_t> &der) {
    // d2i_X509 advances the pointer it is given, so it gets a copy and not the vector's own.
    const unsigned char *p = der.data();
    X509 *certificate = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (certificate == nullptr) return std::string();
    char subject[512] = {};
    X509_NAME_oneline(X509_get_subject_name(certificate), subject, sizeof(subject));
    X509_free(certificate);
    return subject;
}

// Any family other than AF_INET6 counts as IPv4.
socklen_t lengthOf(const sockaddr_storage &address) {
    return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

}  // namespace

// One QUIC connection and its single stream, on either side.
struct QuicRelayListener::Peer {
    QuicRelayListener *owner = nullptr;  // null on the client side
    ngtcp2_conn *conn = nullptr;
    gnutls_session_t session = nullptr;
    ngtcp2_crypto_conn_ref ref{};
    sockaddr_storage local{};
    sockaddr_storage remote{};
    // Stays -1 until opened() assigns the number from the handler. finish() reads it to tell
    // whether the connection was ever reported as open.
    int index = -1;
    int64_t stream = -1;
    // Unacknowledged stream bytes stay in place until acknowledged: ngtcp2
    // keeps pointers into them for retransmission.
    std::deque<std::vector<uint8_t>> chunks;
    // Index of the first chunk not yet wholly taken by ngtcp2; the chunks before it only wait for
    // acknowledgement. sendPos is the position inside that chunk.
    size_t sendChunk = 0;
    size_t sendPos = 0;
    // Stream offset of the first byte of chunks.front(). It moves on as acknowledged chunks are
    // dropped.
    uint64_t frontOffset = 0;
    uint64_t ackedEnd = 0;
    std::vector<uint8_t> inbound;  // client side
    // Listener side: stream bytes, and the finished handshake.
    std::function<void(const uint8_t *, size_t)> onData;
    std::function<void(Peer &)> onOpened;
    // Ids under which datagrams reach this peer, filled on the listener side only. finish() uses
    // the list to clear the routing table.
    std::vector<std::string> cids;
    bool handshakeDone = false;
    // A silenced peer ignores input and sends nothing, yet stays in the peer list and counts as
    // live, like a relay that has gone quiet.
    bool silenced = false;
    // Once set, the connection is neither read nor flushed any more; on the listener side finish()
    // then removes it.
    bool ended = false;
    bool peerClosed = false;
    uint64_t peerCloseCode = 0;

    ~Peer() {
        // The connection holds the session as its native TLS handle, so it is deleted first.
        if (conn != nullptr) ngtcp2_conn_del(conn);
        if (session != nullptr) gnutls_deinit(session);
    }

    // The result points into this Peer's own address fields, so it is valid only while the Peer
    // stays where it is.
    ngtcp2_path path() {
        ngtcp2_path p{};
        p.local.addr = reinterpret_cast<ngtcp2_sockaddr *>(&local);
        p.local.addrlen = lengthOf(local);
        p.remote.addr = reinterpret_cast<ngtcp2_sockaddr *>(&remote);
        p.remote.addrlen = lengthOf(remote);
        return p;
    }

    // Bytes may be queued before a stream exists; flush() leaves them alone until stream is set.
    // Empty input is skipped because a zero-length chunk would never make progress in flush().
    void queue(const std::vector<uint8_t> &bytes) {
        if (!bytes.empty()) chunks.push_back(bytes);
    }

    // Drops chunks that are both fully sent and fully acknowledged. With chunks of 100 and 50
    // bytes sent, an acknowledgement of bytes 0 to 120 removes the first and sets frontOffset to
    // 100; the second ends at 150 and stays. The test on sendChunk keeps a partly sent chunk in
    // place, so that sendPos remains valid.
    void acked(uint64_t offset, uint64_t length) {
        ackedEnd = std::max(ackedEnd, offset + length);
        while (sendChunk > 0 && frontOffset + chunks.front().size() <= ackedEnd) {
            frontOffset += chunks.front().size();
            chunks.pop_front();
            --sendChunk;
        }
    }

    // Writes every packet ngtcp2 has for now; false on a fatal error.
    bool flush(int fd) {
        // Reported as success, because false would make the caller end a peer that is merely
        // silenced.
        if (silenced || ended) return true;
        uint8_t packet[kDatagramBytes];
        const ngtcp2_tstamp ts = nowTs();
        for (;;) {
            // Without stream data the loop still runs with stream -1, since handshake data,
            // acknowledgements and retransmissions also have to leave.
            const bool haveData = stream >= 0 && sendChunk < chunks.size();
            ngtcp2_vec vec{};
            if (haveData) {
                vec.base = chunks[sendChunk].data() + sendPos;
                vec.len = chunks[sendChunk].size() - sendPos;
            }
            ngtcp2_ssize written = -1;
            ngtcp2_pkt_info info{};
            ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn, nullptr, &info, packet, sizeof(packet), &written,
                                                       NGTCP2_WRITE_STREAM_FLAG_NONE, haveData ? stream : -1,
                                                       haveData ? &vec : nullptr, haveData ? 1 : 0, ts);
            // The stream cannot take data now, for instance because the peer's flow-control window
            // is full. A second call without stream data lets control packets out; written stays
            // at or below zero, so the chunk position does not move and the data is tried again
            // later.
            if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR) {
                n = ngtcp2_conn_writev_stream(conn, nullptr, &info, packet, sizeof(packet), nullptr,
                                              NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0, ts);
            }
            if (n < 0) return false;
            if (written > 0) {
                // A packet may hold only part of a chunk, so the position advances by what ngtcp2
                // took and not by the chunk's size.
                sendPos += static_cast<size_t>(written);
                if (sendPos == chunks[sendChunk].size()) {
                    ++sendChunk;
                    sendPos = 0;
                }
            }
            // Zero means nothing more may be sent at present, either for lack of data or because
            // of congestion control or pacing.
            if (n == 0) break;
            sendto(fd, packet, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&remote), lengthOf(remote));
        }
        // Called once after the whole burst so that ngtcp2 can pace the next one.
        ngtcp2_conn_update_pkt_tx_time(conn, ts);
        return true;
    }

    // Sends CONNECTION_CLOSE with the given error.
    void sendClose(int fd, const ngtcp2_connection_close_error &error) {
        uint8_t packet[kDatagramBytes];
        ngtcp2_pkt_info info{};
        const ngtcp2_ssize n =
            ngtcp2_conn_write_connection_close(conn, nullptr, &info, packet, sizeof(packet), &error, nowTs());
        if (n > 0) {
            sendto(fd, packet, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&remote), lengthOf(remote));
        }
        // Set even if no packet could be written. The close goes out once and is not repeated, and
        // bytes still queued are not sent after it.
        ended = true;
    }

    // Feeds one datagram in; false when the connection is over.
    bool read(int fd, const uint8_t *data, size_t length) {
        ngtcp2_path p = path();
        ngtcp2_pkt_info info{};
        const int rc = ngtcp2_conn_read_pkt(conn, &p, &info, data, length, nowTs());
        if (rc == 0) return true;
        // Draining means that the peer sent CONNECTION_CLOSE. Its code is kept for closedByPeer()
        // and finish(), whether it is a transport or an application code.
        if (rc == NGTCP2_ERR_DRAINING) {
            ngtcp2_connection_close_error error{};
            ngtcp2_conn_get_connection_close_error(conn, &error);
            peerClosed = true;
            peerCloseCode = error.error_code;
            ended = true;
            return false;
        }
        // These two end the connection without sending anything back.
        if (rc == NGTCP2_ERR_DROP_CONN || rc == NGTCP2_ERR_CLOSING) {
            ended = true;
            return false;
        }
        ngtcp2_connection_close_error error{};
        // A TLS failure is reported to the peer as the alert that GnuTLS raised; other errors are
        // mapped from the library code.
        if (rc == NGTCP2_ERR_CRYPTO) {
            ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, ngtcp2_conn_get_tls_alert(conn),
                                                                        nullptr, 0);
        } else {
            ngtcp2_connection_close_error_set_transport_error_liberr(&error, rc, nullptr, 0);
        }
        sendClose(fd, error);
        return false;
    }

    // Runs due timers; false when the connection is over (idle, lost).
    bool expire() {
        // A silenced peer runs no timers, so it does not reach its own idle timeout.
        if (silenced || ended) return !ended;
        const ngtcp2_tstamp now = nowTs();
        if (ngtcp2_conn_get_expiry(conn) > now) return true;
        if (ngtcp2_conn_handle_expiry(conn, now) != 0) {
            ended = true;
            return false;
        }
        return true;
    }

    int timeoutMs() const {
        if (silenced || ended) return 50;
        const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
        const ngtcp2_tstamp now = nowTs();
        if (expiry <= now) return 0;
        // Rounded up so that poll does not wake just before the timer is due: 2.3 ms left gives 3.
        // The limit of 50 is applied before the cast, which also covers the huge expiry ngtcp2
        // returns when no timer is set.
        return static_cast<int>(std::min<ngtcp2_tstamp>((expiry - now) / NGTCP2_MILLISECONDS + 1, 50));
    }
};

namespace {

using Peer = QuicRelayListener::Peer;

// ngtcp2's GnuTLS glue finds the connection through the session pointer. The lookup happens at
// call time, so prepareSession() can run before conn has been created.
ngtcp2_conn *connOf(ngtcp2_crypto_conn_ref *ref) { return static_cast<Peer *>(ref->user_data)->conn; }

int onRecvStreamData(ngtcp2_conn *conn, uint32_t, int64_t streamId, uint64_t, const uint8_t *data, size_t length,
                     void *userData, void *);
int onAcked(ngtcp2_conn *, int64_t streamId, uint64_t offset, uint64_t length, void *userData, void *) {
    Peer *peer = static_cast<Peer *>(userData);
    if (streamId == peer->stream) peer->acked(offset, length);
    return 0;
}
// Called for streams the other side opens. For a stream opened here, the code that opens it sets
// peer->stream itself.
int onStreamOpen(ngtcp2_conn *, int64_t streamId, void *userData) {
    Peer *peer = static_cast<Peer *>(userData);
    // Bidirectional streams have bit 1 clear; the first one carries the frames.
    if (peer->stream < 0 && (streamId & 2) == 0) peer->stream = streamId;
    return 0;
}
int onNewCid(ngtcp2_conn *, ngtcp2_cid *cid, uint8_t *token, size_t length, void *userData);
int onHandshakeCompleted(ngtcp2_conn *, void *userData);

// Callbacks common to both sides. The listener adds recv_client_initial, the client adds
// client_initial and recv_retry, without which the handshake could not start.
ngtcp2_callbacks baseCallbacks() {
    ngtcp2_callbacks callbacks{};
    callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
    callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
    callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
    callbacks.update_key = ngtcp2_crypto_update_key_cb;
    callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    callbacks.rand = randCallback;
    callbacks.get_new_connection_id = onNewCid;
    callbacks.handshake_completed = onHandshakeCompleted;
    callbacks.recv_stream_data = onRecvStreamData;
    callbacks.acked_stream_data_offset = onAcked;
    callbacks.stream_open = onStreamOpen;
    return callbacks;
}

void setTransportParams(ngtcp2_transport_params &params, uint64_t idleTimeoutMs) {
    ngtcp2_transport_params_default(&params);
    // These windows are only the starting credit; onRecvStreamData() gives back what it consumes.
    params.initial_max_stream_data_bidi_local = 256 * 1024;
    params.initial_max_stream_data_bidi_remote = 256 * 1024;
    params.initial_max_data = 1024 * 1024;
    // One bidirectional stream is all the other side may open, in line with the single stream a
    // Peer keeps.
    params.initial_max_streams_bidi = 1;
    params.initial_max_streams_uni = 0;
    // ngtcp2 durations are in nanoseconds: 30000 ms becomes 30,000,000,000.
    params.max_idle_timeout = idleTimeoutMs * NGTCP2_MILLISECONDS;
}

// Sets up TLS for either side, chosen by GNUTLS_SERVER in the flags. On failure nothing is
// released here, as the session already belongs to the Peer and its destructor frees it.
bool prepareSession(Peer &peer, unsigned flags, gnutls_certificate_credentials_t credentials) {
    // QUIC has no EndOfEarlyData message, so GnuTLS is told not to use it.
    if (gnutls_init(&peer.session, flags | GNUTLS_NO_END_OF_EARLY_DATA) != 0) return false;
    if (gnutls_priority_set_direct(peer.session, kPriority, nullptr) != 0) return false;
    const int configured = (flags & GNUTLS_SERVER) != 0
                               ? ngtcp2_crypto_gnutls_configure_server_session(peer.session)
                               : ngtcp2_crypto_gnutls_configure_client_session(peer.session);
    if (configured != 0) return false;
    peer.ref.get_conn = connOf;
    // GnuTLS and ngtcp2 both keep the Peer's address from here on, so a Peer must never be moved
    // or copied.
    peer.ref.user_data = &peer;
    gnutls_session_set_ptr(peer.session, &peer.ref);
    return gnutls_credentials_set(peer.session, GNUTLS_CRD_CERTIFICATE, credentials) == 0;
}

// The flags decide what a mismatch does: with GNUTLS_ALPN_MANDATORY the handshake fails, otherwise
// it goes on without a protocol and selectedAlpn() returns an empty string.
void setAlpn(gnutls_session_t session, const std::string &protocol, unsigned flags) {
    gnutls_datum_t datum{reinterpret_cast<unsigned char *>(const_cast<char *>(protocol.data())),
                         static_cast<unsigned>(protocol.size())};
    gnutls_alpn_set_protocols(session, &datum, 1, flags);
}

std::string selectedAlpn(gnutls_session_t session) {
    gnutls_datum_t selected{};
    if (gnutls_alpn_get_selected_protocol(session, &selected) != 0) return std::string();
    return std::string(reinterpret_cast<const char *>(selected.data), selected.size);
}

// Both ends export with the same label, the same length and no context, so the client's keying()
// equals the listener's record for the same connection. The result is empty if the export fails.
std::vector<uint8_t> exportKeying(gnutls_session_t session) {
    std::vector<uint8_t> keying(kRelayKeyingBytes);
    if (gnutls_prf_rfc5705(session, sizeof(kRelayKeyingLabel) - 1, kRelayKeyingLabel, 0, nullptr, keying.size(),
                           reinterpret_cast<char *>(keying.data())) != 0) {
        keying.clear();
    }
    return keying;
}

// Opens a non-blocking UDP socket bound to loopback on a free port.
int openLoopbackSocket(bool ipv6, sockaddr_storage &bound) {
    const int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    bound = sockaddr_storage{};
    if (ipv6) {
        auto *address = reinterpret_cast<sockaddr_in6 *>(&bound);
        address->sin6_family = AF_INET6;
        address->sin6_addr = in6addr_loopback;
    } else {
        auto *address = reinterpret_cast<sockaddr_in *>(&bound);
        address->sin_family = AF_INET;
        address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    socklen_t length = lengthOf(bound);
    if (bind(fd, reinterpret_cast<sockaddr *>(&bound), length) != 0) {
        ::close(fd);
        return -1;
    }
    // The port was left at 0 for the kernel to choose; this reads the chosen one back into bound,
    // where portOf() and path() find it.
    getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &length);
    return fd;
}

uint16_t portOf(const sockaddr_storage &address) {
    return ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6 *>(&address)->sin6_port
                                               : reinterpret_cast<const sockaddr_in *>(&address)->sin_port);
}

int onRecvStreamData(ngtcp2_conn *conn, uint32_t, int64_t streamId, uint64_t, const uint8_t *data, size_t length,
                     void *userData, void *) {
    Peer *peer = static_cast<Peer *>(userData);
    if (peer->stream < 0 && (streamId & 2) == 0) peer->stream = streamId;
    if (streamId != peer->stream) return 0;  // other streams get no credit
    // Both the stream's window and the connection's have to be reopened. Without the first, a
    // sender would stall after 256 KiB; without the second, after 1 MiB in total.
    ngtcp2_conn_extend_max_stream_offset(conn, streamId, length);
    ngtcp2_conn_extend_max_offset(conn, length);
    // The listener passes bytes on at once, while the client collects them in inbound for
    // receive().
    if (peer->onData) {
        peer->onData(data, length);
    } else {
        peer->inbound.insert(peer->inbound.end(), data, data + length);
    }
    return 0;
}

int onNewCid(ngtcp2_conn *, ngtcp2_cid *cid, uint8_t *token, size_t length, void *userData) {
    Peer *peer = static_cast<Peer *>(userData);
    randomBytes(cid->data, length);
    cid->datalen = length;
    randomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    // Only the listener routes by id. The new id is just noted here; onDatagram() enters it in
    // byCid_ after a successful read.
    if (peer->owner != nullptr) peer->cids.push_back(cidKey(cid->data, cid->datalen));
    return 0;
}

int onHandshakeCompleted(ngtcp2_conn *, void *userData) {
    Peer *peer = static_cast<Peer *>(userData);
    // Runs inside ngtcp2_conn_read_pkt, so opened() works on the listener thread in the middle of
    // Peer::read().
    peer->handshakeDone = true;
    if (peer->onOpened) peer->onOpened(*peer);
    return 0;
}

}  // namespace

// Records what the handshake settled, obtains the connection's number and, if asked, opens the
// stream from the relay's side.
void QuicRelayListener::opened(Peer &peer) {
    QuicPeerRecord record;
    record.alpn = selectedAlpn(peer.session);
    char name[256] = {};
    size_t nameLength = sizeof(name);
    unsigned type = 0;
    if (gnutls_server_name_get(peer.session, name, &nameLength, &type, 0) == 0) record.serverName.assign(name);
    unsigned count = 0;
    const gnutls_datum_t *certificates = gnutls_certificate_get_peers(peer.session, &count);
    // The client may have sent no certificate; the DER bytes and the subject then stay empty.
    if (certificates != nullptr && count > 0) {
        record.clientCertificateDer.assign(certificates[0].data, certificates[0].data + certificates[0].size);
        record.clientSubject = subjectOf(record.clientCertificateDer);
    }
    record.keying = exportKeying(peer.session);
    // The handler sees the record before its connection number is set, as that number is the
    // handler's own return value. It must not be negative, because finish() takes a negative index
    // as never opened.
    peer.index = handlers_.opened ? handlers_.opened(record) : 0;
    record.connection = peer.index;
    live_.fetch_add(1);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.push_back(record);
    }
    // A stream the client has already opened takes precedence; the hello is then not sent.
    if (options_.relayOpensStream && peer.stream < 0) {
        int64_t stream = -1;
        if (ngtcp2_conn_open_bidi_stream(peer.conn, &stream, nullptr) == 0) {
            peer.stream = stream;
            peer.queue(options_.relayHello);
        }
    }
}

QuicRelayListener::QuicRelayListener(const QuicListenerOptions &options, Handlers handlers)
    : options_(options), handlers_(std::move(handlers)) {
    credentials_ = makeCredentials(options.chain);
    sockaddr_storage bound{};
    socket_ = openLoopbackSocket(options.ipv6, bound);
    local_ = bound;
    port_ = portOf(bound);
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Started last, because loop() uses the socket, the eventfd and the credentials straight away.
    thread_ = std::thread([this] { loop(); });
}

QuicRelayListener::~QuicRelayListener() {
    stop();
    // The sessions have to be gone before the credentials they refer to are freed below.
    peers_.clear();
    byCid_.clear();
    if (socket_ >= 0) ::close(socket_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
    gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(credentials_));
}

// May be called repeatedly, as only a joinable thread is joined. It must not be called from a
// handler, which runs on the very thread being joined.
void QuicRelayListener::stop() {
    running_.store(false);
    wake();
    if (thread_.joinable()) thread_.join();
}

void QuicRelayListener::wake() {
    const uint64_t one = 1;
    if (write(wakeFd_, &one, sizeof(one)) < 0) {
        // A full counter already wakes the loop.
    }
}

// Queues bytes for one connection, or for every connection when the number is negative. Nothing is
// written on the caller's thread, and a number that matches no peer is dropped silently.
void QuicRelayListener::send(int connection, const std::vector<uint8_t> &bytes) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        commands_.push_back(Command{connection, Command::send, bytes});
    }
    wake();
}

void QuicRelayListener::close(int connection, uint64_t applicationError, const std::string &reason) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The reason text travels in the command's byte field.
        commands_.push_back(
            Command{connection, Command::close, std::vector<uint8_t>(reason.begin(), reason.end()), applicationError});
    }
    wake();
}

void QuicRelayListener::silenceConnected() {
    uint64_t ticket;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        commands_.push_back(Command{-1, Command::silence, {}});
        // Taken under the same lock as the command, so a batch that reports this count has
        // included the command. The first call gets ticket 1 and waits until processed_ reaches 1.
        // From a handler the wait would run its full five seconds, since the listener thread could
        // not take the command.
        ticket = ++queued_;
    }
    wake();
    // Returns once the listener took it, so that nothing sent later is answered.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (processed_.load() < ticket && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void QuicRelayListener::sendRandomDatagrams(int count) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // For this kind of command the connection field carries the number of datagrams, not an
        // index.
        commands_.push_back(Command{count, Command::random, {}});
    }
    wake();
}

std::vector<QuicPeerRecord> QuicRelayListener::peers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
}

// Runs on the listener thread. The batch is swapped out under the lock and carried out without it,
// so callers can go on queuing while packets are written. Commands keep the order in which they
// were queued.
void QuicRelayListener::flushCommands() {
    std::vector<Command> commands;
    uint64_t taken;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        commands.swap(commands_);
        taken = queued_;
    }
    for (const Command &command : commands) {
        if (command.kind == Command::random) {
            for (const auto &peer : peers_) {
                if (peer->ended) continue;
                for (int i = 0; i < command.connection; ++i) {
                    uint8_t size = 0;
                    randomBytes(&size, 1);
                    // One random byte gives lengths from 1 (0 * 4 + 1) to 1021 (255 * 4 + 1),
                    // never an empty datagram. They leave from the listener's own socket, so they
                    // reach the client from the address it expects.
                    std::vector<uint8_t> junk(1 + size * 4u);
                    randomBytes(junk.data(), junk.size());
                    sendto(socket_, junk.data(), junk.size(), 0, reinterpret_cast<sockaddr *>(&peer->remote),
                           lengthOf(peer->remote));
                }
            }
            continue;
        }
        for (const auto &peer : peers_) {
            if (peer->ended || (command.connection >= 0 && peer->index != command.connection)) continue;
            if (command.kind == Command::send) {
                peer->queue(command.bytes);
            } else if (command.kind == Command::silence) {
                // Peers still in their handshake are left alone, and later connections are served
                // normally.
                if (peer->handshakeDone) peer->silenced = true;
            } else {
                ngtcp2_connection_close_error error{};
                ngtcp2_connection_close_error_set_application_error(&error, command.code, command.bytes.data(),
                                                                    command.bytes.size());
                peer->sendClose(socket_, error);
            }
        }
    }
    // Published only after the whole batch has been applied, since silenceConnected() relies on
    // that.
    processed_.store(taken);
}

// Takes a peer out of the routing table and the peer list, and reports it closed if it was ever
// opened. The caller must hold its own shared_ptr, as the erase at the end may drop the list's
// last reference.
void QuicRelayListener::finish(const std::shared_ptr<Peer> &peer) {
    peer->ended = true;
    if (peer->peerClosed) {
        lastCloseCode_.store(peer->peerCloseCode);
        closesReceived_.fetch_add(1);
    }
    for (const std::string &cid : peer->cids) byCid_.erase(cid);
    // Matches the increment in opened(), so a handshake that failed changes neither the live count
    // nor the handler's view.
    if (peer->index >= 0) {
        live_.fetch_sub(1);
        if (handlers_.closed) handlers_.closed(peer->index);
    }
    peers_.erase(std::remove(peers_.begin(), peers_.end(), peer), peers_.end());
}

int QuicRelayListener::liveConnections() { return live_.load(); }

// Creates a peer from a datagram with an unknown id. Packets that cannot begin a connection are
// ignored, and a peer whose setup fails is released on return without having been registered.
void QuicRelayListener::accept(const uint8_t *data, size_t length, const sockaddr_storage &from) {
    ngtcp2_pkt_hd header{};
    if (ngtcp2_accept(&header, data, length) != 0) return;
    auto peer = std::make_shared<Peer>();
    peer->owner = this;
    Peer *raw = peer.get();
    peer->onOpened = [this](Peer &opening) { opened(opening); };
    // Captures a plain pointer: a shared_ptr held by the peer's own callback would form a cycle
    // and keep the peer alive for ever.
    peer->onData = [this, raw](const uint8_t *bytes, size_t count) {
        // Data arriving before opened() has assigned an index is not passed on.
        if (raw->index >= 0 && handlers_.received) handlers_.received(raw->index, bytes, count);
    };
    peer->local = local_;
    peer->remote = from;
    if (!prepareSession(*peer, GNUTLS_SERVER, static_cast<gnutls_certificate_credentials_t>(credentials_))) return;
    // Requests a certificate without requiring one, so a client without an identity can still
    // connect.
    gnutls_certificate_server_set_request(peer->session, GNUTLS_CERT_REQUEST);
    if (options_.alpn == QuicListenerOptions::Alpn::relay) {
        setAlpn(peer->session, kRelayAlpn, GNUTLS_ALPN_SERVER_PRECEDENCE);
    } else if (options_.alpn == QuicListenerOptions::Alpn::h3) {
        setAlpn(peer->session, "h3", GNUTLS_ALPN_MANDATORY);
    }
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = nowTs();
    ngtcp2_transport_params params;
    setTransportParams(params, options_.idleTimeoutMs);
    // The client compares this with the id it first sent to, and gives up on the handshake if they
    // differ.
    params.original_dcid = header.dcid;
    const ngtcp2_cid scid = randomCid();
    ngtcp2_callbacks callbacks = baseCallbacks();
    callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    const ngtcp2_path path = peer->path();
    // The client's source id becomes the destination id for packets sent from here.
    if (ngtcp2_conn_server_new(&peer->conn, &header.scid, &scid, &path, header.version, &callbacks, &settings,
                               &params, nullptr, peer.get()) != 0) {
        return;
    }
    ngtcp2_conn_set_tls_native_handle(peer->conn, peer->session);
    peer->cids.push_back(cidKey(scid.data, scid.datalen));
    // The client keeps sending to the id it made up until it learns ours, so both have to lead to
    // this peer.
    peer->cids.push_back(cidKey(header.dcid.data, header.dcid.datalen));
    for (const std::string &cid : peer->cids) byCid_[cid] = peer;
    peers_.push_back(peer);
    // ngtcp2_accept only examined the header; the same datagram still has to be processed to start
    // the handshake.
    if (!peer->read(socket_, data, length)) finish(peer);
}

void QuicRelayListener::onDatagram(const uint8_t *data, size_t length, const sockaddr_storage &from) {
    // Counted before any filtering, so datagrams that are ignored while silent are included.
    datagrams_.fetch_add(1);
    if (silent_.load()) return;
    ngtcp2_version_cid ids{};
    const int rc = ngtcp2_pkt_decode_version_cid(&ids, data, length, kCidLength);
    if (rc != 0) return;
    auto found = byCid_.find(cidKey(ids.dcid, ids.dcidlen));
    if (found == byCid_.end()) {
        accept(data, length, from);
        return;
    }
    // An own reference, because finish() removes the peer from both containers.
    const std::shared_ptr<Peer> peer = found->second;
    if (peer->silenced || peer->ended) return;
    // Register the connection ids ngtcp2 handed out while reading.
    if (!peer->read(socket_, data, length)) {
        finish(peer);
        return;
    }
    for (const std::string &cid : peer->cids) byCid_[cid] = peer;
}

// Each pass waits, reads all waiting datagrams, applies commands, then runs timers and writes, so
// answers and acknowledgements from one pass leave together. peers_ and byCid_ need no lock, as
// only this thread uses them while it runs.
void QuicRelayListener::loop() {
    uint8_t datagram[65536];
    while (running_.load()) {
        int timeout = 50;
        // The wait ends at the earliest timer of any peer, and after 50 ms at the latest.
        for (const auto &peer : peers_) timeout = std::min(timeout, peer->timeoutMs());
        pollfd fds[2] = {{socket_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        poll(fds, 2, timeout);
        if (fds[1].revents & POLLIN) {
            uint64_t value;
            // Resets the eventfd counter; otherwise poll would return at once on every pass.
            if (read(wakeFd_, &value, sizeof(value)) < 0) {
                // Nothing to drain.
            }
        }
        for (;;) {
            sockaddr_storage from{};
            socklen_t fromLength = sizeof(from);
            const ssize_t n =
                recvfrom(socket_, datagram, sizeof(datagram), 0, reinterpret_cast<sockaddr *>(&from), &fromLength);
            // The socket is non-blocking, so an error here normally means that it has been
            // emptied.
            if (n < 0) break;
            onDatagram(datagram, static_cast<size_t>(n), from);
        }
        flushCommands();
        // Iterates over a copy, since finish() erases from peers_.
        const std::vector<std::shared_ptr<Peer>> peers = peers_;
        for (const auto &peer : peers) {
            if (!peer->ended && (!peer->expire() || !peer->flush(socket_))) peer->ended = true;
            if (peer->ended) finish(peer);
        }
    }
    const std::vector<std::shared_ptr<Peer>> peers = peers_;
    // Peers left at shutdown are reported closed but get no CONNECTION_CLOSE packet.
    for (const auto &peer : peers) finish(peer);
}

// --- client ---

QuicTestClient::QuicTestClient(uint16_t port, const Options &options) : peer_(new QuicRelayListener::Peer) {
    Peer &peer = *peer_;
    socket_ = openLoopbackSocket(options.ipv6, peer.local);
    peer.remote = sockaddr_storage{};
    if (options.ipv6) {
        auto *address = reinterpret_cast<sockaddr_in6 *>(&peer.remote);
        address->sin6_family = AF_INET6;
        address->sin6_addr = in6addr_loopback;
        address->sin6_port = htons(port);
    } else {
        auto *address = reinterpret_cast<sockaddr_in *>(&peer.remote);
        address->sin_family = AF_INET;
        address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address->sin_port = htons(port);
    }
    std::vector<const TestCertificate *> chain;
    if (options.identity != nullptr) chain.push_back(options.identity);
    gnutls_certificate_credentials_t credentials = makeCredentials(chain);
    credentials_ = credentials;
    // On this and the later early return no thread is started and conn stays null, which
    // handshake() and isOpen() report as false.
    if (!prepareSession(peer, GNUTLS_CLIENT, credentials)) return;
    if (!options.alpn.empty()) setAlpn(peer.session, options.alpn, 0);
    if (!options.serverName.empty()) {
        gnutls_server_name_set(peer.session, GNUTLS_NAME_DNS, options.serverName.data(), options.serverName.size());
    }
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = nowTs();
    ngtcp2_transport_params params;
    setTransportParams(params, 30000);
    ngtcp2_callbacks callbacks = baseCallbacks();
    callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
    callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
    // A client has to make up the first destination id; the server's own id replaces it during the
    // handshake.
    const ngtcp2_cid dcid = randomCid();
    const ngtcp2_cid scid = randomCid();
    const ngtcp2_path path = peer.path();
    if (ngtcp2_conn_client_new(&peer.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &settings, &params,
                               nullptr, &peer) != 0) {
        peer.conn = nullptr;
        return;
    }
    ngtcp2_conn_set_tls_native_handle(peer.conn, peer.session);
    thread_ = std::thread([this] { run(); });
}

// No close is sent here: unless close() was called before, the relay notices the loss only through
// its idle timeout.
QuicTestClient::~QuicTestClient() {
    running_.store(false);
    if (thread_.joinable()) thread_.join();
    peer_.reset();
    if (socket_ >= 0) ::close(socket_);
    gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(credentials_));
}

void QuicTestClient::run() {
    Peer &peer = *peer_;
    uint8_t datagram[65536];
    while (running_.load()) {
        int timeout;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!peer.ended && !peer.flush(socket_)) peer.ended = true;
            // The client has no way to interrupt poll, so the limit of 10 ms bounds how long bytes
            // queued by send() wait.
            timeout = peer.ended ? 10 : std::min(peer.timeoutMs(), 10);
        }
        pollfd p{socket_, POLLIN, 0};
        poll(&p, 1, timeout);
        // The lock is taken again only after poll, so test calls can get in while the thread
        // waits.
        std::lock_guard<std::mutex> lock(mutex_);
        for (;;) {
            const ssize_t n = recv(socket_, datagram, sizeof(datagram), 0);
            if (n < 0) break;
            // After the end datagrams are still read but thrown away, since unread ones would make
            // poll return at once each time.
            if (!peer.ended) peer.read(socket_, datagram, static_cast<size_t>(n));
        }
        if (!peer.ended) peer.expire();
    }
}

// Checks the condition every 2 ms, and at least once even with a limit of 0. It runs with mutex_
// held, so it must not call the client's own locking methods.
bool QuicTestClient::waitFor(const std::function<bool()> &condition, int limitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (condition()) return true;
        }
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

bool QuicTestClient::handshake(int limitMs) {
    if (peer_->conn == nullptr) return false;
    // Also stops waiting when the connection ends, so a refused handshake does not use up the
    // whole limit. The state is then read again under the lock, whichever way the wait ended.
    waitFor([this] { return peer_->handshakeDone || peer_->ended; }, limitMs);
    std::lock_guard<std::mutex> lock(mutex_);
    return peer_->handshakeDone && !peer_->ended;
}

bool QuicTestClient::isOpen() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Already true while the handshake is still in progress.
    return peer_->conn != nullptr && !peer_->ended;
}

std::string QuicTestClient::alpn() {
    std::lock_guard<std::mutex> lock(mutex_);
    return peer_->session != nullptr ? selectedAlpn(peer_->session) : "";
}

std::vector<uint8_t> QuicTestClient::keying() {
    std::lock_guard<std::mutex> lock(mutex_);
    return exportKeying(peer_->session);
}

void QuicTestClient::send(const std::vector<uint8_t> &bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first send opens the stream, unless the relay has opened one already. If opening fails,
    // for instance before the relay has granted any streams, the bytes stay queued and the next
    // send tries again.
    if (peer_->stream < 0 && peer_->conn != nullptr) {
        int64_t stream = -1;
        if (ngtcp2_conn_open_bidi_stream(peer_->conn, &stream, nullptr) == 0) peer_->stream = stream;
    }
    peer_->queue(bytes);
}

// Returns up to count bytes and leaves the rest: with 10 bytes waiting, receive(4) takes 4 and 6
// remain. Fewer than count come back on a timeout or when the connection ends.
std::vector<uint8_t> QuicTestClient::receive(size_t count, int limitMs) {
    waitFor([&] { return peer_->inbound.size() >= count || peer_->ended; }, limitMs);
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t n = std::min(count, peer_->inbound.size());
    std::vector<uint8_t> bytes(peer_->inbound.begin(), peer_->inbound.begin() + static_cast<std::ptrdiff_t>(n));
    peer_->inbound.erase(peer_->inbound.begin(), peer_->inbound.begin() + static_cast<std::ptrdiff_t>(n));
    return bytes;
}

void QuicTestClient::close(uint64_t applicationError) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (peer_->conn == nullptr || peer_->ended) return;
    ngtcp2_connection_close_error error{};
    ngtcp2_connection_close_error_set_application_error(&error, applicationError, nullptr, 0);
    // Written directly on the caller's thread; the lock keeps run() away from the connection
    // meanwhile.
    peer_->sendClose(socket_, error);
}

// True only for a close received from the relay, not for close() or an idle timeout. The code is 0
// until then, so the return value has to be checked first.
bool QuicTestClient::closedByPeer(uint64_t &code) {
    std::lock_guard<std::mutex> lock(mutex_);
    code = peer_->peerCloseCode;
    return peer_->peerClosed;
}
