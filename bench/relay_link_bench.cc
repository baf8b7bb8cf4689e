// Media through the relay link: 172-byte packets go out as op-9 frames
// through Leaf::sendStreamBlob, the relay stand-in (in a child process, so
// that the process CPU time is the client's alone) echoes them, and they are
// counted at onStreamData; once over plain TLS and once over a WebSocket
// ("wss"), which should reach at least 0.8 times the TLS frames per CPU-second,
// and once over QUIC ("quic"), which should reach at least half of them.
// The same frames written and read by a bare TLS client against the same
// echo give R1's yardstick.
//
// Shared-key UDP: the link, switched to its UDP path (AES-256-CBC), sends the
// same media as datagrams to a relay UDP end in a child process; next to it a
// bare loop encrypts the same frames with Crypto::Transformer and sends them
// on a connected UDP socket. The link should reach at least half the bare
// loop's datagrams per CPU-second. Datagrams are counted by the kernel: the
// benchmark runs in a network namespace of its own (needs root), where no
// one else sends.
//
// Every link benchmark reports heap allocations per frame after warm-up
// (global operator new is replaced in this executable), and the ratios are
// printed at the end of the run.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "allocation_counter.h"
#include "media/referenced_buffer.h"
#include "relay/leaf.h"
#include "support/leaf_recorders.h"
#include "support/net_namespace.h"
#include "support/relay_stand_in.h"
#include "support/relay_stand_in_quic.h"
#include "support/shared_key_udp_relay.h"

namespace {

constexpr size_t kMediaBytes = 172;
// Frames in flight at once: enough to keep both directions busy.
constexpr uint64_t kWindow = 64;

double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A server in a child process, so that the process CPU time is the
// client's alone. `serve` runs in the child: it makes the server and hands
// its port to `ready`, which passes it back and waits for the end.
struct ChildServer {
    template <class Serve> explicit ChildServer(Serve serve) {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(fds[0]);
            serve([&](uint16_t p) {
                if (write(fds[1], &p, sizeof(p)) != sizeof(p)) _exit(1);
                close(fds[1]);
                while (true) pause();
            });
            _exit(1);
        }
        close(fds[1]);
        if (read(fds[0], &port, sizeof(port)) != sizeof(port)) port = 0;
        close(fds[0]);
    }
    ~ChildServer() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    ChildServer(const ChildServer &) = delete;
    ChildServer &operator=(const ChildServer &) = delete;
    pid_t pid = -1;
    uint16_t port = 0;
};

const char kStreamingPassword[] = "a1b2c3d4e5f60718293a4b5c6d7e8f90";
constexpr uint64_t kSession = 9;

// The echoing stand-in, plain TLS or WebSocket.
ChildServer *echoServer(bool webSocket) {
    // Made before the fork, so that both sides share one test CA.
    (void)RelayTestCertificates::get();
    return new ChildServer([webSocket](auto ready) {
        RelayStandIn relay(RelayTestCertificates::get().server);
        relay.setEcho(true);
        if (webSocket) relay.setWebSocket(RelayStandIn::WebSocketAnswer::accept);
        ready(relay.port());
    });
}

// The echoing stand-in over QUIC.
ChildServer *quicEchoServer() {
    (void)RelayTestCertificates::get();
    return new ChildServer([](auto ready) {
        RelayStandIn relay(RelayTestCertificates::get().server, QuicListenerOptions{});
        relay.setEcho(true);
        ready(relay.port());
    });
}

// The relay's UDP end: answers keepalive probes, counts media without
// keeping them.
ChildServer *udpSinkServer() {
    return new ChildServer([](auto ready) {
        SharedKeyUdpRelay relay(1, kStreamingPassword, 0);
        relay.setRecording(false);
        ready(relay.port());
    });
}

// Made in main, in the benchmark's namespace, before any thread exists.
ChildServer *tlsEcho = nullptr;
ChildServer *webSocketEcho = nullptr;
ChildServer *quicEcho = nullptr;
ChildServer *udpSink = nullptr;

// Figures of the last run of each benchmark, for the ratios.
double linkFramesPerCpu[3] = {0, 0, 0};
double linkAllocsPerFrame[3] = {0, 0, 0};
double skuLinkPerCpu = 0;
double skuLinkAllocsPerFrame = 0;
double skuBarePerCpu = 0;

// UDP datagrams sent in this namespace so far (the kernel's count). Read
// without heap allocation, as it is read inside the measured loop.
uint64_t udpOutDatagrams() {
    char text[8192];
    const int fd = open("/proc/thread-self/net/snmp", O_RDONLY);
    if (fd < 0) return 0;
    const ssize_t length = read(fd, text, sizeof(text) - 1);
    close(fd);
    if (length <= 0) return 0;
    text[length] = '\0';
    // Two "Udp:" lines: the names, then the values in the same order.
    const char *names = strstr(text, "\nUdp: ");
    const char *values = names == nullptr ? nullptr : strstr(names + 1, "\nUdp: ");
    if (values == nullptr) return 0;
    names += 6;
    values += 6;
    while (*names != '\n' && *names != '\0') {
        const char *nameEnd = names;
        while (*nameEnd != ' ' && *nameEnd != '\n' && *nameEnd != '\0') ++nameEnd;
        char *valueEnd = nullptr;
        const unsigned long long value = strtoull(values, &valueEnd, 10);
        if (nameEnd - names == 12 && strncmp(names, "OutDatagrams", 12) == 0) return value;
        names = *nameEnd == ' ' ? nameEnd + 1 : nameEnd;
        values = valueEnd;
    }
    return 0;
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

// range(0): 0 plain TLS, 1 WebSocket, 2 QUIC.
void BM_LinkFrames(benchmark::State &state) {
    const int carrier = static_cast<int>(state.range(0));
    const bool webSocket = carrier == 1;
    ChildServer &server = carrier == 2 ? *quicEcho : webSocket ? *webSocketEcho : *tlsEcho;
    CountingStream stream;
    LeafEventRecorder events;
    BufferPool pool;
    Leaf link(&events, nullptr, "bench", "bench");
    ConfigurationObjects::Zuvanpoint entry = relayEntry(server.port);
    if (webSocket) entry.host.address = "wss://127.0.0.1:" + std::to_string(server.port) + "/ws";
    if (carrier == 2) entry.host.address = "quic://127.0.0.1:" + std::to_string(server.port);
    link.setCluster(relayCluster({entry}));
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
    linkFramesPerCpu[carrier] = static_cast<double>(frames) / cpu;
    linkAllocsPerFrame[carrier] =
        static_cast<double>(benchalloc::allocationCount.load() - allocationsBefore) / static_cast<double>(frames);
    state.counters["frames_per_cpu_s"] = linkFramesPerCpu[carrier];
    state.counters["allocs_per_frame"] = linkAllocsPerFrame[carrier];
    state.SetItemsProcessed(static_cast<int64_t>(frames));
    link.stop();
}
BENCHMARK(BM_LinkFrames)->ArgName("carrier")->Arg(0)->Arg(1)->Arg(2)->UseRealTime()->MinTime(2.0);

// The same frames, built once and written and read by one thread on a plain
// blocking TLS connection.
void BM_BareTlsFrames(benchmark::State &state) {
    ChildServer &server = *tlsEcho;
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

std::string udpOffer(uint16_t port) {
    return "{\"address\":\"\",\"bytesInIvField\":0,\"cryptoType\":1,\"keepaliveIntervalSecs\":15,\"lastCtr\":0,"
           "\"port\":" + std::to_string(port) + ",\"sessionId\":" + std::to_string(kSession) +
           ",\"streamingPwd\":\"" + kStreamingPassword + "\"}";
}

// Datagrams may be in the link's queues at most this many at a time, well
// under the streamer's bound, so that none is dropped before it is sent.
constexpr uint64_t kUdpInFlight = 512;
constexpr uint64_t kUdpCheckEvery = 128;

void BM_SkuLinkDatagrams(benchmark::State &state) {
    RelayStandIn control(RelayTestCertificates::get().server);
    CountingStream stream;
    LeafEventRecorder events;
    BufferPool pool;
    Leaf link(&events, nullptr, "bench", "bench");
    ConfigurationObjects::EngineNetworkingZpUdpStreaming settings;
    settings.enabled = true;
    link.setUdpStreaming(settings);
    link.setCluster(relayCluster({relayEntry(control.port())}));
    const uint16_t token = link.registerStream(&stream, "m", "s", "", 0, "", 0, false, 0);
    link.start();
    if (!waitUntil([&] { return stream.connected.load(); }, std::chrono::seconds(10))) {
        state.SkipWithError("the link did not connect");
        return;
    }
    control.sendRaw(RelayStandIn::pack(16, 0, udpOffer(udpSink->port)));
    if (!waitUntil([&] { return !control.framesWithOp(17).empty(); }, std::chrono::seconds(10))) {
        state.SkipWithError("the streamer did not become live");
        return;
    }
    control.sendRaw(RelayStandIn::pack(17, 0, ""));
    if (!waitUntil([&] { return link.isUploadingOverUdp(); }, std::chrono::seconds(10))) {
        state.SkipWithError("the link did not switch to UDP");
        return;
    }
    const std::vector<uint8_t> media(kMediaBytes, 0x5A);
    const uint64_t outBase = udpOutDatagrams();
    uint64_t sent = 0;
    // Sleeps (not spins) while too many datagrams wait to be sent.
    auto pace = [&] {
        while (sent - (udpOutDatagrams() - outBase) > kUdpInFlight) usleep(50);
    };
    auto sendOne = [&] {
        ReferencedBuffer *buffer = pool.acquire(media.data(), media.size());
        link.sendStreamBlob(token, buffer, true);
        buffer->release();
        if (++sent % kUdpCheckEvery == 0) pace();
    };
    for (int i = 0; i < 20000; ++i) sendOne();
    waitUntil([&] { return udpOutDatagrams() - outBase >= sent; }, std::chrono::seconds(10));

    const uint64_t outBefore = udpOutDatagrams();
    const uint64_t allocationsBefore = benchalloc::allocationCount.load();
    const double cpuBefore = processCpuSeconds();
    for (auto _ : state) sendOne();
    waitUntil([&] { return udpOutDatagrams() - outBase >= sent; }, std::chrono::seconds(10));
    const double cpu = processCpuSeconds() - cpuBefore;
    const uint64_t datagrams = udpOutDatagrams() - outBefore;
    skuLinkPerCpu = static_cast<double>(datagrams) / cpu;
    skuLinkAllocsPerFrame =
        static_cast<double>(benchalloc::allocationCount.load() - allocationsBefore) / static_cast<double>(datagrams);
    state.counters["datagrams_per_cpu_s"] = skuLinkPerCpu;
    state.counters["allocs_per_frame"] = skuLinkAllocsPerFrame;
    state.SetItemsProcessed(static_cast<int64_t>(datagrams));
    link.stop();
}
BENCHMARK(BM_SkuLinkDatagrams)->UseRealTime()->MinTime(2.0);

// The same frames (datagram header, frame header, token, media) encrypted
// by one thread and sent on a connected UDP socket to the same relay end.
void BM_BareSkuDatagrams(benchmark::State &state) {
    std::vector<uint8_t> password(sizeof(kStreamingPassword) / 2 + 1);
    password.resize(Utils::hexToBinary(kStreamingPassword, password.data()));
    unsigned char key[32];
    Crypto::deriveKeyFromPassword(password.data(), password.size(), key);
    std::unique_ptr<Crypto::Transformer> encryptor = Crypto::newEncryptor(Crypto::kCryptoAes256Cbc, key, 256);
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(udpSink->port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        state.SkipWithError("connect failed");
        return;
    }
    std::vector<uint8_t> frame = RelayStandIn::pack(1, 9, 0, std::vector<uint8_t>(kMediaBytes + 2, 0x5A));
    uint8_t header[15] = {1, 0, 0};
    for (int i = 0; i < 8; ++i) header[3 + i] = static_cast<uint8_t>(kSession >> (56 - 8 * i));
    std::vector<uint8_t> out(sizeof(header) + frame.size() + 64);
    uint32_t counter = 0;
    uint64_t datagrams = 0;
    const double cpuBefore = processCpuSeconds();
    for (auto _ : state) {
        ++counter;
        for (int i = 0; i < 4; ++i) header[11 + i] = static_cast<uint8_t>(counter >> (24 - 8 * i));
        const Crypto::Transformer::Source sources[2] = {{header, sizeof(header)},
                                                        {frame.data(), static_cast<int32_t>(frame.size())}};
        size_t written = 0;
        encryptor->encryptSources(sources, 2, out.data(), written);
        if (send(fd, out.data(), written, 0) == static_cast<ssize_t>(written)) ++datagrams;
    }
    const double cpu = processCpuSeconds() - cpuBefore;
    skuBarePerCpu = static_cast<double>(datagrams) / cpu;
    state.counters["datagrams_per_cpu_s"] = skuBarePerCpu;
    state.SetItemsProcessed(static_cast<int64_t>(datagrams));
    close(fd);
}
BENCHMARK(BM_BareSkuDatagrams)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char **argv) {
    NetNamespace ns;
    if (!ns.enter()) {
        std::fprintf(stderr, "cannot make a network namespace (run as root): %s\n", ns.error().c_str());
        return 1;
    }
    std::unique_ptr<ChildServer> tls(echoServer(false));
    std::unique_ptr<ChildServer> webSocket(echoServer(true));
    std::unique_ptr<ChildServer> quic(quicEchoServer());
    std::unique_ptr<ChildServer> sink(udpSinkServer());
    tlsEcho = tls.get();
    webSocketEcho = webSocket.get();
    quicEcho = quic.get();
    udpSink = sink.get();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (linkFramesPerCpu[0] > 0 && linkFramesPerCpu[1] > 0) {
        std::printf("wss link / TLS link frames per CPU-second: %.3f (target >= 0.8)\n",
                    linkFramesPerCpu[1] / linkFramesPerCpu[0]);
        std::printf("allocations per frame: TLS link %.4f, wss link %.4f\n", linkAllocsPerFrame[0],
                    linkAllocsPerFrame[1]);
    }
    if (linkFramesPerCpu[0] > 0 && linkFramesPerCpu[2] > 0) {
        std::printf("QUIC link frames per CPU-second: %.0f, TLS link (same run): %.0f\n", linkFramesPerCpu[2],
                    linkFramesPerCpu[0]);
        std::printf("QUIC link / TLS link frames per CPU-second: %.3f (target >= 0.5)\n",
                    linkFramesPerCpu[2] / linkFramesPerCpu[0]);
        std::printf("allocations per frame: QUIC link %.4f\n", linkAllocsPerFrame[2]);
    }
    if (skuLinkPerCpu > 0 && skuBarePerCpu > 0) {
        std::printf("UDP link / bare encrypt-and-send datagrams per CPU-second: %.3f (target >= 0.5)\n",
                    skuLinkPerCpu / skuBarePerCpu);
        std::printf("allocations per frame: UDP link %.4f\n", skuLinkAllocsPerFrame);
    }
    return 0;
}
