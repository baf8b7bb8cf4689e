// Media through the relay link: 172-byte packets go out as op-9 frames
// through Leaf::sendStreamBlob, the relay stand-in (in a child process, so
// that the process CPU time is the client's alone) echoes them, and they are
// counted at onStreamData. The same frames written and read by a bare TLS
// client against the same echo give the yardstick: the link should reach at
// least half the bare client's frames per client CPU-second, with no heap
// allocation per frame once warm.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "allocation_counter.h"
#include "net/leaf.h"
#include "support/leaf_recorders.h"
#include "support/relay_stand_in.h"
#include "tavrix/media/referenced_buffer.h"

namespace {

constexpr size_t kMediaBytes = 172;
// Frames in flight at once: enough to keep both directions busy.
constexpr uint64_t kWindow = 64;

double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The echoing stand-in in a child process; its port.
struct EchoServer {
    EchoServer() {
        // Made before the fork, so that both sides share one test CA.
        (void)RelayTestCertificates::get();
        int fds[2];
        if (pipe(fds) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(fds[0]);
            RelayStandIn relay(RelayTestCertificates::get().server);
            relay.setEcho(true);
            const uint16_t p = relay.port();
            if (write(fds[1], &p, sizeof(p)) != sizeof(p)) _exit(1);
            close(fds[1]);
            while (true) pause();
        }
        close(fds[1]);
        if (read(fds[0], &port, sizeof(port)) != sizeof(port)) port = 0;
        close(fds[0]);
    }
    ~EchoServer() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    pid_t pid = -1;
    uint16_t port = 0;
};

EchoServer &echoServer() {
    static EchoServer server;
    return server;
}

// Counts what comes back; the sender sleeps (not spins) while its window is
// full, so that the process CPU time is the link's work.
class CountingStream : public IStreamNotifications {
public:
    void onStreamConnected(Leaf *, uint16_t) override { connected.store(true); }
    void onStreamDisconnected(Leaf *, uint16_t, int32_t) override {}
    void onStreamData(Leaf *, uint16_t, const uint8_t *, size_t) override {
        const uint64_t now = received.fetch_add(1, std::memory_order_acq_rel) + 1;
        if (waiting.load(std::memory_order_acquire) && now >= wakeAt.load(std::memory_order_acquire)) {
            std::lock_guard<std::mutex> lock(mutex);
            waiting.store(false);
            wake.notify_one();
        }
    }
    // Returns once at least `count` frames have come back.
    void waitFor(uint64_t count) {
        if (received.load(std::memory_order_acquire) >= count) return;
        std::unique_lock<std::mutex> lock(mutex);
        wakeAt.store(count);
        waiting.store(true);
        wake.wait(lock, [&] { return received.load(std::memory_order_acquire) >= count; });
        waiting.store(false);
    }
    std::atomic<bool> connected{false};
    std::atomic<uint64_t> received{0};
    std::atomic<bool> waiting{false};
    std::atomic<uint64_t> wakeAt{0};
    std::mutex mutex;
    std::condition_variable wake;
};

void BM_LinkFrames(benchmark::State &state) {
    EchoServer &server = echoServer();
    CountingStream stream;
    LeafEventRecorder events;
    BufferPool pool;
    Leaf link(&events, nullptr, "bench", "bench");
    link.setCluster(relayCluster({relayEntry(server.port)}));
    const uint16_t token = link.registerStream(&stream, "m", "s", "", 0, "", 0, false, 0);
    link.start();
    if (!waitUntil([&] { return stream.connected.load(); }, std::chrono::seconds(10))) {
        state.SkipWithError("the link did not connect");
        return;
    }
    const std::vector<uint8_t> media(kMediaBytes, 0x5A);
    uint64_t sent = 0;
    auto sendOne = [&] {
        ReferencedBuffer *buffer = pool.acquire(media.data(), media.size());
        link.sendStreamBlob(token, buffer, false);
        buffer->release();
        ++sent;
    };
    // Warm-up: pools, queues and vectors reach their working size.
    for (int i = 0; i < 20000; ++i) {
        if (sent >= kWindow) stream.waitFor(sent - kWindow + 1);
        sendOne();
    }
    stream.waitFor(sent);

    const uint64_t receivedBefore = stream.received.load();
    const uint64_t allocationsBefore = benchalloc::allocationCount.load();
    const double cpuBefore = processCpuSeconds();
    for (auto _ : state) {
        // Refill the window by halves: one wake-up per half window.
        if (sent - stream.received.load(std::memory_order_acquire) >= kWindow) stream.waitFor(sent - kWindow / 2);
        sendOne();
    }
    stream.waitFor(sent);
    const double cpu = processCpuSeconds() - cpuBefore;
    const uint64_t frames = stream.received.load() - receivedBefore;
    state.counters["frames_per_cpu_s"] = static_cast<double>(frames) / cpu;
    state.counters["allocs_per_frame"] =
        static_cast<double>(benchalloc::allocationCount.load() - allocationsBefore) / static_cast<double>(frames);
    state.SetItemsProcessed(static_cast<int64_t>(frames));
    link.stop();
}
BENCHMARK(BM_LinkFrames)->UseRealTime()->MinTime(2.0);

// The same frames, built once and written and read by one thread on a plain
// blocking TLS connection.
void BM_BareTlsFrames(benchmark::State &state) {
    EchoServer &server = echoServer();
    const RelayTestCertificates &certificates = RelayTestCertificates::get();
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_use_certificate(context, certificates.group.certificate());
    SSL_CTX_use_PrivateKey(context, certificates.group.key());
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(server.port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        state.SkipWithError("connect failed");
        return;
    }
    SSL *ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) {
        state.SkipWithError("handshake failed");
        return;
    }
    std::vector<uint8_t> frame = RelayStandIn::pack(1, 9, 0, std::vector<uint8_t>(kMediaBytes + 2, 0x5A));
    frame[10] = 0;
    frame[11] = 7;
    std::vector<uint8_t> in(32768);
    auto readFrame = [&] {
        int got = 0;
        while (got < 10) got += SSL_read(ssl, in.data() + got, 10 - got);
        const int length = (in[8] << 8) | in[9];
        got = 0;
        while (got < length) got += SSL_read(ssl, in.data() + 10 + got, length - got);
    };
    uint64_t frames = 0;
    const double cpuBefore = processCpuSeconds();
    for (auto _ : state) {
        for (uint64_t i = 0; i < kWindow; ++i) SSL_write(ssl, frame.data(), static_cast<int>(frame.size()));
        for (uint64_t i = 0; i < kWindow; ++i) readFrame();
        frames += kWindow;
    }
    const double cpu = processCpuSeconds() - cpuBefore;
    state.counters["frames_per_cpu_s"] = static_cast<double>(frames) / cpu;
    state.SetItemsProcessed(static_cast<int64_t>(frames));
    SSL_shutdown(ssl);
    SSL_free(ssl);
    close(fd);
    SSL_CTX_free(context);
}
BENCHMARK(BM_BareTlsFrames)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
