// Datagrams from a server into a client QUIC connection in its handshake
// state: each input is a list of datagrams, each a 2-byte big-endian length
// and that many bytes. Nothing may crash, leak or hang whatever arrives.
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "relay/quic_zp.h"
#include "relay/quic_zp_connection.h"

namespace {

// A client socket on loopback connected to a sink that is drained per input.
struct Sockets {
    int client = -1;
    int sink = -1;
    sockaddr_storage sinkAddress{};
    SSL_CTX *context = nullptr;

    Sockets() {
        sink = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(sink, reinterpret_cast<sockaddr *>(&any), sizeof(any));
        socklen_t length = sizeof(sinkAddress);
        getsockname(sink, reinterpret_cast<sockaddr *>(&sinkAddress), &length);
        client = QuicZp::createUdpSocket(AF_INET);
        QuicZp::connectUdp(client, sinkAddress);
        context = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    }
    void drain() const {
        uint8_t buffer[2048];
        while (::recv(sink, buffer, sizeof(buffer), MSG_DONTWAIT) > 0) {
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Sockets sockets;
    if (sockets.client < 0 || sockets.context == nullptr) return 0;
    std::unique_ptr<QuicZpConnection> connection = QuicZpConnection::create(sockets.context);
    if (connection == nullptr) return 0;
    if (!QuicZp::setAlpn(*connection) || !QuicZp::setInitialPeerAddress(*connection, sockets.sinkAddress) ||
        !connection->setServerName("relay.example") || !connection->setFd(sockets.client)) {
        return 0;
    }
    // The first flight (the Initial packet) goes out; the handshake waits.
    connection->connect();
    size_t at = 0;
    while (at + 2 <= size) {
        const size_t length = (static_cast<size_t>(data[at]) << 8) | data[at + 1];
        at += 2;
        const size_t take = length < size - at ? length : size - at;
        if (!connection->receiveDatagram(data + at, take)) break;
        at += take;
    }
    connection->connect();
    connection->eventTimeoutMs();
    uint8_t bytes[64];
    connection->read(bytes, sizeof(bytes));
    connection->close();
    connection.reset();
    sockets.drain();
    return 0;
}
