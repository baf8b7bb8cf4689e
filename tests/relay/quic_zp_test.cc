// The relay link's QUIC client layer on its own: the peer-chain check, the
// availability rule, the socket helpers and waits, a handshake against a
// server that never answers, and connections to the stand-in's QUIC listener
// (identity, keying, windows, refusals, server-opened stream, random
// datagrams, idle time-out and keep-alive, a close with an error).

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "foundation/utils_time.h"
#include "relay/quic_zp.h"
#include "relay/quic_zp_connection.h"
#include "relay/quic_zp_peer_verifier.h"
#include "shared/crypto_certificates.h"
#include "shared/crypto_setup.h"
#include "support/leaf_recorders.h"
#include "support/log_capture.h"
#include "support/relay_stand_in_quic.h"
#include "support/test_certificates.h"
#include "support/wait_until.h"

namespace {

// Given a null pointer, i2d_X509() allocates the buffer itself and the caller must release it with
// OPENSSL_free(). A negative length means failure and gives an empty vector.
std::vector<uint8_t> der(const TestCertificate &certificate) {
    unsigned char *bytes = nullptr;
    const int length = i2d_X509(certificate.certificate(), &bytes);
    std::vector<uint8_t> out(bytes, bytes + (length > 0 ? length : 0));
    OPENSSL_free(bytes);
    return out;
}

// A bound loopback UDP socket that never answers.
struct SilentPeer {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    // The port is left at 0, so the system picks a free one; getsockname() then stores the real
    // address for the tests to connect to.
    SilentPeer() {
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof(any));
        socklen_t length = sizeof(address);
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    }
    ~SilentPeer() { ::close(fd); }
    // The size of the next datagram within `ms`, or -1.
    ssize_t nextDatagram(int ms) {
        // With a wait of 0 this only looks whether a datagram is already there, which lets a
        // caller do its waiting elsewhere.
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return -1;
        // Larger than any UDP payload, so recv() reports the datagram's full size and never a cut
        // one.
        uint8_t buffer[65536];
        return ::recv(fd, buffer, sizeof(buffer), 0);
    }
};

// Owns a client context for one test. The context is null when QUIC is not available, which
// SSL_CTX_free() accepts.
struct ClientContext {
    SSL_CTX *context = QuicZp::createClientCtx();
    ~ClientContext() { SSL_CTX_free(context); }
};

// Runs the peer check without a connection. The chain is given as DER, leaf first, and each case
// varies one thing: the expected name, the issuer or the encoding.
TEST(QuicZpPeerVerifierTest, ChainAndNameTable) {
    const RelayTestCertificates &certificates = RelayTestCertificates::get();
    static const TestCertificate otherCa = TestCertificate::selfSigned(RelayTestCertificates::caOptions("other CA"));
    // Carries the expected address but is signed by an authority that is not in the store, so only
    // trust can be the reason for its refusal.
    static const TestCertificate foreign =
        TestCertificate::signedBy(otherCa, RelayTestCertificates::leafOptions("foreign", {}, {"127.0.0.1"}));
    X509_STORE *store = X509_STORE_new();
    X509_STORE_add_cert(store, certificates.ca.certificate());
    const std::vector<uint8_t> server = der(certificates.server);
    const std::vector<uint8_t> stranger = der(foreign);
    const std::vector<uint8_t> authority = der(certificates.ca);
    const std::vector<uint8_t> truncated(server.begin(), server.begin() + server.size() / 2);
    // A complete certificate followed by one more byte. A DER parser can stop happily at the end
    // of the certificate, so the verifier must also notice that input is left over.
    std::vector<uint8_t> trailing = server;
    trailing.push_back(0);
    // The chain holds pointers to the vectors above, which must stay alive and unchanged while the
    // cases run. An empty expected name means that only the chain is checked.
    struct Case {
        const char *name;
        std::vector<const std::vector<uint8_t> *> chain;
        std::string expectedName;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"trusted, by address", {&server}, "127.0.0.1", true},
        {"trusted, by DNS name", {&server}, "relay.test", true},
        {"trusted, chain only", {&server}, "", true},
        {"trusted, with its authority sent along", {&server, &authority}, "127.0.0.1", true},
        {"trusted, wrong name", {&server}, "other.test", false},
        {"trusted, wrong address", {&server}, "127.0.0.2", false},
        {"other authority", {&stranger}, "127.0.0.1", false},
        {"no certificate", {}, "127.0.0.1", false},
        {"truncated DER", {&truncated}, "", false},
        {"trailing byte", {&trailing}, "", false},
        {"malformed link after a good leaf", {&server, &truncated}, "", false},
    };
    // A verifier without a trust store must refuse even a good certificate.
    QuicZpPeerVerifier unused(nullptr, "");
    std::string error;
    EXPECT_FALSE(unused.verify({{server.data(), server.size()}}, error));
    for (const Case &c : cases) {
        std::vector<QuicZpPeerVerifier::Der> chain;
        for (const std::vector<uint8_t> *entry : c.chain) chain.push_back({entry->data(), entry->size()});
        QuicZpPeerVerifier verifier(store, c.expectedName);
        error.clear();
        EXPECT_EQ(verifier.verify(chain, error), c.accepted) << c.name << ": " << error;
        // The error text is set exactly when the chain is refused. It is cleared before each case,
        // or the text of an earlier refusal would remain.
        EXPECT_EQ(error.empty(), c.accepted) << c.name;
    }
    // Freed only after the last verifier that was given the store has gone out of scope.
    X509_STORE_free(store);
}

TEST(QuicZpTest, NotAvailableInFipsMode) {
    EXPECT_TRUE(QuicZp::isAvailable());
    LogCapture capture;
    // This switch acts on the whole process, so it is set back before the test goes on; later
    // tests would otherwise find no QUIC.
    Crypto::testing::forceFipsActive(true);
    EXPECT_FALSE(QuicZp::isAvailable());
    EXPECT_EQ(QuicZp::createClientCtx(), nullptr);
    Crypto::testing::forceFipsActive(false);
    EXPECT_TRUE(capture.has(kLogError, "QuicZp", "OSSL_QUIC_client_method() is not available"));
    // Creating a context works again after the switch is back, so the earlier refusal was not
    // remembered.
    ClientContext client;
    EXPECT_NE(client.context, nullptr);
}

TEST(QuicZpTest, SocketHelpers) {
    // An address family that does not exist: the helper reports the failed socket() as -1.
    EXPECT_EQ(QuicZp::createUdpSocket(AF_UNIX + 1000), -1);
    const int fd = QuicZp::createUdpSocket(AF_INET);
    ASSERT_GE(fd, 0);
    int reuse = 0;
    socklen_t size = sizeof(reuse);
    getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &size);
    EXPECT_NE(reuse, 0);
    // A TTL of 0 asks for the default, which reads back as 64, and is not set literally.
    EXPECT_TRUE(QuicZp::setTtl(fd, 0));
    int ttl = 0;
    // getsockopt() overwrites the size with what it stored, so it is set again before the next
    // call.
    size = sizeof(ttl);
    getsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, &size);
    EXPECT_EQ(ttl, 64);
    sockaddr_storage unix{};
    unix.ss_family = AF_UNIX;
    // Only the family is filled in. An address that is not an IP address must be refused.
    EXPECT_FALSE(QuicZp::connectUdp(fd, unix));
    SilentPeer peer;
    EXPECT_TRUE(QuicZp::connectUdp(fd, peer.address));
    ::close(fd);

    // No socket: a sleep of the given length; nothing for ms <= 0.
    const int64_t start = Utils::steadyNowMs();
    QuicZp::waitOnSocket(-1, 0, true, false);
    QuicZp::waitOnSocket(-1, -5, true, false);
    // The upper bound leaves room for scheduling; the point is that neither call above sleeps. A
    // negative wait passed on to poll() would block without end.
    EXPECT_LT(Utils::steadyNowMs() - start, 20);
    QuicZp::waitOnSocket(-1, 30, true, false);
    EXPECT_GE(Utils::steadyNowMs() - start, 30);
}

// Zero removes the override and brings back the 30000 ms default. The override outlives the test
// that sets it, which is why tests using it end with this call.
TEST(QuicZpTest, IdleTimeOutHook) {
    EXPECT_EQ(QuicZp::idleTimeoutMs(), 30000);
    QuicZp::setIdleTimeoutMsForTests(2000);
    EXPECT_EQ(QuicZp::idleTimeoutMs(), 2000);
    QuicZp::setIdleTimeoutMsForTests(0);
    EXPECT_EQ(QuicZp::idleTimeoutMs(), 30000);
}

TEST(QuicZpTest, SetUpRefusesWhatCannotWork) {
    ClientContext client;
    std::unique_ptr<QuicZpConnection> connection = QuicZpConnection::create(client.context);
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(QuicZpConnection::create(nullptr), nullptr);
    sockaddr_storage unix{};
    unix.ss_family = AF_UNIX;
    EXPECT_FALSE(QuicZp::setInitialPeerAddress(*connection, unix));
    // An invalid descriptor is refused at set-up and does not wait to fail in connect().
    EXPECT_FALSE(connection->setFd(-1));
    // Without ALPN, address and socket nothing is sent.
    EXPECT_EQ(connection->connect(), -1);
    // A hard error and not a wish to read: a caller that saw "want read" would keep waiting for a
    // handshake that cannot start.
    EXPECT_EQ(connection->lastError(), QuicZpConnection::kErrorSsl);
    uint8_t out[32];
    // Before a handshake there are no shared secrets to derive from, so the export fails, and
    // there is no peer certificate either.
    EXPECT_FALSE(connection->exportKeyingMaterial(out, sizeof(out), QuicZp::kKeyingLabel, 24));
    EXPECT_EQ(connection->peerCertificate(), nullptr);
    EXPECT_EQ(connection->write("x", 1), -1);
}

TEST(QuicZpTest, HandshakeWithASilentServerWaitsAndKeepsTrying) {
    ClientContext client;
    SilentPeer peer;
    std::unique_ptr<QuicZpConnection> connection = QuicZpConnection::create(client.context);
    ASSERT_NE(connection, nullptr);
    const int fd = QuicZp::createUdpSocket(AF_INET);
    // Everything the handshake needs is in place before connect(): the connected socket, the ALPN,
    // the peer's address, the server name and last the descriptor. The test above shows what
    // happens without them.
    ASSERT_TRUE(QuicZp::connectUdp(fd, peer.address));
    ASSERT_TRUE(QuicZp::setAlpn(*connection));
    ASSERT_TRUE(QuicZp::setInitialPeerAddress(*connection, peer.address));
    ASSERT_TRUE(connection->setServerName("relay.test"));
    ASSERT_TRUE(connection->setFd(fd));
    // connect() does not block. It sends what it can and returns -1 with "want read" while the
    // answer is outstanding.
    EXPECT_EQ(connection->connect(), -1);
    EXPECT_EQ(connection->lastError(), QuicZpConnection::kErrorWantRead);
    EXPECT_FALSE(connection->isHandshakeFinished());
    // A client's first datagram is padded to at least 1200 bytes.
    EXPECT_GE(peer.nextDatagram(2000), 1200);
    // The retransmission timer is armed; the wait follows it but never
    // beyond the limit.
    const int64_t timeout = connection->eventTimeoutMs();
    EXPECT_GE(timeout, 0);
    // The wait is the smaller of the timer and the given limit. With a timer at 800 ms and a limit
    // of 50, for example, it is 50 ms.
    const QuicZp::WaitParameters wait = QuicZp::getWaitParameters(*connection, 50);
    EXPECT_EQ(wait.fd, fd);
    EXPECT_TRUE(wait.read);
    EXPECT_LE(wait.waitMs, 50);
    // Waiting out the timer resends the Initial.
    const int64_t deadline = Utils::steadyNowMs() + 3000;
    ssize_t again = -1;
    // The waiting happens in waitForEvents(), and connect() is called again each time to carry the
    // handshake on. The datagram check does not block, so the loop turns about every 50 ms until
    // the resend arrives or 3 s are over.
    while (again < 0 && Utils::steadyNowMs() < deadline) {
        QuicZp::waitForEvents(*connection, 50);
        EXPECT_EQ(connection->connect(), -1);
        again = peer.nextDatagram(0);
    }
    EXPECT_GE(again, 1200);
    uint8_t byte;
    EXPECT_EQ(connection->read(&byte, 1), -1);
    // Reading before the handshake has finished is not an error; the caller is told to try again
    // later.
    EXPECT_EQ(connection->lastError(), QuicZpConnection::kErrorWantRead);
    connection->close();
    // After close() the connection reports that it has nothing more to run, which is how a driving
    // loop learns to stop.
    EXPECT_FALSE(connection->handleEvents());
    ::close(fd);
}

// A client connection to the test listener on 127.0.0.1, trusting the test CA
// and presenting the group identity.
struct ListenerClient {
    SSL_CTX *context = QuicZp::createClientCtx();
    int fd = -1;
    std::unique_ptr<QuicZpConnection> connection;

    ListenerClient(uint16_t port, const std::string &serverName, const std::string &expectedName, bool verify = true) {
        const RelayTestCertificates &certificates = RelayTestCertificates::get();
        std::string error;
        // The identity, the trusted authority and the verify mode go into the context before the
        // connection is created from it.
        Crypto::useCertificateAndKey(context, certificates.group.certificatePem().c_str(),
                                     certificates.group.privateKeyPem().c_str(), error);
        X509_STORE_add_cert(SSL_CTX_get_cert_store(context), certificates.ca.certificate());
        // Without verification the handshake also completes with a server whose chain is not
        // trusted; one case of the refusal table relies on this.
        SSL_CTX_set_verify(context, verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
        sockaddr_storage address{};
        auto *v4 = reinterpret_cast<sockaddr_in *>(&address);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        v4->sin_port = htons(port);
        fd = QuicZp::createUdpSocket(AF_INET);
        QuicZp::connectUdp(fd, address);
        connection = QuicZpConnection::create(context);
        QuicZp::setAlpn(*connection);
        QuicZp::setInitialPeerAddress(*connection, address);
        // The name sent to the server and the name its certificate must carry are set separately,
        // so a test can announce "relay.test" and still check for 127.0.0.1.
        connection->setServerName(serverName);
        connection->setExpectedPeerName(expectedName);
        connection->setFd(fd);
    }
    // The connection goes first, because it still uses the descriptor and the context. Left to the
    // member's own destructor, it would go only after both had been released.
    ~ListenerClient() {
        connection.reset();
        ::close(fd);
        SSL_CTX_free(context);
    }
    // 1 once connected, else the error code that ended the handshake.
    int handshake(int64_t limitMs = 5000) {
        const int64_t end = Utils::steadyNowMs() + limitMs;
        while (Utils::steadyNowMs() < end) {
            if (connection->connect() == 1) return 1;
            const int err = connection->lastError();
            if (err != QuicZpConnection::kErrorWantRead && err != QuicZpConnection::kErrorWantWrite) return err;
            QuicZp::waitForEvents(*connection, 50);
        }
        return -1;
    }
    // Runs the connection until `condition` holds (false after 10 s).
    template <class Condition> bool runUntil(Condition condition) {
        // Each round runs the connection before it tests the condition, since nothing else in the
        // test handles its events. A plain wait would leave datagrams unread and timers unserved.
        return waitUntil([&] {
            connection->handleEvents();
            QuicZp::waitForEvents(*connection, 10);
            return condition();
        });
    }
    // A connected client once the listener has seen the handshake finish.
    bool connectTo(QuicRelayListener &listener) {
        // The client can finish its handshake before the listener has noticed. Tests that then act
        // on the listener's connections need it to know the client first.
        if (handshake() != 1) return false;
        return runUntil([&] { return listener.liveConnections() >= 1 && !listener.peers().empty(); });
    }
    // Reads `count` bytes (fewer when the connection ends or the limit passes).
    std::vector<uint8_t> readSome(size_t count, int64_t limitMs = 10000) {
        std::vector<uint8_t> out;
        uint8_t buffer[16384];
        const int64_t end = Utils::steadyNowMs() + limitMs;
        while (out.size() < count && Utils::steadyNowMs() < end) {
            connection->handleEvents();
            // Asks for no more than is still missing, so bytes beyond `count` stay in the
            // connection for the next call.
            const int n = connection->read(buffer, std::min(sizeof(buffer), count - out.size()));
            if (n > 0) {
                out.insert(out.end(), buffer, buffer + n);
                continue;
            }
            // Only "want read" is worth waiting for. After any other error the bytes read so far
            // are returned, and the caller sees the shortfall when it compares.
            if (connection->lastError() != QuicZpConnection::kErrorWantRead) break;
            QuicZp::waitForEvents(*connection, 20);
        }
        return out;
    }
};

// The listener echoing every stream byte back to its sender.
struct EchoListener {
    // Without a chain in the options the listener presents the test server's certificate. The
    // handlers refer to this object, so it must stay where it was built for as long as the
    // listener lives.
    explicit EchoListener(QuicListenerOptions options = {}) {
        if (options.chain.empty()) options.chain = {&RelayTestCertificates::get().server};
        QuicRelayListener::Handlers handlers;
        std::atomic<int> *next = &count;
        // Numbers the connections 0, 1, 2 and so on: fetch_add() returns the value from before the
        // increment.
        handlers.opened = [next](const QuicPeerRecord &) { return next->fetch_add(1); };
        // Uses the `listener` member, which is assigned only after the listener has been built.
        // That is early enough, as a client learns the port from that same member and cannot send
        // before.
        handlers.received = [this](int connection, const uint8_t *data, size_t length) {
            listener->send(connection, std::vector<uint8_t>(data, data + length));
        };
        handlers.closed = [](int) {};
        listener = std::make_unique<QuicRelayListener>(options, handlers);
    }
    // Declared before the listener and so destroyed after it: the opened handler holds a pointer
    // to this counter.
    std::atomic<int> count{0};
    std::unique_ptr<QuicRelayListener> listener;
};

std::vector<uint8_t> pattern(size_t length) {
    std::vector<uint8_t> bytes(length);
    // i * 7 alone repeats every 256 bytes. The slow term i / 251 breaks that: byte 0 is 0, but
    // byte 256 is 1792 + 1 = 1793, cut to 1. A block that is lost or moved by 256 bytes therefore
    // shows.
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return bytes;
}

TEST(QuicZpConnectionTest, ConnectsShowsItsIdentityAndCarriesMoreThanTheWindowsInOrder) {
    EchoListener echo;
    ListenerClient client(echo.listener->port(), "relay.test", "127.0.0.1");
    ASSERT_EQ(client.handshake(), 1) << client.connection->errorText();
    EXPECT_TRUE(client.connection->isHandshakeFinished());
    ASSERT_NE(client.connection->peerCertificate(), nullptr);
    uint8_t keying[32];
    // Both ends derive these bytes from the handshake by themselves, so equal results below show
    // that they share one session and use the same label and length.
    ASSERT_TRUE(client.connection->exportKeyingMaterial(keying, sizeof(keying), QuicZp::kKeyingLabel, 24));
    // The peer record is written on the listener's side and may come later than the client's own
    // finish.
    ASSERT_TRUE(client.runUntil([&] { return !echo.listener->peers().empty(); }));
    const QuicPeerRecord peer = echo.listener->peers()[0];
    EXPECT_EQ(peer.alpn, "zvt-zuvanpoint-v1");
    EXPECT_EQ(peer.serverName, "relay.test");
    EXPECT_NE(peer.clientSubject.find("tavrix group"), std::string::npos) << peer.clientSubject;
    EXPECT_EQ(std::vector<uint8_t>(keying, keying + 32), peer.keying);
    // Three times the connection window, written and read in turns: the
    // windows must open as bytes are read.
    const std::vector<uint8_t> bytes = pattern(3 * QuicZp::kConnectionWindowBytes + 123);
    std::vector<uint8_t> back;
    size_t sent = 0;
    uint8_t buffer[16384];
    const int64_t end = Utils::steadyNowMs() + 30000;
    // Writing everything before reading would stall: the echo fills the client's receive window,
    // and the listener cannot send on until the client has read.
    while (back.size() < bytes.size() && Utils::steadyNowMs() < end) {
        bool moved = false;
        if (sent < bytes.size()) {
            // A write may take only part of the bytes, or none when the window is full. `sent`
            // moves on by what was taken, and the rest is offered in a later round.
            const int n = client.connection->write(bytes.data() + sent, std::min<size_t>(bytes.size() - sent, 65536));
            if (n > 0) sent += static_cast<size_t>(n);
            moved = n > 0;
        }
        client.connection->handleEvents();
        int n;
        while ((n = client.connection->read(buffer, sizeof(buffer))) > 0) {
            back.insert(back.end(), buffer, buffer + n);
            moved = true;
        }
        // Sleeps only when a round neither wrote nor read anything, so the transfer is not slowed
        // while there is work.
        if (!moved) QuicZp::waitForEvents(*client.connection, 20);
    }
    EXPECT_EQ(back.size(), bytes.size());
    EXPECT_TRUE(back == bytes);
    client.connection->close();
    EXPECT_TRUE(waitUntil([&] { return echo.listener->closesReceived() == 1; }));
    // Closing is final on the client's side, and the listener receives code 0, an end without an
    // error.
    EXPECT_FALSE(client.connection->handleEvents());
    EXPECT_EQ(echo.listener->lastCloseCode(), 0u);
}

// 100,000 frames of 16 bytes echoed back to a reader that takes 4 bytes at a
// time and always leaves a byte behind, as a reader behind a steady stream
// never quite catches up: the bytes it has read go as the stream goes on, so
// the receive buffer holds at most twice the stream's window, not the stream.
TEST(QuicZpConnectionTest, AReaderThatNeverCatchesUpHoldsNoMoreThanTwiceTheWindow) {
    EchoListener echo;
    ListenerClient client(echo.listener->port(), "relay.test", "127.0.0.1");
    ASSERT_EQ(client.handshake(), 1) << client.connection->errorText();
    ASSERT_TRUE(client.runUntil([&] { return !echo.listener->peers().empty(); }));
    // 100000 * 16 makes 1,600,000 bytes, all sent through one stream.
    constexpr size_t kFrames = 100000;
    constexpr size_t kFrameBytes = 16;
    const std::vector<uint8_t> bytes = pattern(kFrames * kFrameBytes);
    std::vector<uint8_t> back;
    back.reserve(bytes.size());
    size_t sent = 0;
    size_t mostHeld = 0;
    const int64_t end = Utils::steadyNowMs() + 120000;
    while (back.size() < bytes.size() && Utils::steadyNowMs() < end) {
        bool moved = false;
        if (sent < bytes.size()) {
            const int n = client.connection->write(bytes.data() + sent, std::min<size_t>(bytes.size() - sent, 65536));
            if (n > 0) sent += static_cast<size_t>(n);
            moved = n > 0;
        }
        client.connection->handleEvents();
        // Measured right after new datagrams were taken in and before anything is read, when the
        // buffer is at its fullest in the round.
        mostHeld = std::max(mostHeld, client.connection->heldBytes());
        // The last byte stays until everything was sent and came back.
        const size_t keep = back.size() + client.connection->pending() < bytes.size() ? 1 : 0;
        while (client.connection->pending() > keep) {
            uint8_t buffer[4];
            // Also limited by what may be taken, so the last small read does not swallow the byte
            // to be kept. The subtraction cannot wrap, as the loop runs only while more than
            // `keep` bytes are pending.
            const int n = client.connection->read(buffer, std::min(sizeof(buffer), client.connection->pending() - keep));
            if (n <= 0) break;
            back.insert(back.end(), buffer, buffer + n);
            moved = true;
        }
        if (!moved) QuicZp::waitForEvents(*client.connection, 20);
    }
    ASSERT_EQ(back.size(), bytes.size());
    EXPECT_TRUE(back == bytes);
    EXPECT_LE(mostHeld, 2 * QuicZp::kStreamWindowBytes);
    client.connection->close();
}

// Varies the listener's ALPN, its certificate and the client's checks one at a time. The last two
// cases that involve the foreign certificate differ only in `verify`, which shows that the refusal
// comes from the client's own check.
TEST(QuicZpConnectionTest, HandshakeRefusalTable) {
    const RelayTestCertificates &certificates = RelayTestCertificates::get();
    static const TestCertificate otherCa = TestCertificate::selfSigned(RelayTestCertificates::caOptions("other CA"));
    static const TestCertificate foreign =
        TestCertificate::signedBy(otherCa, RelayTestCertificates::leafOptions("foreign", {}, {"127.0.0.1"}));
    struct Case {
        const char *name;
        QuicListenerOptions::Alpn alpn;
        const TestCertificate *server;
        std::string expectedName;
        bool verify;
        bool connects;
    };
    const std::vector<Case> cases = {
        {"only h3 offered", QuicListenerOptions::Alpn::h3, &certificates.server, "127.0.0.1", true, false},
        {"no ALPN", QuicListenerOptions::Alpn::none, &certificates.server, "127.0.0.1", true, false},
        {"untrusted", QuicListenerOptions::Alpn::relay, &foreign, "127.0.0.1", true, false},
        {"wrong name", QuicListenerOptions::Alpn::relay, &certificates.server, "other.test", true, false},
        {"untrusted, not verified", QuicListenerOptions::Alpn::relay, &foreign, "127.0.0.1", false, true},
    };
    for (const Case &c : cases) {
        QuicListenerOptions options;
        options.alpn = c.alpn;
        options.chain = {c.server};
        // Every case gets its own listener and client, so a refused handshake leaves nothing
        // behind for the next one.
        EchoListener echo(options);
        ListenerClient client(echo.listener->port(), "", c.expectedName, c.verify);
        const int outcome = client.handshake();
        if (c.connects) {
            EXPECT_EQ(outcome, 1) << c.name << ": " << client.connection->errorText();
        } else {
            // A refusal must end the handshake with an error and a text that explains it. Running
            // into the time limit would return -1 and fail here.
            EXPECT_EQ(outcome, QuicZpConnection::kErrorSsl) << c.name;
            EXPECT_FALSE(client.connection->errorText().empty()) << c.name;
            EXPECT_FALSE(client.connection->isHandshakeFinished()) << c.name;
        }
    }
}

TEST(QuicZpConnectionTest, AStreamTheServerOpensFirstCarriesTheFrames) {
    QuicListenerOptions options;
    // The listener opens the stream itself and sends 40 bytes at once, before the client has
    // written anything.
    options.relayOpensStream = true;
    options.relayHello = pattern(40);
    EchoListener echo(options);
    ListenerClient client(echo.listener->port(), "", "127.0.0.1");
    ASSERT_EQ(client.handshake(), 1) << client.connection->errorText();
    // Reading exactly the greeting first leaves the stream at the start of the echo, so the
    // comparison below sees only the client's own bytes.
    EXPECT_EQ(client.readSome(40), pattern(40));
    const std::vector<uint8_t> bytes = pattern(1000);
    ASSERT_EQ(client.connection->write(bytes.data(), bytes.size()), 1000);
    EXPECT_EQ(client.readSome(1000), bytes);
}

TEST(QuicZpConnectionTest, RandomDatagramsDoNotDisturbTheStream) {
    EchoListener echo;
    ListenerClient client(echo.listener->port(), "", "127.0.0.1");
    ASSERT_EQ(client.handshake(), 1) << client.connection->errorText();
    // The length grows by one each round, from 500 to 504, so an echo left over from an earlier
    // round could not pass for the current one.
    for (int round = 0; round < 5; ++round) {
        // Sent ahead of the write, so the junk and the real traffic reach the client close
        // together. It must drop the junk and still deliver every echoed byte.
        echo.listener->sendRandomDatagrams(20);
        const std::vector<uint8_t> bytes = pattern(500 + round);
        ASSERT_EQ(client.connection->write(bytes.data(), bytes.size()), static_cast<int>(bytes.size()));
        EXPECT_EQ(client.readSome(bytes.size()), bytes) << round;
    }
}

TEST(QuicZpConnectionTest, ASilentServerEndsTheConnectionAtTheIdleTimeOut) {
    // Set before either end is created, so that the connection starts out with the short time-out.
    QuicZp::setIdleTimeoutMsForTests(1000);
    EchoListener echo;
    ListenerClient client(echo.listener->port(), "", "127.0.0.1");
    // The listener must already know the connection, because silencing applies to those that are
    // connected.
    ASSERT_TRUE(client.connectTo(*echo.listener)) << client.connection->errorText();
    echo.listener->silenceConnected();
    const int64_t start = Utils::steadyNowMs();
    EXPECT_TRUE(client.runUntil([&] { return client.connection->endedIdle(); }));
    // Generous for a 1000 ms time-out on a busy machine, yet far below the 30000 ms default, which
    // would point to an override that was not used.
    EXPECT_LT(Utils::steadyNowMs() - start, 5000);
    EXPECT_EQ(client.connection->idleMs(), 1000);
    uint8_t byte;
    EXPECT_EQ(client.connection->read(&byte, 1), -1);
    // An idle end reads like the end of the stream. A close with an error code, tested further
    // down, gives kErrorSsl instead.
    EXPECT_EQ(client.connection->lastError(), QuicZpConnection::kErrorZeroReturn);
    QuicZp::setIdleTimeoutMsForTests(0);
}

TEST(QuicZpConnectionTest, KeepAliveHoldsAQuietConnectionOpen) {
    QuicZp::setIdleTimeoutMsForTests(900);
    EchoListener echo;
    ListenerClient client(echo.listener->port(), "", "127.0.0.1");
    ASSERT_EQ(client.handshake(), 1) << client.connection->errorText();
    // 2500 ms is more than two idle periods of 900 ms. The test writes nothing, so only keep-alive
    // traffic can hold the connection open that long.
    const int64_t end = Utils::steadyNowMs() + 2500;
    while (Utils::steadyNowMs() < end) {
        client.connection->handleEvents();
        QuicZp::waitForEvents(*client.connection, 20);
    }
    EXPECT_FALSE(client.connection->endedIdle());
    EXPECT_TRUE(client.connection->isHandshakeFinished());
    QuicZp::setIdleTimeoutMsForTests(0);
}

TEST(QuicZpConnectionTest, APeerCloseWithAnErrorEndsReading) {
    EchoListener echo;
    ListenerClient client(echo.listener->port(), "", "127.0.0.1");
    ASSERT_TRUE(client.connectTo(*echo.listener)) << client.connection->errorText();
    echo.listener->close(-1, 7, "bye");
    uint8_t byte;
    // "Want read" only means that the close has not arrived yet, so reading goes on until some
    // other error appears.
    EXPECT_TRUE(waitUntil([&] {
        client.connection->handleEvents();
        return client.connection->read(&byte, 1) < 0 &&
               client.connection->lastError() != QuicZpConnection::kErrorWantRead;
    }));
    EXPECT_EQ(client.connection->lastError(), QuicZpConnection::kErrorSsl);
    // The peer's code 7 must appear in the text, so that a log tells why the connection ended.
    EXPECT_NE(client.connection->errorText().find("7"), std::string::npos) << client.connection->errorText();
}

}  // namespace
