// Datagrams per second through recvFromWithDestination on loopback, against a
// plain recvmsg loop with the same packet information enabled. Each round
// queues a batch of datagrams outside the timed section and then receives
// the batch, so only the receive path is measured.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstring>

#include "foundation/network_utils.h"

namespace {

// A round queues 128 x 200 = 25,600 payload bytes before the first is read. Raising either
// constant raises what the receive buffer must hold, along with the kernel's overhead per
// datagram.
constexpr int kBatch = 128;
constexpr size_t kPayload = 200;

struct LoopbackPair {
    LoopbackPair() {
        receiver = socket(AF_INET, SOCK_DGRAM, 0);
        sender = socket(AF_INET, SOCK_DGRAM, 0);
        int on = 1;
        // Makes the kernel attach the destination address to each datagram as control data. Both
        // benchmarks use this socket setup, so both pay for it.
        setsockopt(receiver, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
        int buffer = 4 * 1024 * 1024;
        // A request only: Linux caps it at the system's limit without reporting an error.
        setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is still zero, so the kernel picks a free one; getsockname then reads it into
        // target, which fill() sends to.
        bind(receiver, reinterpret_cast<sockaddr *>(&address), sizeof(address));
        socklen_t length = sizeof(target);
        getsockname(receiver, reinterpret_cast<sockaddr *>(&target), &length);
    }
    ~LoopbackPair() {
        close(receiver);
        close(sender);
    }
    void fill() {
        char payload[kPayload] = {};
        for (int i = 0; i < kBatch; ++i) {
            sendto(sender, payload, sizeof(payload), 0, reinterpret_cast<sockaddr *>(&target), sizeof(target));
        }
    }

    int receiver = -1;
    int sender = -1;
    sockaddr_in target{};
};

void BM_PlainRecvmsg(benchmark::State &state) {
    LoopbackPair pair;
    char buffer[4096];
    int64_t received = 0;
    for (auto _ : state) {
        state.PauseTiming();
        pair.fill();
        state.ResumeTiming();
        for (int i = 0; i < kBatch; ++i) {
            sockaddr_storage source;
            alignas(cmsghdr) unsigned char control[1024];
            iovec part{buffer, sizeof(buffer)};
            // Rebuilt for every datagram because recvmsg overwrites the name length, control
            // length and flags. A reused header would offer the next call only the space the last
            // one had filled.
            msghdr message{};
            message.msg_name = &source;
            message.msg_namelen = sizeof(source);
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof(control);
            // Without MSG_DONTWAIT, one datagram missing from the batch would block the loop
            // forever; with it, the call returns -1 and is not counted.
            ssize_t n = recvmsg(pair.receiver, &message, MSG_DONTWAIT);
            benchmark::DoNotOptimize(n);
            received += n > 0 ? 1 : 0;
        }
    }
    // Counts datagrams received, not attempted: 1,000 full rounds give 128,000.
    state.SetItemsProcessed(received);
}

void BM_RecvFromWithDestination(benchmark::State &state) {
    LoopbackPair pair;
    char buffer[4096];
    int64_t received = 0;
    for (auto _ : state) {
        state.PauseTiming();
        pair.fill();
        state.ResumeTiming();
        for (int i = 0; i < kBatch; ++i) {
            sockaddr_storage source;
            sockaddr_storage destination;
            // Takes the same buffer size and flag as the plain loop, which never reads its control
            // data. Finding the destination is therefore a cost of this row alone.
            int64_t n = Utils::recvFromWithDestination(pair.receiver, buffer, sizeof(buffer), MSG_DONTWAIT,
                                                       reinterpret_cast<sockaddr *>(&source),
                                                       reinterpret_cast<sockaddr *>(&destination));
            benchmark::DoNotOptimize(n);
            benchmark::DoNotOptimize(destination);
            received += n > 0 ? 1 : 0;
        }
    }
    state.SetItemsProcessed(received);
}

}  // namespace

// Only the aggregates over five repetitions, such as mean, median and standard deviation, are
// printed, so compare the two rows by those.
BENCHMARK(BM_PlainRecvmsg)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_RecvFromWithDestination)->Repetitions(5)->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
