// What the bridging road costs, measured on the real daemon in a network
// namespace of the benchmark's own (run as root):
//   BM_TalkersPerCore  the daemon pinned to one core, one G.711 talker per
//                      bridge, talkers raised until a receiver loses packets
//                      or the outbound cadence breaks; baseline: a bare
//                      receive/decode/encode/send forwarder pinned the same way.
//   BM_BridgeLatency   clicks inside a running talk spurt, timed from the
//                      sender's socket to the receiver's (G.711 in and out at
//                      20 ms), p99 against the sum of the delays the design
//                      prescribes; baseline: a bare loopback UDP forwarder.
//   BM_IdleCost        1,000 idle bridges of two groups: CPU and resident
//                      memory over a measured window; baseline: empty document.
// Environment: ROAD_MAX_TALKERS (1000), ROAD_STEP_SECONDS (5),
// ROAD_LATENCY_SECONDS (30), ROAD_IDLE_BRIDGES (1000), ROAD_IDLE_SECONDS (60).
#include <benchmark/benchmark.h>

#include <sched.h>
#include <sys/epoll.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/group.h"
#include "support/daemon_process.h"
#include "support/net_namespace.h"
#include "support/rtp_tone_receiver.h"
#include "support/rtp_tone_sender.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;

int envInt(const char *name, int fallback) {
    const char *value = std::getenv(name);
    return value != nullptr && *value != 0 ? std::atoi(value) : fallback;
}

class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/tavrix-road-XXXXXX";
        const char *made = mkdtemp(pattern);
        path_ = made != nullptr ? made : "/tmp";
    }
    ~TempDir() {
        std::string command = "rm -rf '" + path_ + "'";
        if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", path_.c_str());
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// Bridge i: group A rx/tx and group B rx/tx at 239.30.(i/50).((i%50)*4 + 1..4),
// ports 20000 + i*4 + 0..3: below the kernel's ephemeral range (32768 and up)
// for up to 3,000 bridges, so no socket's drawn source port can take one.
struct RoadAddresses {
    static std::string address(int bridge, int k) {
        return "239.30." + std::to_string(bridge / 50) + "." + std::to_string((bridge % 50) * 4 + k + 1);
    }
    static uint16_t port(int bridge, int k) { return uint16_t(20000 + bridge * 4 + k); }
};

// G.711 u-law out at 20 ms framing, so a click keeps its shape end to end.
std::string roadGroupJson(int bridge, char side) {
    const int k = side == 'a' ? 0 : 2;
    const std::string id = "road-" + std::to_string(bridge) + "-" + side;
    return "{\"id\":\"" + id + "\",\"name\":\"" + id + "\",\"type\":1,\"interfaceName\":\"lo\"," +
           "\"txAudio\":{\"encoder\":1,\"framingMs\":20}," + "\"rx\":{\"address\":\"" +
           RoadAddresses::address(bridge, k) + "\",\"port\":" + std::to_string(RoadAddresses::port(bridge, k)) +
           "}," + "\"tx\":{\"address\":\"" + RoadAddresses::address(bridge, k + 1) +
           "\",\"port\":" + std::to_string(RoadAddresses::port(bridge, k + 1)) + "}}";
}

std::string roadDocument(int bridges) {
    std::string b, g;
    for (int i = 0; i < bridges; ++i) {
        const std::string n = std::to_string(i);
        b += (i ? "," : "") + std::string("{\"id\":\"road-") + n + "\",\"name\":\"road " + n + "\",\"groups\":[\"road-" +
             n + "-a\",\"road-" + n + "-b\"]}";
        g += (i ? "," : "") + roadGroupJson(i, 'a') + "," + roadGroupJson(i, 'b');
    }
    return "{\"bridges\":[" + b + "],\"groups\":[" + g + "]}";
}

// A daemon on the shipped service configuration with a generated document.
struct RoadDaemon {
    TempDir state;
    std::unique_ptr<DaemonProcess> process;

    bool start(int bridges, int cpu) {
        const std::string file = state.path() + "/bridging.json";
        std::ofstream(file) << roadDocument(bridges);
        process = std::make_unique<DaemonProcess>(TAVRIX_DAEMON, TAVRIX_SOURCE_DIR, state.path(), file);
        if (!process->start({}, cpu)) return false;
        std::printf("waiting for %d bridges (%d groups) to reach state 1...\n", bridges, 2 * bridges);
        return waitUntil(
            [&] {
                nlohmann::json report = process->report();
                if (!report.is_object() || !report.contains("groups")) return false;
                const nlohmann::json &groups = report["groups"];
                if (groups.value("count", uint64_t(0)) != uint64_t(2 * bridges)) return false;
                for (const nlohmann::json &entry : groups.value("detail", nlohmann::json::array())) {
                    if (entry.value("state", 0) != 1) return false;
                }
                return true;
            },
            std::chrono::minutes(15));
    }
    void stop() {
        if (!process) return;
        process->signal(SIGTERM);
        if (!process->waitExit(10s)) process->signal(SIGKILL);
        process->waitExit(5s);
    }
    ~RoadDaemon() { stop(); }
};

// CPU seconds (user + system) of a process.
double cpuSeconds(pid_t pid) {
    std::string stat = DaemonProcess::readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

double residentMb(pid_t pid) {
    std::istringstream status(DaemonProcess::readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    }
    return 0;
}

void pinCurrentThreadTo(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof(set), &set);
}

// The cores this process was given (taskset), lowest first.
std::vector<int> givenCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cores;
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return cores;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &set)) cores.push_back(c);
    }
    return cores;
}

// Keeps the benchmark's own threads on the cores it was given, off the
// measured one (unless that is the only one).
void avoidCore(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    int kept = 0;
    for (int c : givenCores()) {
        if (c == cpu) continue;
        CPU_SET(c, &set);
        ++kept;
    }
    if (kept > 0) sched_setaffinity(0, sizeof(set), &set);
}

// Talkers on group A of bridges [0, n), receivers on group B; one thread
// paces all senders, one serves all receivers.
struct TalkerRun {
    size_t lost = 0;
    size_t silent = 0;
    int64_t worstGapNs = 0;
    size_t packets = 0;
};

TalkerRun runTalkers(int n, int seconds) {
    std::vector<std::unique_ptr<RtpToneReceiver>> receivers;
    std::vector<std::unique_ptr<RtpToneSender>> senders;
    std::string error;
    int epoll = epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < n; ++i) {
        receivers.push_back(std::make_unique<RtpToneReceiver>());
        if (!receivers.back()->open(RoadAddresses::address(i, 3), RoadAddresses::port(i, 3), error)) {
            std::fprintf(stderr, "receiver %d: %s\n", i, error.c_str());
        }
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u32 = uint32_t(i);
        epoll_ctl(epoll, EPOLL_CTL_ADD, receivers.back()->fd(), &event);
        RtpToneSenderOptions options;
        options.groupAddress = RoadAddresses::address(i, 0);
        options.port = RoadAddresses::port(i, 0);
        options.ssrc = 0x40000000u + uint32_t(i);
        senders.push_back(std::make_unique<RtpToneSender>(options));
        if (!senders.back()->open(error)) std::fprintf(stderr, "sender %d: %s\n", i, error.c_str());
    }
    std::atomic<bool> done{false};
    std::thread reader([&] {
        std::vector<epoll_event> events(256);
        while (!done) {
            int ready = epoll_wait(epoll, events.data(), int(events.size()), 20);
            for (int e = 0; e < ready; ++e) receivers[events[size_t(e)].data.u32]->drain();
        }
    });
    timespec due{};
    clock_gettime(CLOCK_MONOTONIC, &due);
    for (int frame = 0; frame < seconds * 50; ++frame) {
        for (auto &sender : senders) sender->sendFrame();
        due.tv_nsec += 20000000L;
        if (due.tv_nsec >= 1000000000L) due.tv_nsec -= 1000000000L, ++due.tv_sec;
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
    }
    std::this_thread::sleep_for(1500ms);
    done = true;
    reader.join();
    close(epoll);
    TalkerRun run;
    for (auto &receiver : receivers) {
        std::vector<RtpStreamReport> streams = receiver->streams();
        if (streams.empty()) {
            ++run.silent;
            continue;
        }
        for (const RtpStreamReport &s : streams) {
            run.lost += s.sequenceLost;
            run.packets += s.packets;
            run.worstGapNs = std::max(run.worstGapNs, s.maxAudioGapNs);
        }
    }
    return run;
}

// The baseline: receive on every group A, decode and re-encode G.711, send
// to group B; one thread pinned to the measured core.
class BareForwarder {
public:
    BareForwarder(int bridges, int cpu, bool transcode) : transcode_(transcode) {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        out_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        in_addr lo{};
        inet_pton(AF_INET, "127.0.0.1", &lo);
        setsockopt(out_, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof(lo));
        for (int i = 0; i < bridges; ++i) {
            int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            int off = 0;
            setsockopt(s, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof(off));
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_port = htons(RoadAddresses::port(i, 0));
            inet_pton(AF_INET, RoadAddresses::address(i, 0).c_str(), &local.sin_addr);
            bind(s, reinterpret_cast<sockaddr *>(&local), sizeof(local));
            ip_mreq membership{};
            membership.imr_multiaddr = local.sin_addr;
            membership.imr_interface = lo;
            setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership));
            sockaddr_in target{};
            target.sin_family = AF_INET;
            target.sin_port = htons(RoadAddresses::port(i, 3));
            inet_pton(AF_INET, RoadAddresses::address(i, 3).c_str(), &target.sin_addr);
            sockets_.push_back(s);
            targets_.push_back(target);
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u32 = uint32_t(i);
            epoll_ctl(epoll_, EPOLL_CTL_ADD, s, &event);
        }
        thread_ = std::thread([this, cpu] {
            pinCurrentThreadTo(cpu);
            run();
        });
    }
    ~BareForwarder() {
        done_ = true;
        thread_.join();
        for (int s : sockets_) close(s);
        close(out_);
        close(epoll_);
    }

private:
    void run() {
        std::vector<epoll_event> events(256);
        uint8_t packet[2048];
        int16_t pcm[1024];
        while (!done_) {
            int ready = epoll_wait(epoll_, events.data(), int(events.size()), 20);
            for (int e = 0; e < ready; ++e) {
                const uint32_t i = events[size_t(e)].data.u32;
                for (;;) {
                    ssize_t n = recv(sockets_[i], packet, sizeof(packet), 0);
                    if (n <= 0) break;
                    if (transcode_ && n > 12 && n - 12 <= 1024) {
                        decodeUlawBlock(n - 12, packet + 12, pcm);
                        encodeUlawBlock(n - 12, pcm, packet + 12);
                    }
                    sendto(out_, packet, size_t(n), 0, reinterpret_cast<sockaddr *>(&targets_[i]), sizeof(targets_[i]));
                }
            }
        }
    }

    bool transcode_;
    int epoll_ = -1;
    int out_ = -1;
    std::vector<int> sockets_;
    std::vector<sockaddr_in> targets_;
    std::thread thread_;
    std::atomic<bool> done_{false};
};

bool runHealthy(const TalkerRun &run) {
    return run.silent == 0 && run.lost == 0 && run.worstGapNs <= 3 * 20 * 1000000LL;
}

std::vector<int> talkerSteps(int max) {
    std::vector<int> steps;
    for (int n : {25, 50, 100, 200, 300, 400, 500, 600, 800, 1000, 1500, 2000}) {
        if (n <= max) steps.push_back(n);
    }
    return steps;
}

bool enterNamespace(benchmark::State &state, NetNamespace &ns) {
    if (ns.enter()) return true;
    state.SkipWithError(("cannot make a network namespace: " + ns.error()).c_str());
    return false;
}

void BM_TalkersPerCore(benchmark::State &state) {
    NetNamespace ns;
    if (!enterNamespace(state, ns)) return;
    // The measured core: the last of the cores this run was given.
    const std::vector<int> cores = givenCores();
    const int cpu = cores.empty() ? int(sysconf(_SC_NPROCESSORS_ONLN)) - 1 : cores.back();
    const int maxTalkers = envInt("ROAD_MAX_TALKERS", 1000);
    const int seconds = envInt("ROAD_STEP_SECONDS", 5);
    avoidCore(cpu);
    for (auto _ : state) {
        int baseline = 0;
        for (int n : talkerSteps(maxTalkers)) {
            BareForwarder forwarder(n, cpu, true);
            TalkerRun run = runTalkers(n, seconds);
            std::printf("baseline forwarder  talkers=%4d packets=%zu lost=%zu silent=%zu worstGap=%.1f ms\n", n,
                        run.packets, run.lost, run.silent, double(run.worstGapNs) / 1e6);
            if (!runHealthy(run)) break;
            baseline = n;
        }
        RoadDaemon daemon;
        if (!daemon.start(maxTalkers, cpu)) {
            state.SkipWithError("daemon did not bring its bridges up");
            return;
        }
        int sustained = 0;
        for (int n : talkerSteps(maxTalkers)) {
            const double cpuBefore = cpuSeconds(daemon.process->pid());
            const int64_t before = monotonicNowNs();
            TalkerRun run = runTalkers(n, seconds);
            const double load = (cpuSeconds(daemon.process->pid()) - cpuBefore) / (double(monotonicNowNs() - before) / 1e9);
            std::printf("daemon (1 core)     talkers=%4d packets=%zu lost=%zu silent=%zu worstGap=%.1f ms cpu=%.0f%%\n",
                        n, run.packets, run.lost, run.silent, double(run.worstGapNs) / 1e6, load * 100);
            if (!runHealthy(run)) break;
            sustained = n;
        }
        std::printf("talkers per core: daemon %d, bare forwarder %d (target >= 500)\n", sustained, baseline);
        state.counters["talkers"] = sustained;
        state.counters["baseline_talkers"] = baseline;
    }
}

// Click latencies: each sent click matched to the first click heard after it
// (within a second).
std::vector<double> clickLatenciesMs(const std::vector<int64_t> &sent, const std::vector<int64_t> &heard) {
    std::vector<double> out;
    size_t j = 0;
    for (int64_t s : sent) {
        while (j < heard.size() && heard[j] < s) ++j;
        if (j < heard.size() && heard[j] - s < 1000000000LL) out.push_back(double(heard[j++] - s) / 1e6);
    }
    std::sort(out.begin(), out.end());
    return out;
}

double percentile(const std::vector<double> &sorted, double p) {
    if (sorted.empty()) return 0;
    size_t index = size_t(std::ceil(p * double(sorted.size()))) - 1;
    return sorted[std::min(index, sorted.size() - 1)];
}

std::vector<double> measureClicks(int seconds) {
    RtpToneReceiver receiver;
    std::string error;
    receiver.open(RoadAddresses::address(0, 3), RoadAddresses::port(0, 3), error);
    receiver.start();
    RtpToneSenderOptions options;
    options.groupAddress = RoadAddresses::address(0, 0);
    options.port = RoadAddresses::port(0, 0);
    options.clickEveryFrames = 20;
    RtpToneSender sender(options);
    sender.open(error);
    sender.start(seconds * 50);
    sender.join();
    std::this_thread::sleep_for(1500ms);
    receiver.stop();
    std::vector<RtpStreamReport> streams = receiver.streams();
    std::vector<int64_t> heard;
    for (const RtpStreamReport &s : streams) heard.insert(heard.end(), s.clickArrivalNs.begin(), s.clickArrivalNs.end());
    std::sort(heard.begin(), heard.end());
    return clickLatenciesMs(sender.clickSendTimesNs(), heard);
}

void BM_BridgeLatency(benchmark::State &state) {
    NetNamespace ns;
    if (!enterNamespace(state, ns)) return;
    const int seconds = envInt("ROAD_LATENCY_SECONDS", 30);
    for (auto _ : state) {
        std::vector<double> baseline;
        {
            BareForwarder forwarder(1, 0, false);
            baseline = measureClicks(seconds);
        }
        RoadDaemon daemon;
        if (!daemon.start(1, -1)) {
            state.SkipWithError("daemon did not bring its bridge up");
            return;
        }
        std::vector<double> bridged = measureClicks(seconds);

        // The delays the design prescribes for one bridge hop.
        ConfigurationObjects::Group group;
        group.deserialize(roadGroupJson(0, 'a').c_str());
        const double tickMs = 100;
        const double pollMs = 100;
        const double releaseMs =
            std::max<double>(group.rtpProfile.jitterMinMs, std::min<double>(group.rtpProfile.jitterMaxMs * 2.0 / 3.0, pollMs));
        const double framingMs = 20;
        const double targetMs = tickMs + releaseMs + 3 * framingMs + framingMs + 10;
        std::printf("clicks: bridged %zu, baseline %zu\n", bridged.size(), baseline.size());
        std::printf("baseline bare UDP forwarder: p50 %.2f ms  p99 %.2f ms\n", percentile(baseline, 0.5),
                    percentile(baseline, 0.99));
        std::printf("bridge:                      p50 %.2f ms  p99 %.2f ms  max %.2f ms\n", percentile(bridged, 0.5),
                    percentile(bridged, 0.99), bridged.empty() ? 0.0 : bridged.back());
        std::printf("target p99 <= %.0f ms = poll tick %.0f + jitter release threshold %.0f (jitter taken as 0)"
                    " + 3 x framing reserve %.0f + one framing %.0f + 10\n",
                    targetMs, tickMs, releaseMs, 3 * framingMs, framingMs);
        state.counters["p99_ms"] = percentile(bridged, 0.99);
        state.counters["baseline_p99_ms"] = percentile(baseline, 0.99);
        state.counters["target_ms"] = targetMs;
        if (bridged.empty()) state.SkipWithError("no click came through the bridge");
    }
}

void BM_IdleCost(benchmark::State &state) {
    NetNamespace ns;
    if (!enterNamespace(state, ns)) return;
    const int bridges = envInt("ROAD_IDLE_BRIDGES", 1000);
    const int seconds = envInt("ROAD_IDLE_SECONDS", 60);
    for (auto _ : state) {
        for (int count : {0, bridges}) {
            RoadDaemon daemon;
            if (!daemon.start(count, -1)) {
                state.SkipWithError("daemon did not bring its bridges up");
                return;
            }
            std::this_thread::sleep_for(10s);
            const pid_t pid = daemon.process->pid();
            const double before = cpuSeconds(pid);
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
            const double load = (cpuSeconds(pid) - before) / seconds * 100.0;
            const double rss = residentMb(pid);
            std::printf("%s: %d bridges, cpu %.2f%% of one core, VmRSS %.1f MB (target < 1%% and < 200 MB)\n",
                        count == 0 ? "baseline (empty document)" : "idle bridges", count, load, rss);
            state.counters[count == 0 ? "baseline_cpu_pct" : "cpu_pct"] = load;
            state.counters[count == 0 ? "baseline_rss_mb" : "rss_mb"] = rss;
        }
    }
}

// The figures are printed as they come; keep them visible even when a long
// run is cut short.
const bool lineBuffered = [] {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return true;
}();

BENCHMARK(BM_TalkersPerCore)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_BridgeLatency)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_IdleCost)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
