// What the bridging road costs, measured on the real daemon in a network
// namespace of the benchmark's own (run as root). The daemon is pinned to the
// last core this run was given (taskset is respected); the benchmark's own
// threads use the others.
//   BM_TalkersPerCore  a capacity ladder: per step a fresh daemon configured
//                      with exactly N bridges, one G.711 talker per bridge;
//                      per step delivered/expected frames, late frames, CPU ms
//                      per talker-second, resident memory, threads and the
//                      core timer's late and dropped ticks. Real time: at most
//                      0.1 % of the frames missing or late and no receiver
//                      silent. Baseline, per step in the same run: a bare
//                      receive/decode/encode/send forwarder pinned the same way.
//   BM_BridgeLatency   clicks inside a running talk spurt, timed from the
//                      sender's socket to the receiver's (G.711 in and out at
//                      20 ms), p99 against the sum of the delays the design
//                      prescribes; baseline: a bare loopback UDP forwarder.
//   BM_IdleScale       idle bridges of two groups (baseline: an empty
//                      document, then each count): time to state 1, idle CPU,
//                      resident memory, threads, sockets, then SIGTERM: stop
//                      time and exit code. Pinned and unpinned.
// Environment: ROAD_MAX_TALKERS (1000), ROAD_STEP_SECONDS (5),
// ROAD_KEEP_CLIMBING (0; 1 goes on past the first step that misses real
// time), ROAD_LATENCY_SECONDS (30), ROAD_IDLE_COUNTS ("100,1000,2000"),
// ROAD_IDLE_SECONDS (60), ROAD_IDLE_PINNING ("pinned,unpinned").
#include <benchmark/benchmark.h>

#include <sched.h>
#include <sys/epoll.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <dirent.h>
#include <pthread.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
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

std::string textOfEnv(const char *name, const char *fallback) {
    const char *value = std::getenv(name);
    return value != nullptr && *value != 0 ? value : fallback;
}

std::vector<int> intList(const std::string &text) {
    std::vector<int> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        if (!item.empty()) out.push_back(std::atoi(item.c_str()));
    }
    return out;
}

int64_t steadyMs() { return monotonicNowNs() / 1000000; }

// A daemon on the shipped service configuration with a generated document.
// With the engine report on, its service configuration (passed last, so it
// wins) also has the engine write its report with the queue section every
// second, for the core timer's tick counts.
struct RoadDaemon {
    TempDir state;
    std::unique_ptr<DaemonProcess> process;
    double upSeconds = 0;

    bool start(int bridges, int cpu, bool engineReport = false) {
        const std::string file = state.path() + "/bridging.json";
        std::ofstream(file) << roadDocument(bridges);
        std::vector<std::string> args;
        if (engineReport) {
            std::string text = DaemonProcess::readFile(std::string(TAVRIX_SOURCE_DIR) + "/config/tavrixbridged_conf.json.in");
            for (const auto &pair : {std::make_pair(std::string("@STATE_DIR@"), state.path()),
                                     std::make_pair(std::string("@BRIDGING_FILE@"), file)}) {
                for (size_t at = text.find(pair.first); at != std::string::npos; at = text.find(pair.first, at)) {
                    text.replace(at, pair.first.size(), pair.second);
                    at += pair.second.size();
                }
            }
            nlohmann::json conf = nlohmann::json::parse(text, nullptr, false);
            if (conf.is_discarded()) return false;
            conf["enginePolicy"]["statusReport"] = {{"enabled", true},
                                                    {"fileName", engineReportPath()},
                                                    {"intervalSecs", 1},
                                                    {"includeTaskQueueDetail", true}};
            const std::string confFile = state.path() + "/road_conf.json";
            std::ofstream(confFile) << conf.dump(2);
            args.push_back("-cfg:" + confFile);
        }
        process = std::make_unique<DaemonProcess>(TAVRIX_DAEMON, TAVRIX_SOURCE_DIR, state.path(), file);
        const int64_t startedMs = steadyMs();
        if (!process->start(args, cpu)) return false;
        std::printf("waiting for %d bridges (%d groups) to reach state 1...\n", bridges, 2 * bridges);
        // The report is rewritten every second: a coarse poll is enough and
        // keeps the benchmark's own reads off the measured figures.
        const int64_t deadlineMs = startedMs + 15 * 60 * 1000;
        while (steadyMs() < deadlineMs) {
            if (allInStateOne(bridges)) {
                upSeconds = double(steadyMs() - startedMs) / 1000.0;
                return true;
            }
            if (std::optional<int> code = process->waitExit(0ms)) {
                const std::string log = process->log();
                std::printf("the daemon ended during bring-up (exit code %d); its log ends:\n%s\n", *code,
                            log.substr(log.size() > 3000 ? log.size() - 3000 : 0).c_str());
                return false;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    bool allInStateOne(int bridges) const {
        nlohmann::json report = process->report();
        if (!report.is_object() || !report.contains("groups")) return false;
        const nlohmann::json &groups = report["groups"];
        if (groups.value("count", uint64_t(0)) != uint64_t(2 * bridges)) return false;
        for (const nlohmann::json &entry : groups.value("detail", nlohmann::json::array())) {
            if (entry.value("state", 0) != 1) return false;
        }
        return true;
    }
    std::string engineReportPath() const { return state.path() + "/engine_status.json"; }
    // The core timer's late and dropped ticks so far (engine report).
    std::pair<uint64_t, uint64_t> tickCounts() const {
        nlohmann::json report =
            nlohmann::json::parse(DaemonProcess::readFile(engineReportPath()), nullptr, false);
        if (report.is_discarded() || !report.contains("taskQueues")) return {0, 0};
        const nlohmann::json &main = report["taskQueues"]["main"];
        return {main.value("coreTimerTicksLate", uint64_t(0)), main.value("coreTimerTicksDropped", uint64_t(0))};
    }
    // SIGTERM; the seconds until the process ended and its exit code (none
    // when it had to be killed after 30 s).
    std::pair<double, std::optional<int>> terminate() {
        const int64_t before = steadyMs();
        process->signal(SIGTERM);
        std::optional<int> code = process->waitExit(30s);
        const double seconds = double(steadyMs() - before) / 1000.0;
        if (!code.has_value()) {
            process->signal(SIGKILL);
            process->waitExit(5s);
        }
        return {seconds, code};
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

int threadCount(pid_t pid) {
    std::istringstream status(DaemonProcess::readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
    }
    return 0;
}

int socketCount(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *fds = opendir(dir.c_str());
    if (fds == nullptr) return 0;
    int count = 0;
    char target[64];
    while (dirent *entry = readdir(fds)) {
        const std::string link = dir + "/" + entry->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
        if (n > 0 && std::string(target, size_t(n)).rfind("socket:", 0) == 0) ++count;
    }
    closedir(fds);
    return count;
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
    size_t expected = 0;   // payload frames sent
    size_t delivered = 0;  // payload frames heard
    size_t late = 0;       // heard more than kLateNs behind their stream's clock
    size_t senderLate = 0; // sent more than kLateNs behind the pacing clock
    size_t lost = 0;       // sequence gaps
    size_t silent = 0;     // receivers that heard nothing
    int64_t worstGapNs = 0;
    size_t packets = 0;
    size_t bad() const { return (expected > delivered ? expected - delivered : 0) + late; }
};

// A frame is late when it arrives more than three frame times behind where
// the median frame of its stream sits against the stream's own RTP clock.
constexpr int64_t kLateNs = 3 * 20 * 1000000LL;

size_t lateFrames(std::vector<int64_t> offsets) {
    if (offsets.empty()) return 0;
    std::vector<int64_t> sorted = offsets;
    std::nth_element(sorted.begin(), sorted.begin() + long(sorted.size() / 2), sorted.end());
    const int64_t median = sorted[sorted.size() / 2];
    return size_t(std::count_if(offsets.begin(), offsets.end(), [&](int64_t o) { return o - median > kLateNs; }));
}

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
    size_t senderLate = 0;
    for (int frame = 0; frame < seconds * 50; ++frame) {
        // The benchmark's own stalls: frames that left late against their
        // timestamps count as late at every receiver of a plain forwarder.
        const int64_t dueNs = int64_t(due.tv_sec) * 1000000000 + due.tv_nsec;
        if (frame > 0 && monotonicNowNs() - dueNs > kLateNs) senderLate += senders.size();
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
    run.senderLate = senderLate;
    for (auto &sender : senders) run.expected += size_t(sender->framesSent());
    for (auto &receiver : receivers) {
        std::vector<RtpStreamReport> streams = receiver->streams();
        if (streams.empty()) {
            ++run.silent;
            continue;
        }
        for (const RtpStreamReport &s : streams) {
            run.lost += s.sequenceLost;
            run.packets += s.packets;
            run.delivered += s.audioPackets;
            run.late += lateFrames(s.audioClockOffsetNs);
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
    // CPU seconds its thread has used so far.
    double cpuSeconds() {
        clockid_t clock;
        timespec used{};
        if (pthread_getcpuclockid(thread_.native_handle(), &clock) != 0 || clock_gettime(clock, &used) != 0) return 0;
        return double(used.tv_sec) + double(used.tv_nsec) / 1e9;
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

// Real time: at most 0.1 % of the frames missing or late, nobody silent.
bool runHealthy(const TalkerRun &run) {
    return run.silent == 0 && run.expected > 0 && double(run.bad()) <= 0.001 * double(run.expected);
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

// The measured core: the last of the cores this run was given.
int measuredCore() {
    const std::vector<int> cores = givenCores();
    return cores.empty() ? int(sysconf(_SC_NPROCESSORS_ONLN)) - 1 : cores.back();
}

void printRun(const char *who, int n, const TalkerRun &run, double cpuMsPerTalkerSecond) {
    std::printf("%-19s talkers=%4d delivered/expected=%zu/%zu late=%zu (sent late %zu) lost=%zu silent=%zu "
                "worstGap=%.1f ms cpu=%.3f ms/talker-s %s\n",
                who, n, run.delivered, run.expected, run.late, run.senderLate, run.lost, run.silent,
                double(run.worstGapNs) / 1e6, cpuMsPerTalkerSecond, runHealthy(run) ? "real time" : "NOT real time");
}

void BM_TalkersPerCore(benchmark::State &state) {
    NetNamespace ns;
    if (!enterNamespace(state, ns)) return;
    const int cpu = measuredCore();
    const int maxTalkers = envInt("ROAD_MAX_TALKERS", 1000);
    const int seconds = envInt("ROAD_STEP_SECONDS", 5);
    const bool keepClimbing = envInt("ROAD_KEEP_CLIMBING", 0) != 0;
    avoidCore(cpu);
    std::printf("measured core %d; %d s per step; late = more than %lld ms behind the stream's own clock\n", cpu,
                seconds, static_cast<long long>(kLateNs / 1000000));
    for (auto _ : state) {
        int baseline = 0;
        int sustained = 0;
        double cpuAtSustained = 0;
        // A side that misses real time stops climbing, unless asked to go on
        // (a loaded machine): its later steps then still show their costs.
        bool baselineClimbs = true;
        bool daemonClimbs = true;
        bool baselineHeld = true;
        bool daemonHeld = true;
        for (int n : talkerSteps(maxTalkers)) {
            if (!baselineClimbs && !daemonClimbs) break;
            const double talkerSeconds = double(n) * seconds;
            if (baselineClimbs) {
                BareForwarder forwarder(n, cpu, true);
                const double before = forwarder.cpuSeconds();
                TalkerRun run = runTalkers(n, seconds);
                printRun("baseline forwarder", n, run, (forwarder.cpuSeconds() - before) * 1000.0 / talkerSeconds);
                baselineHeld = baselineHeld && runHealthy(run);
                if (baselineHeld) baseline = n;
                baselineClimbs = baselineHeld || keepClimbing;
            }
            if (!daemonClimbs) continue;
            // Exactly n bridges: idle bridges do not count against the talkers.
            RoadDaemon daemon;
            if (!daemon.start(n, cpu, true)) {
                std::printf("daemon (1 core)     talkers=%4d: bridges did not come up\n", n);
                break;
            }
            const pid_t pid = daemon.process->pid();
            std::this_thread::sleep_for(2s);  // one engine report after bring-up
            const auto ticksBefore = daemon.tickCounts();
            const double cpuBefore = cpuSeconds(pid);
            TalkerRun run = runTalkers(n, seconds);
            const double cpuMs = (cpuSeconds(pid) - cpuBefore) * 1000.0 / talkerSeconds;
            std::this_thread::sleep_for(1100ms);  // the engine report of the step's end
            const auto ticksAfter = daemon.tickCounts();
            printRun("daemon (1 core)", n, run, cpuMs);
            std::printf("%-19s talkers=%4d up in %.1f s, VmRSS %.1f MB, threads %d, core timer ticks late %llu, "
                        "dropped %llu\n",
                        "", n, daemon.upSeconds, residentMb(pid), threadCount(pid),
                        static_cast<unsigned long long>(ticksAfter.first - ticksBefore.first),
                        static_cast<unsigned long long>(ticksAfter.second - ticksBefore.second));
            daemonHeld = daemonHeld && runHealthy(run);
            if (daemonHeld) {
                sustained = n;
                cpuAtSustained = cpuMs;
            }
            daemonClimbs = daemonHeld || keepClimbing;
        }
        std::printf("talkers per core in real time: daemon %d (%.3f ms/talker-s), bare forwarder %d "
                    "(targets >= 1000 talkers, <= 0.75 ms/talker-s)\n",
                    sustained, cpuAtSustained, baseline);
        state.counters["talkers"] = sustained;
        state.counters["cpu_ms_per_talker_s"] = cpuAtSustained;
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

// One idle scale row: bring-up, idle figures, then an orderly stop.
void idleScaleRow(benchmark::State &state, int count, int cpu, int seconds, const std::string &label) {
    RoadDaemon daemon;
    if (!daemon.start(count, cpu)) {
        std::printf("%s %d bridges: did not come up\n", label.c_str(), count);
        state.counters[label + "_" + std::to_string(count) + "_up"] = -1;
        return;
    }
    const pid_t pid = daemon.process->pid();
    std::this_thread::sleep_for(5s);  // bring-up's tail out of the window
    const double before = cpuSeconds(pid);
    const int64_t fromMs = steadyMs();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double load = (cpuSeconds(pid) - before) / (double(steadyMs() - fromMs) / 1000.0) * 100.0;
    const double rss = residentMb(pid);
    const int threads = threadCount(pid);
    const int sockets = socketCount(pid);
    const auto stopped = daemon.terminate();
    const std::string code = stopped.second.has_value() ? std::to_string(*stopped.second) : "none (killed)";
    std::printf("%s %5d bridges: state 1 after %.1f s, idle cpu %.2f%% of one core over %d s, VmRSS %.1f MB, "
                "threads %d, sockets %d; SIGTERM: ended after %.1f s, exit code %s\n",
                label.c_str(), count, daemon.upSeconds, load, seconds, rss, threads, sockets, stopped.first,
                code.c_str());
    const std::string key = label + "_" + std::to_string(count) + "_";
    state.counters[key + "up_s"] = daemon.upSeconds;
    state.counters[key + "cpu_pct"] = load;
    state.counters[key + "rss_mb"] = rss;
    state.counters[key + "stop_s"] = stopped.first;
}

void BM_IdleScale(benchmark::State &state) {
    NetNamespace ns;
    if (!enterNamespace(state, ns)) return;
    const int cpu = measuredCore();
    const int seconds = envInt("ROAD_IDLE_SECONDS", 60);
    std::vector<int> counts = intList(textOfEnv("ROAD_IDLE_COUNTS", "100,1000,2000"));
    counts.insert(counts.begin(), 0);  // the baseline: an empty document
    std::vector<std::string> pinnings;
    {
        std::stringstream in(textOfEnv("ROAD_IDLE_PINNING", "pinned,unpinned"));
        std::string item;
        while (std::getline(in, item, ',')) pinnings.push_back(item);
    }
    avoidCore(cpu);
    std::printf("targets: 1,000 bridges < 1%% of a core and < 200 MB; 2,000 bridges up and stopped within 10 s, "
                "exit 0\n");
    for (auto _ : state) {
        for (const std::string &label : pinnings) {
            if (label != "pinned" && label != "unpinned") continue;
            for (int count : counts) idleScaleRow(state, count, label == "pinned" ? cpu : -1, seconds, label);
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
BENCHMARK(BM_IdleScale)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
