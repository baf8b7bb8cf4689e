// The group send core against a bare socket: 172-byte RTP packets through
// Group::sendPacket into a UDP connection on the loopback interface, and the
// same datagrams through a plain sendto loop, in the same run. Each
// iteration sends a batch and waits until the connection's queue is empty,
// so both rates count datagrams handed to the kernel. The target is at least
// 0.7 times the bare rate, with no heap allocation per packet after warm-up
// ("allocs/packet" near 0).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include <benchmark/benchmark.h>

#include "allocation_counter.h"
#include "net/udp_socket_connection.h"
#include "support/local_packet_allocator.h"
#include "tavrix/group/group.h"

namespace {

constexpr size_t kPacketBytes = 172;
constexpr int kBatch = 256;

// A sink the datagrams go to; nobody reads it, the kernel drops what does
// not fit.
struct Sink {
    Sink() {
        socket = ::socket(AF_INET, SOCK_DGRAM, 0);
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(socket, reinterpret_cast<sockaddr *>(&address), sizeof(address));
        socklen_t length = sizeof(address);
        getsockname(socket, reinterpret_cast<sockaddr *>(&address), &length);
    }
    ~Sink() { close(socket); }
    int socket = -1;
    sockaddr_in address{};
};

class NullReceiver : public IPacketReceiver {
public:
    void onPacketReceiverConnected(uint64_t) override {}
    void onPacketReceiverConnectFailed(uint64_t, const char *) override {}
    void onPacketReceiverDisconnected(uint64_t) override {}
    void onPacketReceived(uint64_t, ReferencedBuffer *) override {}
    ReferencedBuffer *onPacketReceiverAllocateReferencedBuffer(uint64_t, const unsigned char *, size_t) override {
        return nullptr;
    }
};

class BenchGroup : public Group {
public:
    void setTransmitConnection(IDatagramSocketConnection *connection) { txConnection_ = connection; }
};

std::vector<uint8_t> rtpDatagram() {
    std::vector<uint8_t> bytes(kPacketBytes, 0x55);
    bytes[0] = 0x80;
    bytes[1] = 0x00;
    return bytes;
}

void groupSendPacket(benchmark::State &state) {
    Sink sink;
    NullReceiver receiver;
    UdpSocketConnection connection("bench", 0, &receiver, 0);
    connection.setInterfaceName("lo");
    connection.setRxAddress("127.0.0.1");
    connection.setRxPort(0);
    connection.setTxAddress("127.0.0.1");
    connection.setTxPort(ntohs(sink.address.sin_port));
    if (!connection.start()) {
        state.SkipWithError("the loopback connection did not start");
        return;
    }
    // An unconfigured group: no rangers, no impairments, no cipher; the send
    // core alone.
    BenchGroup *group = new BenchGroup();
    group->addRef();
    group->setId("bench");
    group->setTransmitConnection(&connection);

    LocalPacketAllocator allocator;
    const std::vector<uint8_t> datagram = rtpDatagram();
    auto sendBatch = [&] {
        for (int i = 0; i < kBatch; ++i) {
            IPooledPacket *packet = allocator.allocatePacket(IPooledPacket::kRtp);
            packet->setBytes(datagram.data(), datagram.size());
            group->sendPacket(packet, true, false);
        }
        while (!connection.isQueueEmpty()) std::this_thread::yield();
    };
    for (int i = 0; i < 8; ++i) sendBatch();  // warm-up: pools, queue, socket

    const uint64_t allocationsBefore = benchalloc::allocationCount.load();
    for (auto _ : state) sendBatch();
    const double packets = static_cast<double>(state.iterations()) * kBatch;
    state.counters["allocs/packet"] = static_cast<double>(benchalloc::allocationCount.load() - allocationsBefore) / packets;
    state.SetItemsProcessed(static_cast<int64_t>(packets));

    group->setTransmitConnection(nullptr);
    connection.stop();
    group->release();
}
BENCHMARK(groupSendPacket)->UseRealTime();

void bareSendto(benchmark::State &state) {
    Sink sink;
    const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    const std::vector<uint8_t> datagram = rtpDatagram();
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            sendto(sender, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr *>(&sink.address),
                   sizeof(sink.address));
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
    close(sender);
}
BENCHMARK(bareSendto)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
