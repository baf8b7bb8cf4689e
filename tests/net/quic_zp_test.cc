// The relay link's QUIC client layer on its own: the peer-chain check, the
// availability rule, the socket helpers and waits, and a handshake against a
// server that never answers.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "foundation/utils_time.h"
#include "net/quic_zp.h"
#include "net/quic_zp_connection.h"
#include "net/quic_zp_peer_verifier.h"
#include "shared/crypto_setup.h"
#include "support/leaf_recorders.h"
#include "support/log_capture.h"
#include "support/test_certificates.h"

namespace {

// With a null pointer passed in, i2d_X509() allocates the output itself, so it is freed here with
// OPENSSL_free() after the copy. A failed encoding has a length of zero or less and gives an empty
// vector.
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
    SilentPeer() {
        // The port stays 0, so the kernel picks a free one; getsockname() then reads the real
        // address back for the tests to connect to.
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
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return -1;
        // Larger than any UDP payload, so recv() reports the datagram's full size instead of a cut
        // one.
        uint8_t buffer[65536];
        return ::recv(fd, buffer, sizeof(buffer), 0);
    }
};

struct ClientContext {
    SSL_CTX *context = QuicZp::createClientCtx();
    ~ClientContext() { SSL_CTX_free(context); }
};

TEST(QuicZpPeerVerifierTest, ChainAndNameTable) {
    const RelayTestCertificates &certificates = RelayTestCertificates::get();
    static const TestCertificate otherCa = TestCertificate::selfSigned(RelayTestCertificates::caOptions("other CA"));
    // Carries the same address as the good server certificate but comes from another authority, so
    // only the chain check can refuse it.
    static const TestCertificate foreign =
        TestCertificate::signedBy(otherCa, RelayTestCertificates::leafOptions("foreign", {}, {"127.0.0.1"}));
    X509_STORE *store = X509_STORE_new();
    // The store takes its own reference to the certificate, so the shared CA stays valid after the
    // store is freed.
    X509_STORE_add_cert(store, certificates.ca.certificate());
    const std::vector<uint8_t> server = der(certificates.server);
    const std::vector<uint8_t> stranger = der(foreign);
    const std::vector<uint8_t> authority = der(certificates.ca);
    // Both damaged forms come from the good certificate: one cut in half, the other complete with
    // one byte too many. They show that the DER has to parse and be used up to its last byte.
    const std::vector<uint8_t> truncated(server.begin(), server.begin() + server.size() / 2);
    std::vector<uint8_t> trailing = server;
    trailing.push_back(0);
    // An empty expectedName means that the chain alone is checked and no name is compared.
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
    QuicZpPeerVerifier unused(nullptr, "");
    std::string error;
    EXPECT_FALSE(unused.verify({{server.data(), server.size()}}, error));
    for (const Case &c : cases) {
        std::vector<QuicZpPeerVerifier::Der> chain;
        for (const std::vector<uint8_t> *entry : c.chain) chain.push_back({entry->data(), entry->size()});
        QuicZpPeerVerifier verifier(store, c.expectedName);
        error.clear();
        EXPECT_EQ(verifier.verify(chain, error), c.accepted) << c.name << ": " << error;
        // The error text is set on each refusal and stays empty on success, so callers can rely on
        // either signal.
        EXPECT_EQ(error.empty(), c.accepted) << c.name;
    }
    X509_STORE_free(store);
}

TEST(QuicZpTest, NotAvailableInFipsMode) {
    EXPECT_TRUE(QuicZp::isAvailable());
    LogCapture capture;
    Crypto::testing::forceFipsActive(true);
    EXPECT_FALSE(QuicZp::isAvailable());
    EXPECT_EQ(QuicZp::createClientCtx(), nullptr);
    // The forced mode belongs to no object, so it has to be switched off again before a context
    // can be created below and in later tests.
    Crypto::testing::forceFipsActive(false);
    EXPECT_TRUE(capture.has(kLogError, "QuicZp", "OSSL_QUIC_client_method() is not available"));
    ClientContext client;
    EXPECT_NE(client.context, nullptr);
}

TEST(QuicZpTest, SocketHelpers) {
    EXPECT_EQ(QuicZp::createUdpSocket(AF_UNIX + 1000), -1);
    const int fd = QuicZp::createUdpSocket(AF_INET);
    ASSERT_GE(fd, 0);
    int reuse = 0;
    socklen_t size = sizeof(reuse);
    getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &size);
    EXPECT_NE(reuse, 0);
    // A TTL of 0 is not taken literally: the call succeeds and the socket ends up with 64.
    EXPECT_TRUE(QuicZp::setTtl(fd, 0));
    int ttl = 0;
    size = sizeof(ttl);
    getsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, &size);
    EXPECT_EQ(ttl, 64);
    sockaddr_storage unix{};
    unix.ss_family = AF_UNIX;
    EXPECT_FALSE(QuicZp::connectUdp(fd, unix));
    SilentPeer peer;
    EXPECT_TRUE(QuicZp::connectUdp(fd, peer.address));
    ::close(fd);

    // No socket: a sleep of the given length; nothing for ms <= 0.
    const int64_t start = Utils::steadyNowMs();
    QuicZp::waitOnSocket(-1, 0, true, false);
    QuicZp::waitOnSocket(-1, -5, true, false);
    EXPECT_LT(Utils::steadyNowMs() - start, 20);
    QuicZp::waitOnSocket(-1, 30, true, false);
    EXPECT_GE(Utils::steadyNowMs() - start, 30);
}

TEST(QuicZpTest, IdleTimeOutHook) {
    EXPECT_EQ(QuicZp::idleTimeoutMs(), 30000);
    QuicZp::setIdleTimeoutMsForTests(2000);
    EXPECT_EQ(QuicZp::idleTimeoutMs(), 2000);
    // Zero removes the override and brings back the default of 30000 ms, which also keeps later
    // tests unaffected.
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
    EXPECT_FALSE(connection->setFd(-1));
    // Without ALPN, address and socket nothing is sent.
    EXPECT_EQ(connection->connect(), -1);
    // A set-up fault is reported as kErrorSsl, unlike the kErrorWantRead of a handshake that is
    // merely waiting, so a caller can tell giving up from trying again.
    EXPECT_EQ(connection->lastError(), QuicZpConnection::kErrorSsl);
    uint8_t out[32];
    // No handshake has finished, so there are no keys to export, no peer certificate and no stream
    // to write to.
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
    ASSERT_TRUE(QuicZp::connectUdp(fd, peer.address));
    ASSERT_TRUE(QuicZp::setAlpn(*connection));
    ASSERT_TRUE(QuicZp::setInitialPeerAddress(*connection, peer.address));
    ASSERT_TRUE(connection->setServerName("relay.test"));
    ASSERT_TRUE(connection->setFd(fd));
    // connect() does not block: it sends the first flight and returns -1 with kErrorWantRead,
    // which means that it has to be called again once something arrives or the timer runs out.
    EXPECT_EQ(connection->connect(), -1);
    EXPECT_EQ(connection->lastError(), QuicZpConnection::kErrorWantRead);
    EXPECT_FALSE(connection->isHandshakeFinished());
    // A client's first datagram is padded to at least 1200 bytes.
    EXPECT_GE(peer.nextDatagram(2000), 1200);
    // The retransmission timer is armed; the wait follows it but never
    // beyond the limit.
    const int64_t timeout = connection->eventTimeoutMs();
    EXPECT_GE(timeout, 0);
    const QuicZp::WaitParameters wait = QuicZp::getWaitParameters(*connection, 50);
    EXPECT_EQ(wait.fd, fd);
    EXPECT_TRUE(wait.read);
    EXPECT_LE(wait.waitMs, 50);
    // Waiting out the timer resends the Initial.
    const int64_t deadline = Utils::steadyNowMs() + 3000;
    ssize_t again = -1;
    // Each round waits at most 50 ms, lets connect() carry the handshake on and then polls the
    // peer without waiting. The loop ends at the first resent datagram or after 3000 ms, in which
    // case again is still -1 and the check below fails.
    while (again < 0 && Utils::steadyNowMs() < deadline) {
        QuicZp::waitForEvents(*connection, 50);
        EXPECT_EQ(connection->connect(), -1);
        again = peer.nextDatagram(0);
    }
    EXPECT_GE(again, 1200);
    uint8_t byte;
    EXPECT_EQ(connection->read(&byte, 1), -1);
    EXPECT_EQ(connection->lastError(), QuicZpConnection::kErrorWantRead);
    connection->close();
    // After close() handleEvents() reports false, so a loop driven by it comes to an end.
    EXPECT_FALSE(connection->handleEvents());
    ::close(fd);
}

}  // namespace
