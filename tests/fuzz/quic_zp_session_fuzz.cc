// A client QUIC connection after its handshake: what a relay server sends
// once the connection is up. Each input makes a new connection to the test
// listener on 127.0.0.1 (so that an input does the same whatever ran before
// it), finishes the handshake, then plays its records:
//
//   [kind][length hi][length lo][bytes]...
//   kind % 4 == 0: the listener sends the bytes on the stream (they arrive
//                  as valid, encrypted packets) and the client reads them;
//   kind % 4 == 1: the bytes arrive at the client as one datagram;
//   kind % 4 == 2: the client writes the bytes on its stream;
//   kind % 4 == 3: the listener closes the connection with the bytes' first
//                  two as its application error code.
//
// Byte 0 of the input picks the listener: bit 0 set, the one that opens the
// stream itself with a greeting before the client sends anything.
// Everything stays on loopback; waits are bounded, so that a connection that
// stops answering costs a fraction of a second, never a hang.
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "foundation/utils_time.h"
#include "relay/quic_zp.h"
#include "relay/quic_zp_connection.h"
#include "shared/crypto_certificates.h"
#include "support/relay_stand_in_quic.h"
#include "support/test_certificates.h"

namespace {

constexpr int64_t kHandshakeLimitMs = 2000;
constexpr int64_t kRecordLimitMs = 200;

CertificateOptions authorityOptions() {
    CertificateOptions options;
    options.subject = {{"CN", "fuzz relay authority"}};
    options.isCa = true;
    return options;
}

CertificateOptions leafOptions(const char *name, bool server) {
    CertificateOptions options;
    options.subject = {{"CN", name}};
    options.serial = 2;
    if (server) options.ipAddresses = {"127.0.0.1"};
    return options;
}

struct Listener {
    std::atomic<int> lastConnection{-1};
    std::unique_ptr<QuicRelayListener> listener;

    Listener(const TestCertificate &server, bool opensStream) {
        QuicListenerOptions options;
        options.chain = {&server};
        options.relayOpensStream = opensStream;
        options.relayHello = {'h', 'e', 'l', 'l', 'o'};
        QuicRelayListener::Handlers handlers;
        handlers.opened = [this](const QuicPeerRecord &) {
            static std::atomic<int> next{0};
            const int number = next.fetch_add(1);
            lastConnection.store(number);
            return number;
        };
        handlers.received = [](int, const uint8_t *, size_t) {};
        handlers.closed = [](int) {};
        listener = std::make_unique<QuicRelayListener>(options, handlers);
    }
};

struct Fixture {
    TestCertificate authority = TestCertificate::selfSigned(authorityOptions());
    TestCertificate server = TestCertificate::signedBy(authority, leafOptions("fuzz relay", true));
    TestCertificate client = TestCertificate::signedBy(authority, leafOptions("fuzz group", false));
    SSL_CTX *context = QuicZp::createClientCtx();
    Listener plain{server, false};
    Listener opening{server, true};

    Fixture() {
        if (context == nullptr) return;
        std::string error;
        Crypto::useCertificateAndKey(context, client.certificatePem().c_str(), client.privateKeyPem().c_str(), error);
        X509_STORE_add_cert(SSL_CTX_get_cert_store(context), authority.certificate());
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    }
};

Fixture &fixture() {
    static Fixture made;
    return made;
}

// One client connection and its socket.
struct Client {
    int fd = -1;
    std::unique_ptr<QuicZpConnection> connection;

    Client(SSL_CTX *context, uint16_t port) {
        sockaddr_storage address{};
        auto *v4 = reinterpret_cast<sockaddr_in *>(&address);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        v4->sin_port = htons(port);
        fd = QuicZp::createUdpSocket(AF_INET);
        if (fd < 0 || !QuicZp::connectUdp(fd, address)) return;
        connection = QuicZpConnection::create(context);
        if (connection == nullptr || !QuicZp::setAlpn(*connection) ||
            !QuicZp::setInitialPeerAddress(*connection, address) || !connection->setServerName("127.0.0.1") ||
            !connection->setFd(fd)) {
            connection.reset();
            return;
        }
        connection->setExpectedPeerName("127.0.0.1");
    }
    ~Client() {
        if (connection != nullptr) connection->close();
        connection.reset();
        if (fd >= 0) ::close(fd);
    }

    bool handshake() {
        const int64_t end = Utils::steadyNowMs() + kHandshakeLimitMs;
        while (Utils::steadyNowMs() < end) {
            if (connection->connect() == 1) return true;
            const int err = connection->lastError();
            if (err != QuicZpConnection::kErrorWantRead && err != QuicZpConnection::kErrorWantWrite) return false;
            QuicZp::waitForEvents(*connection, 20);
        }
        return false;
    }

    // Runs the connection and reads until `wanted` bytes came, the
    // connection ended or the limit passed; false once it is over.
    bool pump(size_t wanted, int64_t limitMs) {
        const int64_t end = Utils::steadyNowMs() + limitMs;
        size_t got = 0;
        uint8_t buffer[4096];
        do {
            const bool alive = connection->handleEvents();
            for (int n = connection->read(buffer, sizeof(buffer)); n > 0; n = connection->read(buffer, sizeof(buffer))) {
                got += static_cast<size_t>(n);
            }
            const int err = connection->lastError();
            if (!alive || (err != QuicZpConnection::kErrorWantRead && err != QuicZpConnection::kErrorNone)) return false;
            if (got >= wanted) return true;
            QuicZp::waitForEvents(*connection, 5);
        } while (Utils::steadyNowMs() < end);
        return true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Fixture &f = fixture();
    if (f.context == nullptr || size == 0) return 0;
    Listener &listener = (data[0] & 1) != 0 ? f.opening : f.plain;
    // The listener numbers the connection once it has seen the handshake
    // finish, which may be before or after the client has.
    const int before = listener.lastConnection.load();
    Client client(f.context, listener.listener->port());
    if (client.connection == nullptr || !client.handshake()) return 0;
    const int64_t end = Utils::steadyNowMs() + kHandshakeLimitMs;
    while (listener.lastConnection.load() == before && Utils::steadyNowMs() < end) {
        if (!client.pump(0, 10)) return 0;
    }
    const int number = listener.lastConnection.load();
    size_t at = 1;
    while (at + 3 <= size) {
        const uint8_t kind = data[at] % 4;
        const size_t length = (static_cast<size_t>(data[at + 1]) << 8) | data[at + 2];
        at += 3;
        const size_t take = std::min(length, size - at);
        const uint8_t *bytes = data + at;
        at += take;
        bool alive = true;
        switch (kind) {
        case 0:
            listener.listener->send(number, std::vector<uint8_t>(bytes, bytes + take));
            alive = client.pump(take, kRecordLimitMs);
            break;
        case 1:
            alive = client.connection->receiveDatagram(bytes, take) && client.pump(0, 0);
            break;
        case 2:
            alive = client.connection->write(bytes, take) > 0 || take == 0;
            alive = client.pump(0, 10) && alive;
            break;
        default: {
            const uint64_t code = take >= 2 ? (static_cast<uint64_t>(bytes[0]) << 8) | bytes[1] : 0;
            listener.listener->close(number, code);
            client.pump(SIZE_MAX, kRecordLimitMs);
            alive = false;
            break;
        }
        }
        if (!alive) break;
    }
    return 0;
}
