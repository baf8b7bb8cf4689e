/*
 * Runs the client side of one QUIC connection that carries a single byte stream, with ngtcp2 for
 * the protocol, GnuTLS for the handshake and OpenSSL types for the peer's certificate. ALPN, peer
 * address and socket must be set before connect(), which is repeated until the server confirms.
 * handleEvents() is the engine: it takes in datagrams, whose callbacks update State, serves
 * timers, frees acknowledged chunks and flushes. write() fills chunks and flushes at once, while
 * read() empties the receive buffer and reopens the flow-control windows. Once `over` is set no
 * more events are processed, but bytes already received stay readable.
 */
#include "relay/quic_zp_connection.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <vector>

#include "foundation/utils_text.h"
#include "relay/quic_zp.h"
#include "relay/quic_zp_peer_verifier.h"
#include "shared/crypto_certificates.h"

namespace {

// TLS 1.3 only, with the suites QUIC defines.
constexpr char kPriorities[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "%DISABLE_TLS13_COMPAT_MODE";
// Largest datagram sent; ngtcp2's default payload limit.
constexpr size_t kMaxDatagramBytes = 1452;
// Stream bytes the connection holds for sending (sent and not acknowledged
// included) before a write reports want-write.
constexpr size_t kMaxBufferedSendBytes = 1024 * 1024;
constexpr size_t kSendChunkBytes = 64 * 1024;
// Datagrams taken from the socket per event round, so that a flood cannot
// hold the caller for long.
constexpr int kMaxDatagramsPerRound = 64;
constexpr uint64_t kNoError = 0;

// The steady clock never steps back, which ngtcp2 requires of its timestamps; a wall clock being
// adjusted would also fire or stall the timers.
ngtcp2_tstamp nowNs() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

void randomFill(uint8_t *bytes, size_t length) { gnutls_rnd(GNUTLS_RND_RANDOM, bytes, length); }

// A chunk of stream bytes handed to ngtcp2, which keeps pointers into it until
// they are acknowledged: a chunk never moves or grows its storage.
struct SendChunk {
    // Held through a pointer, so that moving a SendChunk between the deque and the spare list
    // leaves the bytes at their address.
    std::unique_ptr<uint8_t[]> bytes{new uint8_t[kSendChunkBytes]};
    size_t used = 0;
};

}  // namespace

// Lives on the heap and must stay at its address once create() has filled it, because connRef and
// ngtcp2's user data both point to it.
struct QuicZpConnection::State {
    // First: the GnuTLS session's pointer is this member, and ngtcp2's helper
    // reaches the connection through it.
    ngtcp2_crypto_conn_ref connRef{};
    ngtcp2_conn *conn = nullptr;
    gnutls_session_t session = nullptr;
    gnutls_certificate_credentials_t credentials = nullptr;
    X509_STORE *store = nullptr;
    bool verifyPeer = false;
    std::string expectedName;
    std::string serverName;
    bool alpn = false;
    // Written inside callbacks, which can return no more than a number; receiveDatagram() makes it
    // the connection's error text.
    std::string verifyError;

    sockaddr_storage remote{};
    socklen_t remoteLength = 0;
    sockaddr_storage local{};
    socklen_t localLength = 0;
    int fd = -1;
    bool started = false;
    bool handshakeDone = false;
    // The server has its side done too (HANDSHAKE_DONE): it accepted the
    // client's certificate and final flight.
    bool handshakeConfirmed = false;
    // Final: events are no longer processed and writes fail, but read() still hands out what
    // arrived before.
    bool over = false;
    // Set through markBroken(). Writes then fail at once, reads only after the buffered bytes are
    // used up.
    bool broken = false;
    // Ended by the idle time-out, silently (no CONNECTION_CLOSE).
    bool idleClosed = false;
    // 0 until the handshake is done; handleEvents() then stores the time-out both sides accept and
    // sets the keep-alive timer with it.
    int64_t idleMs = 0;

    // -1 until write() opens the stream or the server opens it first.
    int64_t streamId = -1;
    bool streamFinished = false;
    // Received frame bytes; those before `readPos` are read already and go
    // once they are as many as those after it, so the buffer holds at most
    // twice what the stream's window lets the server send unread.
    std::vector<uint8_t> received;
    size_t readPos = 0;
    // Stream bytes written: chunks from the oldest unacknowledged byte on.
    std::deque<SendChunk> sendChunks;
    // Holds at most one emptied chunk, so that a steady sender reuses storage instead of
    // allocating again for each 64 KiB.
    std::vector<SendChunk> spareChunks;
    // The three offsets keep the order acked <= sent <= written. What lies between sent and
    // written still has to be offered to ngtcp2; what lies between acked and written counts
    // against the send limit.
    uint64_t ackedOffset = 0;   // stream offset of sendChunks.front().bytes[0]
    uint64_t sentOffset = 0;    // stream offset handed to ngtcp2 so far
    uint64_t writtenOffset = 0; // stream offset written by the caller so far
    // A datagram the socket would not take yet.
    std::vector<uint8_t> heldDatagram;
    // Scratch space for one packet. sendDatagram() copies it when the socket is full, so the next
    // packet may overwrite it.
    uint8_t datagram[kMaxDatagramBytes];
    X509 *peer = nullptr;

    // The order matters: the ngtcp2 connection uses the session, and the session uses the
    // credentials without owning them, so each goes before what it depends on. The descriptor is
    // not closed here.
    ~State() {
        if (conn != nullptr) ngtcp2_conn_del(conn);
        if (session != nullptr) gnutls_deinit(session);
        if (credentials != nullptr) gnutls_certificate_free_credentials(credentials);
        if (store != nullptr) X509_STORE_free(store);
        if (peer != nullptr) X509_free(peer);
    }

    static State *of(ngtcp2_conn *, void *userData) { return static_cast<State *>(userData); }
};

namespace {

using State = QuicZpConnection::State;

ngtcp2_conn *getConn(ngtcp2_crypto_conn_ref *ref) { return static_cast<State *>(ref->user_data)->conn; }

// GnuTLS calls this during the handshake with nothing but the session, so State is found through
// the session pointer set in create(). A result other than 0 aborts the handshake.
int verifyPeerChain(gnutls_session_t session) {
    auto *ref = static_cast<ngtcp2_crypto_conn_ref *>(gnutls_session_get_ptr(session));
    State *state = static_cast<State *>(ref->user_data);
    unsigned count = 0;
    const gnutls_datum_t *list = gnutls_certificate_get_peers(session, &count);
    // Taken even when no verification is wanted, so that peerCertificate() has an answer then too.
    // d2i_X509 builds a separate object, since the DER list belongs to the session.
    if (state->peer == nullptr && list != nullptr && count > 0) {
        const unsigned char *cursor = list[0].data;
        state->peer = d2i_X509(nullptr, &cursor, static_cast<long>(list[0].size));
    }
    if (!state->verifyPeer) return 0;
    std::vector<QuicZpPeerVerifier::Der> chain;
    for (unsigned i = 0; list != nullptr && i < count; ++i) chain.push_back({list[i].data, list[i].size});
    QuicZpPeerVerifier verifier(state->store, state->expectedName);
    std::string error;
    if (verifier.verify(chain, error)) return 0;
    state->verifyError = "certificate verify failed: " + error;
    return -1;
}

// Collects the frame stream's bytes for read(). The windows are not extended for them here but
// when the reader takes them, and that is what bounds the buffer.
int onRecvStreamData(ngtcp2_conn *conn, uint32_t flags, int64_t streamId, uint64_t, const uint8_t *data,
                     size_t length, void *userData, void *) {
    State *state = State::of(conn, userData);
    if (streamId != state->streamId) {
        // Not the frame stream: its bytes are dropped, but they must not use
        // up the connection's window.
        ngtcp2_conn_extend_max_offset(conn, length);
        return 0;
    }
    // A move shifts no more bytes than it lets go: linear in the stream,
    // however the reader takes it.
    if (state->readPos > 0 && state->readPos >= state->received.size() - state->readPos) {
        state->received.erase(state->received.begin(),
                              state->received.begin() + static_cast<std::ptrdiff_t>(state->readPos));
        state->readPos = 0;
    }
    state->received.insert(state->received.end(), data, data + length);
    if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) state->streamFinished = true;
    return 0;
}

int onStreamOpen(ngtcp2_conn *conn, int64_t streamId, void *userData) {
    State *state = State::of(conn, userData);
    // A bidirectional stream the server opens before the client wrote
    // anything becomes the frame stream; any other is refused.
    const bool bidirectional = (streamId & 0x2) == 0;
    // Bit 0x2 of a stream ID marks a one-way stream: the server's stream 1 passes this test, its
    // stream 3 does not.
    if (state->streamId < 0 && bidirectional) {
        state->streamId = streamId;
        return 0;
    }
    ngtcp2_conn_shutdown_stream(conn, streamId, kNoError);
    return 0;
}

int onStreamClose(ngtcp2_conn *conn, uint32_t, int64_t streamId, uint64_t, void *userData, void *) {
    State *state = State::of(conn, userData);
    // A stream that was reset brings no FIN. Marking it here lets read() report the end instead of
    // asking for more data without end.
    if (streamId == state->streamId) state->streamFinished = true;
    return 0;
}

int onAckedStreamData(ngtcp2_conn *conn, int64_t streamId, uint64_t offset, uint64_t length, void *userData,
                      void *) {
    State *state = State::of(conn, userData);
    if (streamId != state->streamId) return 0;
    // The offset only moves forward, so a range that ends at or before the known one changes
    // nothing. write() sees the new room as soon as the offset moves, even before the chunks are
    // freed.
    const uint64_t end = offset + length;
    if (end <= state->ackedOffset) return 0;
    // The chunks go at the next event round (releaseAcknowledged).
    state->ackedOffset = end;
    return 0;
}

void onRand(uint8_t *dest, size_t length, const ngtcp2_rand_ctx *) { randomFill(dest, length); }

int onNewConnectionId(ngtcp2_conn *, ngtcp2_cid *cid, uint8_t *token, size_t cidLength, void *) {
    // The ID and its stateless reset token both have to be unpredictable to others, so both come
    // from the random generator.
    randomFill(cid->data, cidLength);
    cid->datalen = cidLength;
    randomFill(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
}

// Runs when the client's side of the handshake is complete. Failing here makes
// ngtcp2_conn_read_pkt return an error, upon which receiveDatagram() reports verifyError and ends
// the connection.
int onHandshakeCompleted(ngtcp2_conn *conn, void *userData) {
    State *state = State::of(conn, userData);
    gnutls_datum_t selected{};
    // The relay's protocol is mandatory: a server that chose none (or
    // another) is not one.
    if (gnutls_alpn_get_selected_protocol(state->session, &selected) != 0 ||
        selected.size != sizeof(QuicZp::kAlpn) - 1 ||
        memcmp(selected.data, QuicZp::kAlpn, sizeof(QuicZp::kAlpn) - 1) != 0) {
        state->verifyError = "the server did not select ALPN \"zvt-zuvanpoint-v1\"";
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    state->handshakeDone = true;
    return 0;
}

int onHandshakeConfirmed(ngtcp2_conn *conn, void *userData) {
    State::of(conn, userData)->handshakeConfirmed = true;
    return 0;
}

}  // namespace

QuicZpConnection::QuicZpConnection(std::unique_ptr<State> state) : state_(std::move(state)) {}

QuicZpConnection::~QuicZpConnection() = default;

// Builds the GnuTLS session from the OpenSSL context's settings. Any early return may simply drop
// `state`, whose destructor frees whatever has been set up by then.
std::unique_ptr<QuicZpConnection> QuicZpConnection::create(SSL_CTX *context) {
    if (context == nullptr) return nullptr;
    auto state = std::make_unique<State>();
    state->connRef.get_conn = getConn;
    state->connRef.user_data = state.get();
    state->verifyPeer = (SSL_CTX_get_verify_mode(context) & SSL_VERIFY_PEER) != 0;
    state->store = SSL_CTX_get_cert_store(context);
    // SSL_CTX_get_cert_store only lends its pointer. The extra reference keeps the store alive if
    // the context is freed first, and it balances the X509_STORE_free in the destructor.
    if (state->store != nullptr) X509_STORE_up_ref(state->store);
    if (gnutls_certificate_allocate_credentials(&state->credentials) != 0) return nullptr;
    gnutls_certificate_set_verify_function(state->credentials, verifyPeerChain);
    // The client certificate (with its chain) and key the crypto layer
    // loaded, handed over in memory.
    if (X509 *certificate = SSL_CTX_get0_certificate(context)) {
        // The leaf certificate goes first and the extra chain follows in its order, because GnuTLS
        // expects the key's own certificate at the front of the list.
        std::string certificatePem = Crypto::certificateToPem(certificate);
        STACK_OF(X509) *extra = nullptr;
        SSL_CTX_get_extra_chain_certs(context, &extra);
        for (int i = 0; extra != nullptr && i < sk_X509_num(extra); ++i) {
            certificatePem += Crypto::certificateToPem(sk_X509_value(extra, i));
        }
        EVP_PKEY *key = SSL_CTX_get0_privatekey(context);
        std::string keyPem = key != nullptr ? Crypto::privateKeyToPem(key) : std::string();
        gnutls_datum_t certificateDatum{reinterpret_cast<unsigned char *>(certificatePem.data()),
                                        static_cast<unsigned>(certificatePem.size())};
        gnutls_datum_t keyDatum{reinterpret_cast<unsigned char *>(keyPem.data()),
                                static_cast<unsigned>(keyPem.size())};
        // A certificate without a key makes create() fail here, rather than leave a connection
        // that could not prove its identity.
        const int rc = key != nullptr ? gnutls_certificate_set_x509_key_mem2(state->credentials, &certificateDatum,
                                                                             &keyDatum, GNUTLS_X509_FMT_PEM,
                                                                             nullptr, 0)
                                      : GNUTLS_E_INVALID_REQUEST;
        // The key text leaves memory as soon as GnuTLS holds its copy.
        if (!keyPem.empty()) gnutls_memset(keyPem.data(), 0, keyPem.size());
        if (rc < 0) return nullptr;
    }
    if (gnutls_init(&state->session, GNUTLS_CLIENT) != 0) return nullptr;
    if (gnutls_priority_set_direct(state->session, kPriorities, nullptr) != 0 ||
        ngtcp2_crypto_gnutls_configure_client_session(state->session) != 0 ||
        gnutls_credentials_set(state->session, GNUTLS_CRD_CERTIFICATE, state->credentials) != 0) {
        return nullptr;
    }
    // The pointer stays valid after the move below: only the unique_ptr changes hands, the State
    // itself stays where it is.
    gnutls_session_set_ptr(state->session, &state->connRef);
    return std::unique_ptr<QuicZpConnection>(new QuicZpConnection(std::move(state)));
}

// Has to succeed before connect(), which refuses to start otherwise. The length given to GnuTLS
// leaves out the string's terminating zero.
bool QuicZpConnection::setAlpn() {
    gnutls_datum_t protocol{reinterpret_cast<unsigned char *>(const_cast<char *>(QuicZp::kAlpn)),
                            static_cast<unsigned>(sizeof(QuicZp::kAlpn) - 1)};
    if (gnutls_alpn_set_protocols(state_->session, &protocol, 1, GNUTLS_ALPN_MANDATORY) != 0) return false;
    state_->alpn = true;
    return true;
}

// Sets the name sent to the server (SNI), which is independent of the name checked in its
// certificate. An empty name sends none and counts as success.
bool QuicZpConnection::setServerName(const std::string &name) {
    if (name.empty()) return true;
    if (gnutls_server_name_set(state_->session, GNUTLS_NAME_DNS, name.data(), name.size()) != 0) return false;
    state_->serverName = name;
    return true;
}

void QuicZpConnection::setExpectedPeerName(const std::string &name) { state_->expectedName = name; }

bool QuicZpConnection::setInitialPeerAddress(const sockaddr *address, socklen_t length) {
    if (address == nullptr || (address->sa_family != AF_INET && address->sa_family != AF_INET6)) return false;
    const socklen_t wanted = address->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (length < wanted) return false;
    // Copies just the size its family needs, whatever larger length was passed. A remoteLength
    // other than 0 is also connect()'s sign that an address was set.
    memcpy(&state_->remote, address, wanted);
    state_->remoteLength = wanted;
    return true;
}

// Expects a UDP socket that is already connected: the datagrams are sent without an address, and
// only after connecting does getsockname give the actual local address that the QUIC path needs.
bool QuicZpConnection::setFd(int fd) {
    if (fd < 0) return false;
    sockaddr_storage local{};
    socklen_t length = sizeof(local);
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) != 0) return false;
    state_->local = local;
    state_->localLength = length;
    state_->fd = fd;
    fd_ = fd;
    return true;
}

namespace {

bool startConnection(State &s, std::string &error) {
    ngtcp2_cid dcid{};
    ngtcp2_cid scid{};
    // The server's own ID is still unknown, so the first packets carry a random one; the server
    // supplies its choice when it answers.
    dcid.datalen = 18;
    randomFill(dcid.data, dcid.datalen);
    scid.datalen = 17;
    randomFill(scid.data, scid.datalen);

    ngtcp2_callbacks callbacks{};
    // The ngtcp2_crypto_* helpers handle the TLS messages and packet protection. The callbacks
    // from recv_stream_data on are this connection's own and work on State.
    callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
    callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
    callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
    callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
    callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
    callbacks.update_key = ngtcp2_crypto_update_key_cb;
    callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    callbacks.recv_stream_data = onRecvStreamData;
    callbacks.acked_stream_data_offset = onAckedStreamData;
    callbacks.stream_open = onStreamOpen;
    callbacks.stream_close = onStreamClose;
    callbacks.rand = onRand;
    callbacks.get_new_connection_id = onNewConnectionId;
    callbacks.handshake_completed = onHandshakeCompleted;
    callbacks.handshake_confirmed = onHandshakeConfirmed;

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = nowNs();
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // Both stream windows are the same, because the frame stream may be opened by either side.
    params.initial_max_stream_data_bidi_local = QuicZp::kStreamWindowBytes;
    params.initial_max_stream_data_bidi_remote = QuicZp::kStreamWindowBytes;
    params.initial_max_stream_data_uni = 0;
    params.initial_max_data = QuicZp::kConnectionWindowBytes;
    // Room for the one stream a server may open first; none one-way.
    params.initial_max_streams_bidi = 1;
    params.initial_max_streams_uni = 0;
    params.max_idle_timeout = static_cast<ngtcp2_duration>(QuicZp::idleTimeoutMs()) * NGTCP2_MILLISECONDS;

    ngtcp2_path path{};
    path.local.addr = reinterpret_cast<ngtcp2_sockaddr *>(&s.local);
    path.local.addrlen = s.localLength;
    path.remote.addr = reinterpret_cast<ngtcp2_sockaddr *>(&s.remote);
    path.remote.addrlen = s.remoteLength;
    // The last argument comes back as userData in each callback, where State::of() casts it to
    // State again.
    const int rc = ngtcp2_conn_client_new(&s.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &settings,
                                          &params, nullptr, &s);
    if (rc != 0) {
        error = std::string("ngtcp2_conn_client_new: ") + ngtcp2_strerror(rc);
        return false;
    }
    ngtcp2_conn_set_tls_native_handle(s.conn, s.session);
    s.started = true;
    return true;
}

}  // namespace

// Makes one step of the handshake without blocking. After -1 with want-read or want-write the
// caller waits on the socket and calls again; the setup happens only the first time.
int QuicZpConnection::connect() {
    State &s = *state_;
    if (s.handshakeConfirmed && !s.over) return 1;
    if (!s.started) {
        if (s.fd < 0 || s.remoteLength == 0 || !s.alpn) {
            lastError_ = kErrorSsl;
            errorText_ = "connection not set up";
            return -1;
        }
        if (!startConnection(s, errorText_)) {
            lastError_ = kErrorSsl;
            return -1;
        }
    }
    // The result is not needed, since a failure shows in `over` below.
    handleEvents();
    if (s.handshakeConfirmed && !s.over) {
        lastError_ = kErrorNone;
        return 1;
    }
    if (s.over) {
        // A want-read left from an earlier call would make the caller wait on a connection that
        // has ended.
        if (lastError_ == kErrorNone || lastError_ == kErrorWantRead) lastError_ = kErrorSsl;
        return -1;
    }
    lastError_ = s.heldDatagram.empty() ? kErrorWantRead : kErrorWantWrite;
    return -1;
}

// True earlier than connect() returns 1: the client's side is done, but the server may still
// reject the client's certificate.
bool QuicZpConnection::isHandshakeFinished() const { return state_->handshakeDone && !state_->over; }

namespace {

// Sends one datagram; false when the socket would block (the datagram is
// held) or failed (`failed` set).
bool sendDatagram(State &s, const uint8_t *bytes, size_t length, bool &failed) {
    const ssize_t n = ::send(s.fd, bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return true;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == EINTR) {
        // There is room for one held datagram only, so a caller has to stop sending after a false
        // result, or the next one would replace it.
        s.heldDatagram.assign(bytes, bytes + length);
        return false;
    }
    // A refused datagram (nothing listens yet) is like a lost one.
    if (errno == ECONNREFUSED) return true;
    failed = true;
    return false;
}

}  // namespace

// Sends what ngtcp2 has: stream bytes not yet handed over, acknowledgements,
// retransmissions, window updates. False when the connection failed.
static bool flushConnection(State &s, QuicZpConnection &, std::string &error, int &lastError) {
    // A connection not started or already over has nothing to send, which is not a failure.
    if (s.conn == nullptr || s.over) return true;
    bool failed = false;
    if (!s.heldDatagram.empty()) {
        std::vector<uint8_t> held;
        // Swapped out first, because sendDatagram() may assign to heldDatagram again while it
        // still reads these bytes. The swap also leaves the slot empty when the send succeeds.
        held.swap(s.heldDatagram);
        if (!sendDatagram(s, held.data(), held.size(), failed)) {
            if (failed) {
                error = std::string("send: ") + strerror(errno);
                lastError = QuicZpConnection::kErrorSyscall;
                return false;
            }
            // The socket is still full. No new packet is built, since the only slot is taken
            // again.
            return true;
        }
    }
    const ngtcp2_tstamp ts = nowNs();
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_init(&ps, reinterpret_cast<ngtcp2_sockaddr *>(&s.local), s.localLength,
                             reinterpret_cast<ngtcp2_sockaddr *>(&s.remote), s.remoteLength, nullptr);
    ngtcp2_pkt_info pi{};
    for (;;) {
        ngtcp2_vec vec[2];
        size_t vecCount = 0;
        int64_t streamId = -1;
        if (s.streamId >= 0 && s.sentOffset < s.writtenOffset) {
            // The unsent bytes, at most two pieces (the end of one chunk,
            // the start of the next).
            uint64_t base = s.writtenOffset;
            // Counts back to the offset of the first chunk. With 100000 bytes written in chunks of
            // 65536 and 34464, base is 0; if 60000 are sent, the pieces are 5536 bytes from the
            // first chunk and all 34464 of the second.
            for (auto it = s.sendChunks.rbegin(); it != s.sendChunks.rend(); ++it) base -= it->used;
            for (SendChunk &chunk : s.sendChunks) {
                const uint64_t end = base + chunk.used;
                if (end > s.sentOffset && vecCount < 2) {
                    const uint64_t from = std::max(base, s.sentOffset) - base;
                    vec[vecCount].base = chunk.bytes.get() + from;
                    vec[vecCount].len = static_cast<size_t>(chunk.used - from);
                    ++vecCount;
                }
                base = end;
            }
            streamId = s.streamId;
        }
        ngtcp2_ssize accepted = -1;
        // With the MORE flag ngtcp2 may keep a packet open for further data. A later pass without
        // stream bytes (ID -1) completes it, so small writes share datagrams with
        // acknowledgements.
        const ngtcp2_ssize n =
            ngtcp2_conn_writev_stream(s.conn, &ps.path, &pi, s.datagram, sizeof(s.datagram), &accepted,
                                      NGTCP2_WRITE_STREAM_FLAG_MORE, streamId, vecCount > 0 ? vec : nullptr,
                                      vecCount, ts);
        if (n == NGTCP2_ERR_WRITE_MORE) {
            // The bytes are in the open packet already. Without this step the next pass would
            // offer them a second time.
            s.sentOffset += static_cast<uint64_t>(accepted);
            continue;
        }
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR) {
            // Flow control holds the stream: send the rest without it.
            const ngtcp2_ssize m = ngtcp2_conn_write_pkt(s.conn, &ps.path, &pi, s.datagram, sizeof(s.datagram), ts);
            if (m < 0) {
                error = std::string("ngtcp2_conn_write_pkt: ") + ngtcp2_strerror(static_cast<int>(m));
                lastError = QuicZpConnection::kErrorSsl;
                return false;
            }
            // 0 means that there is nothing to send or that congestion control forbids it for now;
            // a later event round goes on from here.
            if (m == 0) break;
            if (!sendDatagram(s, s.datagram, static_cast<size_t>(m), failed)) break;
            continue;
        }
        if (n == NGTCP2_ERR_IDLE_CLOSE) {
            s.idleClosed = true;
            error = "idle time-out";
            lastError = QuicZpConnection::kErrorZeroReturn;
            return false;
        }
        if (n < 0) {
            error = std::string("ngtcp2_conn_writev_stream: ") + ngtcp2_strerror(static_cast<int>(n));
            lastError = QuicZpConnection::kErrorSsl;
            return false;
        }
        // `accepted` stays -1 for a packet that carries no stream bytes, and must not be added
        // then.
        if (accepted > 0) s.sentOffset += static_cast<uint64_t>(accepted);
        if (n == 0) break;
        // False has two meanings here: a held datagram ends the round normally, while a real error
        // has set `failed`, which is handled after the loop.
        if (!sendDatagram(s, s.datagram, static_cast<size_t>(n), failed)) break;
    }
    if (failed) {
        error = std::string("send: ") + strerror(errno);
        lastError = QuicZpConnection::kErrorSyscall;
        return false;
    }
    // Tells ngtcp2 when this burst went out, from which it paces the next one.
    ngtcp2_conn_update_pkt_tx_time(s.conn, ts);
    return true;
}

namespace {

// Frees the chunks every byte of which the peer acknowledged.
void releaseAcknowledged(State &s) {
    // The acknowledged offset may lie inside a chunk, so the first chunk's start is counted back
    // from the end. With 150000 bytes written in three chunks and 70000 acknowledged, the first
    // chunk (ending at 65536) goes and the second (ending at 131072) stays.
    uint64_t base = s.writtenOffset;
    for (const SendChunk &chunk : s.sendChunks) base -= chunk.used;
    while (!s.sendChunks.empty()) {
        SendChunk &front = s.sendChunks.front();
        // A last chunk that is not full stays even when all of it is acknowledged, because write()
        // goes on filling it.
        const bool full = front.used == kSendChunkBytes || s.sendChunks.size() > 1;
        if (!full || base + front.used > s.ackedOffset) break;
        base += front.used;
        // Reset before the chunk may become the spare, since write() appends at `used` and counts
        // on a spare being empty.
        front.used = 0;
        if (s.spareChunks.empty()) s.spareChunks.push_back(std::move(front));
        s.sendChunks.pop_front();
    }
}

}  // namespace

void QuicZpConnection::markBroken() { state_->broken = true; }

// Feeds one datagram to ngtcp2, which runs the callbacks from within this call. False means that
// the connection is over, with the cause in lastError_ and errorText_.
bool QuicZpConnection::receiveDatagram(const uint8_t *bytes, size_t length) {
    State &s = *state_;
    if (s.conn == nullptr || s.over) return false;
    ngtcp2_path path{};
    path.local.addr = reinterpret_cast<ngtcp2_sockaddr *>(&s.local);
    path.local.addrlen = s.localLength;
    path.remote.addr = reinterpret_cast<ngtcp2_sockaddr *>(&s.remote);
    path.remote.addrlen = s.remoteLength;
    ngtcp2_pkt_info pi{};
    const int rc = ngtcp2_conn_read_pkt(s.conn, &path, &pi, bytes, length, nowNs());
    if (rc == 0) return true;
    if (rc == NGTCP2_ERR_DRAINING || rc == NGTCP2_ERR_CLOSING) {
        ngtcp2_connection_close_error ccerr{};
        ngtcp2_conn_get_connection_close_error(s.conn, &ccerr);
        s.over = true;
        // Error code 0 is an orderly end and reads like an end of file; any other code counts as a
        // failure.
        lastError_ = ccerr.error_code == kNoError ? kErrorZeroReturn : kErrorSsl;
        errorText_ = "the peer closed the connection, error " + std::to_string(ccerr.error_code);
        if (ccerr.reasonlen > 0) {
            // The peer's own words end up in log lines.
            errorText_ += " (" + Utils::logSafe(reinterpret_cast<const char *>(ccerr.reason), ccerr.reasonlen) + ")";
        }
        return false;
    }
    // A malformed or undecryptable datagram is dropped by ngtcp2 itself
    // (result 0); what reaches here ends the connection.
    lastError_ = kErrorSsl;
    // A reason recorded by a callback says more than ngtcp2's general error, so it takes
    // precedence, and the TLS details below are added only without one.
    errorText_ = !s.verifyError.empty() ? s.verifyError : std::string("ngtcp2_conn_read_pkt: ") + ngtcp2_strerror(rc);
    if (rc == NGTCP2_ERR_CRYPTO && s.verifyError.empty()) {
        const int tlsError = ngtcp2_conn_get_tls_error(s.conn);
        if (tlsError != 0) errorText_ += std::string(", ") + gnutls_strerror(tlsError);
        const uint8_t alert = ngtcp2_conn_get_tls_alert(s.conn);
        if (alert != 0) errorText_ += ", alert " + std::to_string(alert);
    }
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    // A TLS failure is passed to the peer as its alert, any other one as the transport error that
    // matches the ngtcp2 result.
    if (rc == NGTCP2_ERR_CRYPTO) {
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(s.conn),
                                                                    nullptr, 0);
    } else {
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rc, nullptr, 0);
    }
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_init(&ps, reinterpret_cast<ngtcp2_sockaddr *>(&s.local), s.localLength,
                             reinterpret_cast<ngtcp2_sockaddr *>(&s.remote), s.remoteLength, nullptr);
    const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(s.conn, &ps.path, &pi, s.datagram,
                                                              sizeof(s.datagram), &ccerr, nowNs());
    // One attempt only. If this datagram is lost, the peer finds out through its own time-out.
    if (n > 0 && s.fd >= 0) ::send(s.fd, s.datagram, static_cast<size_t>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
    s.over = true;
    return false;
}

// One round of work in a fixed order: receive, serve the timer, free chunks, send. Sending comes
// last so that it covers acknowledgements and retransmissions caused by the earlier steps. False
// means not started or over.
bool QuicZpConnection::handleEvents() {
    State &s = *state_;
    if (s.conn == nullptr || s.over) return false;
    // Large enough for any UDP datagram, so recv() cannot cut one short.
    uint8_t buffer[65536];
    for (int i = 0; i < kMaxDatagramsPerRound && s.fd >= 0; ++i) {
        const ssize_t n = ::recv(s.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n < 0) {
            // None of these ends the connection: the socket is empty, the call was interrupted, or
            // an earlier datagram was refused, which counts as a loss just as in sendDatagram().
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNREFUSED) break;
            lastError_ = kErrorSyscall;
            errorText_ = std::string("recv: ") + strerror(errno);
            s.over = true;
            return false;
        }
        if (!receiveDatagram(buffer, static_cast<size_t>(n))) return false;
    }
    const ngtcp2_tstamp now = nowNs();
    // Handling the expiry only marks what is due, such as a retransmission; the flush at the end
    // of the round sends it.
    if (ngtcp2_conn_get_expiry(s.conn) <= now) {
        const int rc = ngtcp2_conn_handle_expiry(s.conn, now);
        if (rc == NGTCP2_ERR_IDLE_CLOSE) {
            // Silent by design: an idle connection ends without a close.
            s.over = true;
            s.idleClosed = true;
            lastError_ = kErrorZeroReturn;
            errorText_ = "idle time-out";
            return false;
        }
        if (rc != 0) {
            s.over = true;
            lastError_ = kErrorSsl;
            errorText_ = std::string("ngtcp2_conn_handle_expiry: ") + ngtcp2_strerror(rc);
            return false;
        }
    }
    if (s.handshakeDone && s.idleMs == 0) {
        // Keep-alive after a third of the idle time-out both sides accept.
        const ngtcp2_transport_params *remote = ngtcp2_conn_get_remote_transport_params(s.conn);
        int64_t idle = QuicZp::idleTimeoutMs();
        // A peer value of 0 means that it sets no limit, so the local time-out stands alone.
        if (remote != nullptr && remote->max_idle_timeout > 0) {
            idle = std::min<int64_t>(idle, static_cast<int64_t>(remote->max_idle_timeout / NGTCP2_MILLISECONDS));
        }
        s.idleMs = idle;
        // An agreed 30000 ms gives a PING after 10000, and a peer limit of 15000 gives 5000. The
        // lower bound of 1 keeps a tiny limit from yielding 0.
        const int64_t keepAlive = std::min<int64_t>(QuicZp::kKeepAliveMs, std::max<int64_t>(1, idle / 3));
        ngtcp2_conn_set_keep_alive_timeout(s.conn, static_cast<ngtcp2_duration>(keepAlive) * NGTCP2_MILLISECONDS);
    }
    // Has to follow the receiving above, whose acknowledgements only moved ackedOffset.
    releaseAcknowledged(s);
    if (!flushConnection(s, *this, errorText_, lastError_)) {
        s.over = true;
        return false;
    }
    return true;
}

// Milliseconds until handleEvents() is due even without a datagram: 0 when overdue, -1 when no
// timer runs or the connection is not active.
int64_t QuicZpConnection::eventTimeoutMs() const {
    const State &s = *state_;
    if (s.conn == nullptr || s.over) return -1;
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(s.conn);
    if (expiry == UINT64_MAX) return -1;
    const ngtcp2_tstamp now = nowNs();
    if (expiry <= now) return 0;
    // Rounded up: waking a little late is harmless, early means a busy loop.
    return static_cast<int64_t>((expiry - now + NGTCP2_MILLISECONDS - 1) / NGTCP2_MILLISECONDS);
}

bool QuicZpConnection::wantsRead() const { return !state_->over && state_->fd >= 0; }

// Only a held datagram waits for the socket. Bytes stopped by flow or congestion control wait for
// the peer, and polling for a writable socket would return at once again and again.
bool QuicZpConnection::wantsWrite() const { return !state_->over && !state_->heldDatagram.empty(); }

size_t QuicZpConnection::pending() const { return state_->received.size() - state_->readPos; }

// Unlike pending(), this includes bytes already read but not yet dropped from the buffer.
size_t QuicZpConnection::heldBytes() const { return state_->received.size(); }

// Buffered bytes come before any error or end of stream, so the caller gets all that arrived. Then
// 0 means that the peer ended the stream, and -1 leaves the reason in lastError_.
int QuicZpConnection::read(void *bytes, size_t length) {
    State &s = *state_;
    const size_t available = s.received.size() - s.readPos;
    if (available > 0 && length > 0) {
        // Capped at INT32_MAX because the count is returned as an int.
        const size_t n = std::min(length, std::min<size_t>(available, INT32_MAX));
        memcpy(bytes, s.received.data() + s.readPos, n);
        s.readPos += n;
        if (s.readPos == s.received.size()) {
            s.received.clear();
            s.readPos = 0;
        }
        // The windows open only as far as the reader has taken bytes.
        if (s.conn != nullptr && !s.over) {
            // Both windows must grow by the same count, since stream bytes use up the stream's
            // window and the connection's alike. If either stayed behind, the server would stall
            // for good.
            ngtcp2_conn_extend_max_stream_offset(s.conn, s.streamId, n);
            ngtcp2_conn_extend_max_offset(s.conn, n);
        }
        lastError_ = kErrorNone;
        return static_cast<int>(n);
    }
    if (s.broken) {
        lastError_ = kErrorSyscall;
        if (errorText_.empty()) errorText_ = "a write failed";
        return -1;
    }
    if (s.over) {
        // As in connect(), an old want-read must not survive, or the caller would wait for data
        // that cannot come.
        if (lastError_ == kErrorNone || lastError_ == kErrorWantRead) lastError_ = kErrorSyscall;
        return -1;
    }
    if (s.streamFinished) {
        lastError_ = kErrorZeroReturn;
        errorText_ = "the peer ended the stream";
        return 0;
    }
    lastError_ = kErrorWantRead;
    return -1;
}

// Copies the bytes, so the caller may reuse its memory at once. The result can be less than
// `length`, and the caller then has to offer the rest again.
int QuicZpConnection::write(const void *bytes, size_t length) {
    State &s = *state_;
    if (s.over || s.broken || !s.handshakeDone) {
        // On a live connection an unfinished handshake is a matter of waiting for the server,
        // hence want-read.
        lastError_ = s.handshakeDone || s.over ? kErrorSyscall : kErrorWantRead;
        return -1;
    }
    if (s.streamId < 0) {
        const int rc = ngtcp2_conn_open_bidi_stream(s.conn, &s.streamId, nullptr);
        if (rc != 0) {
            lastError_ = rc == NGTCP2_ERR_STREAM_ID_BLOCKED ? kErrorWantWrite : kErrorSsl;
            errorText_ = std::string("ngtcp2_conn_open_bidi_stream: ") + ngtcp2_strerror(rc);
            // Keeps the "no stream yet" mark, so that a later call tries to open it again.
            s.streamId = -1;
            return -1;
        }
    }
    // Counts from the last acknowledged byte, not the last sent one, because sent bytes must be
    // kept for retransmission.
    const uint64_t buffered = s.writtenOffset - s.ackedOffset;
    if (buffered >= kMaxBufferedSendBytes || length == 0) {
        lastError_ = kErrorWantWrite;
        return -1;
    }
    // With 1048000 bytes buffered, 576 fit under the limit of 1048576, so a write of 5000 takes
    // 576.
    size_t taken = std::min<size_t>(length, static_cast<size_t>(kMaxBufferedSendBytes - buffered));
    taken = std::min<size_t>(taken, INT32_MAX);
    const uint8_t *from = static_cast<const uint8_t *>(bytes);
    size_t left = taken;
    while (left > 0) {
        // A new chunk starts only when the last one is full. Hence all chunks but the last are
        // full, which releaseAcknowledged() builds on.
        if (s.sendChunks.empty() || s.sendChunks.back().used == kSendChunkBytes) {
            if (!s.spareChunks.empty()) {
                s.sendChunks.push_back(std::move(s.spareChunks.back()));
                s.spareChunks.pop_back();
            } else {
                s.sendChunks.emplace_back();
            }
        }
        SendChunk &tail = s.sendChunks.back();
        const size_t n = std::min(left, kSendChunkBytes - tail.used);
        memcpy(tail.bytes.get() + tail.used, from, n);
        tail.used += n;
        from += n;
        left -= n;
    }
    // Has to be raised before the flush, which finds unsent bytes by comparing sentOffset with it.
    s.writtenOffset += taken;
    if (!flushConnection(s, *this, errorText_, lastError_)) {
        s.over = true;
        return -1;
    }
    lastError_ = kErrorNone;
    // The bytes count as written even if the socket or flow control holds them back; later event
    // rounds send them.
    return static_cast<int>(taken);
}

bool QuicZpConnection::endedIdle() const { return state_->idleClosed; }

// Until the handshake has settled the agreed value, the local setting is reported.
int64_t QuicZpConnection::idleMs() const { return state_->idleMs > 0 ? state_->idleMs : QuicZp::idleTimeoutMs(); }

// Derives bytes from the TLS secrets, which exist only after the handshake; the server gets the
// same ones for the same label and length.
bool QuicZpConnection::exportKeyingMaterial(uint8_t *out, size_t length, const char *label, size_t labelLength) {
    if (!state_->handshakeDone || state_->session == nullptr) return false;
    return gnutls_prf_rfc5705(state_->session, labelLength, label, 0, nullptr, length, reinterpret_cast<char *>(out)) ==
           0;
}

// The result is borrowed: State frees it, so a caller that keeps it longer needs its own
// reference. It is null when the peer has sent no certificate.
X509 *QuicZpConnection::peerCertificate() {
    State &s = *state_;
    if (s.peer == nullptr && s.session != nullptr) {
        unsigned count = 0;
        const gnutls_datum_t *list = gnutls_certificate_get_peers(s.session, &count);
        if (list != nullptr && count > 0) {
            const unsigned char *cursor = list[0].data;
            s.peer = d2i_X509(nullptr, &cursor, static_cast<long>(list[0].size));
        }
    }
    return s.peer;
}

// Ends the connection with application error 0 and does not wait for an answer. Stream bytes still
// buffered are not sent any more, and a second call does nothing.
void QuicZpConnection::close() {
    State &s = *state_;
    if (s.conn == nullptr || s.over) return;
    s.over = true;
    // In either period the connection is ending already, so no further close is written.
    if (ngtcp2_conn_is_in_closing_period(s.conn) || ngtcp2_conn_is_in_draining_period(s.conn)) return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(&ccerr, kNoError, nullptr, 0);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_init(&ps, reinterpret_cast<ngtcp2_sockaddr *>(&s.local), s.localLength,
                             reinterpret_cast<ngtcp2_sockaddr *>(&s.remote), s.remoteLength, nullptr);
    ngtcp2_pkt_info pi{};
    const ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(s.conn, &ps.path, &pi, s.datagram, sizeof(s.datagram), &ccerr, nowNs());
    if (n > 0 && s.fd >= 0) ::send(s.fd, s.datagram, static_cast<size_t>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
}
