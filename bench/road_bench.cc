// What the bridging road costs, measured on the real daemon in a network
// namespace of the benchmark's own (run as root). The daemon is pinned to the
// last core this run was given (taskset is respected); the benchmark's own
// threads use the others.
//   BM_TalkersPerCore  a capacity ladder: per step a fresh daemon configured
//                      with exactly N bridges, one G.711 talker per bridge;
//                      per step delivered/expected frames (each frame tagged
//                      with its talker and its number and matched at the
//                      listener; a frame of another talker, or a stream that
//                      is another talker's, is crossed and fails the step; a
//                      stream heard under a new SSRC is counted apart and its
//                      frames still count), late frames
//                      (kernel receive timestamps), the latency histogram, CPU
//                      ms per talker-second over the window after the settle
//                      time, context switches per talker-second (and the two
//                      busiest threads' a second), resident memory, threads and
//                      the core timer's late and dropped ticks. Talkers' sends are spread over the
//                      20 ms period. Real time: at most 0.1 % of the frames
//                      missing, late or foreign (audio with no readable tag)
//                      and no receiver silent. Baseline, per
//                      step in the same run: a bare receive/decode/encode/send
//                      forwarder pinned the same way.
//   BM_OverloadThenStepDown  one daemon overloaded, then relieved: four times
//                      what a core carries (3,000 talkers) for 10 s, then
//                      500 of them for 10 s; per second of sending the
//                      frames delivered, those heard more than a second after
//                      they left and the latency's p50, and when the daemon
//                      is back in real time after the load has gone.
//   BM_BridgeLatency   clicks inside a running talk spurt, timed from the
//                      sender's socket to the receiver's (G.711 in and out at
//                      20 ms), p99 and the histogram's modes against the sum of
//                      the delays the design prescribes; baseline: a bare
//                      loopback UDP forwarder.
//   BM_IdleScale       idle bridges of two groups (baseline: an empty
//                      document, then each count): time to state 1, idle CPU,
//                      resident memory, threads, sockets, then SIGTERM: stop
//                      time and exit code. Pinned and unpinned.
//   BM_StallMatrix     the receive sockets' room against a reader that
//                      pauses: per cell a fresh daemon of one bridge, pinned
//                      as the ladder pins it, N talkers into its source group
//                      from one socket (N SSRCs, G.711 u-law or linear PCM,
//                      spread over the 20 ms period or all at once), stopped
//                      with SIGSTOP every 2 s of the window for the cell's
//                      stall; one line per cell: frames sent, delivered, lost,
//                      late, the kernel's receive buffer drops and the
//                      daemon's own counts. ROAD_STALL_DAEMONS runs each cell
//                      against several daemons in turn.
// Environment: ROAD_MAX_TALKERS (1000), ROAD_STEP_SECONDS (5),
// ROAD_KEEP_CLIMBING (0; 1 goes on past the first step that misses real
// time), ROAD_STEPS (a list such as "500,750" instead of the ladder),
// ROAD_SETTLE_SECONDS (2), ROAD_DAEMON (another daemon binary),
// ROAD_LATENCY_SECONDS (30), ROAD_IDLE_COUNTS ("100,1000,2000"),
// ROAD_IDLE_SECONDS (60), ROAD_IDLE_PINNING ("pinned,unpinned"),
// ROAD_OVERLOAD_TALKERS (3000), ROAD_OVERLOAD_SECONDS (10),
// ROAD_RELIEF_TALKERS (500), ROAD_RELIEF_SECONDS (10), ROAD_STALL_TALKERS
// ("1,3,5,20"), ROAD_STALL_CODECS ("ulaw,pcm"), ROAD_STALL_BACK_TO_BACK
// ("pcm:10"; codec:talkers cells sent all at once, "none" for none),
// ROAD_STALL_MS ("0,20,50,100,200,400"), ROAD_STALL_SECONDS (10),
// ROAD_STALL_DAEMONS (label=binary items; ROAD_DAEMON's by default),
// ROAD_DEFAULT_CAPS (0; 1 keeps the engine's own caps of pooled objects).
#include <benchmark/benchmark.h>

#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <array>
#include <cstring>
#include <dirent.h>
#include <functional>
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
#include "tavrix/codecs/g711.h"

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

// The items of a comma-separated list, empty ones left out.
std::vector<std::string> textList(const std::string &text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        if (!item.empty()) out.push_back(item);
    }
    return out;
}

std::vector<int> intList(const std::string &text) {
    std::vector<int> out;
    for (const std::string &item : textList(text)) out.push_back(std::atoi(item.c_str()));
    return out;
}

int64_t steadyMs() { return monotonicNowNs() / 1000000; }

// Active pooled objects the daemon may have out at once; above anything the
// ladder's largest step holds.
constexpr uint32_t kActiveObjectsCap = 65536;

// A daemon on the shipped service configuration with a generated document.
// With the engine report on, its service configuration (passed last, so it
// wins) also has the engine write its report with the queue section every
// second, for the core timer's tick counts, and raises the caps on active
// pooled objects.
struct RoadDaemon {
    TempDir state;
    std::unique_ptr<DaemonProcess> process;
    double upSeconds = 0;
    // ROAD_DAEMON runs another build of the daemon (an earlier commit's,
    // for a before/after comparison in one session).
    std::string binary = textOfEnv("ROAD_DAEMON", TAVRIX_DAEMON);

    bool start(int bridges, int cpu, bool engineReport = false) {
        const std::string file = state.path() + "/bridging.json";
        std::ofstream(file) << roadDocument(bridges);
        std::vector<std::string> args;
        if (engineReport) {
            std::string text = DaemonProcess::readFile(std::string(TAVRIX_SOURCE_DIR) + "/config/tavrixbridged_conf.json.in");
            for (const auto &pair : {std::make_pair(std::string("@STATE_DIR@"), state.path()),
                                     std::make_pair(std::string("@BRIDGING_FILE@"), file),
                                     std::make_pair(std::string("@SIGNAL_SUFFIX@"), std::to_string(getpid()))}) {
                for (size_t at = text.find(pair.first); at != std::string::npos; at = text.find(pair.first, at)) {
                    text.replace(at, pair.first.size(), pair.second);
                    at += pair.second.size();
                }
            }
            nlohmann::json conf = nlohmann::json::parse(text, nullptr, false);
            if (conf.is_discarded()) return false;
            // The engine's default cap of active RTP packets (and buffers)
            // is sized for about 1,000 talkers on a core that keeps up, and a
            // saturated core holds twice the packets per talker;
            // ROAD_MAX_TALKERS and ROAD_STEPS can take the ladder above that,
            // where it would measure the cap (frames not sent for want of a
            // packet) instead of the road. A deployment of that size raises
            // it the same way. ROAD_DEFAULT_CAPS=1 keeps the engine's own
            // caps, as a deployment that sets none runs.
            if (envInt("ROAD_DEFAULT_CAPS", 0) == 0) {
                conf["enginePolicy"]["internals"]["tuning"] = {{"maxActiveRtpObjects", kActiveObjectsCap},
                                                               {"maxActiveBufferObjects", kActiveObjectsCap},
                                                               {"maxActiveBlobObjects", kActiveObjectsCap}};
            }
            conf["enginePolicy"]["statusReport"] = {{"enabled", true},
                                                    {"fileName", engineReportPath()},
                                                    {"intervalSecs", 1},
                                                    {"includeTaskQueueDetail", true}};
            const std::string confFile = state.path() + "/road_conf.json";
            std::ofstream(confFile) << conf.dump(2);
            args.push_back("-cfg:" + confFile);
        }
        process = std::make_unique<DaemonProcess>(binary, TAVRIX_SOURCE_DIR, state.path(), file);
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
    // What the engine has shed of the received audio, stage by stage (the
    // engine report's "shedding"; empty from a daemon that has none).
    nlohmann::json shedding() const {
        nlohmann::json report =
            nlohmann::json::parse(DaemonProcess::readFile(engineReportPath()), nullptr, false);
        if (report.is_discarded() || !report.contains("shedding")) return nlohmann::json::object();
        return report["shedding"];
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

// Context switches (voluntary and not) of each thread of a process, by
// thread id, as /proc/<pid>/task/<tid>/status has them. A thread that hands
// work to another of a higher class is preempted by it at once: two
// switches per item instead of per batch, which these counts show.
std::map<int, unsigned long long> contextSwitches(pid_t pid) {
    std::map<int, unsigned long long> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *tasks = opendir(dir.c_str());
    if (tasks == nullptr) return out;
    while (dirent *entry = readdir(tasks)) {
        const int tid = std::atoi(entry->d_name);
        if (tid <= 0) continue;
        std::istringstream status(DaemonProcess::readFile(dir + "/" + entry->d_name + "/status"));
        std::string line;
        unsigned long long total = 0;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::strtoull(line.c_str() + 24, nullptr, 10);
            if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                total += std::strtoull(line.c_str() + 27, nullptr, 10);
            }
        }
        out[tid] = total;
    }
    closedir(tasks);
    return out;
}

// What the window added: the whole process's switches, and each thread's
// (busiest first).
struct SwitchCounts {
    unsigned long long total = 0;
    std::vector<unsigned long long> busiest;
};

SwitchCounts switchesBetween(const std::map<int, unsigned long long> &before,
                             const std::map<int, unsigned long long> &after) {
    SwitchCounts counts;
    for (const auto &[tid, total] : after) {
        const auto found = before.find(tid);
        const unsigned long long added = total - (found != before.end() ? std::min(found->second, total) : 0);
        counts.total += added;
        counts.busiest.push_back(added);
    }
    std::sort(counts.busiest.rbegin(), counts.busiest.rend());
    return counts;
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

// The cores this process was given (taskset), lowest first: as they were at
// its start, since each benchmark then keeps its own threads off the core it
// measures, and the next one of the run measures the same core.
const std::vector<int> &givenCores() {
    static const std::vector<int> cores = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        std::vector<int> given;
        if (sched_getaffinity(0, sizeof(set), &set) != 0) return given;
        for (int c = 0; c < CPU_SETSIZE; ++c) {
            if (CPU_ISSET(c, &set)) given.push_back(c);
        }
        return given;
    }();
    return cores;
}
// Read before any benchmark runs.
const bool coresTakenAtStart = !givenCores().empty();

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

// ---- The talkers and the listener, measured as a peer harness measures ----
//
// Every talker's frame carries its talker's index and its own number in its
// payload, so the listener matches each frame it hears to the frame that was
// sent, and counts a frame delivered only once and only when it is the
// talker's own; a frame of another talker is a crossed stream. The tag is
// written in u-law codes that survive a decode and re-encode (anything but the
// two zero codes), as a 16-byte block repeated over the frame: whatever
// sample the bridge's framing starts a frame on, a frame holds complete blocks.
constexpr int kFrameNs = 20 * 1000000;
constexpr int kFrameBytes = 160;
constexpr int kTagTalkerNibbles = 6;
constexpr int kTagFrameNibbles = 8;
constexpr int kTagBlockBytes = 2 + kTagTalkerNibbles + kTagFrameNibbles;
static_assert(kFrameBytes % kTagBlockBytes == 0, "a frame holds whole tag blocks");
constexpr uint8_t kTagSync0 = 0x55;
constexpr uint8_t kTagSync1 = 0xAA;
constexpr uint8_t kTagNibble = 0x20;  // 0x20..0x2F: never a sync code

struct FrameTag {
    uint32_t talker = 0;
    uint32_t frame = 0;
    bool mixed = false;  // whole blocks of more than one talker
};

// `count` nibbles of `value`, most significant first.
void writeNibbles(uint32_t value, int count, uint8_t *out) {
    for (int nibble = 0; nibble < count; ++nibble) {
        out[nibble] = uint8_t(kTagNibble | ((value >> (4 * (count - 1 - nibble))) & 0xF));
    }
}

// False when a code is not a nibble code (the block is not whole).
bool readNibbles(const uint8_t *in, int count, uint32_t &value) {
    value = 0;
    for (int nibble = 0; nibble < count; ++nibble) {
        if ((in[nibble] & 0xF0) != kTagNibble) return false;
        value = (value << 4) | (in[nibble] & 0xF);
    }
    return true;
}

void writeFrameTag(uint32_t talker, uint32_t frame, uint8_t *payload) {
    for (int at = 0; at + kTagBlockBytes <= kFrameBytes; at += kTagBlockBytes) {
        payload[at] = kTagSync0;
        payload[at + 1] = kTagSync1;
        writeNibbles(talker, kTagTalkerNibbles, payload + at + 2);
        writeNibbles(frame, kTagFrameNibbles, payload + at + 2 + kTagTalkerNibbles);
    }
}

// What a talker sends: G.711 u-law (payload type 0, 160 bytes a 20 ms
// frame), or linear PCM as the daemon decodes it (ctPcm, payload type 99 of
// the built-in map: 16-bit little-endian samples in the engine's format,
// which the daemon sets to 8000 Hz mono, so 320 bytes a 20 ms frame). The
// target group sends G.711 either way.
enum class TalkerCodec { ulaw, pcm };
constexpr uint8_t kUlawPayloadType = 0;
constexpr uint8_t kPcmPayloadType = 99;
constexpr int kMaxFramePayloadBytes = 2 * kFrameBytes;

const char *codecName(TalkerCodec codec) { return codec == TalkerCodec::pcm ? "pcm" : "ulaw"; }

// The tagged frame in the talker's codec; its length. PCM carries the
// samples the tag's codes decode to, which G.711 encodes back to the same
// codes: the listener reads the same tag either way.
size_t writeTaggedFrame(TalkerCodec codec, uint32_t talker, uint32_t frame, uint8_t *payload) {
    uint8_t codes[kFrameBytes];
    writeFrameTag(talker, frame, codes);
    if (codec == TalkerCodec::ulaw) {
        std::memcpy(payload, codes, sizeof(codes));
        return sizeof(codes);
    }
    int16_t samples[kFrameBytes];
    decodeUlawBlock(kFrameBytes, codes, samples);
    for (int i = 0; i < kFrameBytes; ++i) {
        const uint16_t sample = uint16_t(samples[i]);
        payload[2 * i] = uint8_t(sample & 0xFF);
        payload[2 * i + 1] = uint8_t(sample >> 8);
    }
    return size_t(2 * kFrameBytes);
}

// The newest frame whose block lies complete in the payload (a frame made of
// the end of one sent frame and the start of the next is the later one: it
// could not leave before that one's samples came in); none when no block is
// whole.
std::optional<FrameTag> readFrameTag(const uint8_t *payload, size_t length) {
    std::optional<FrameTag> newest;
    for (size_t at = 0; at + kTagBlockBytes <= length; ++at) {
        if (payload[at] != kTagSync0 || payload[at + 1] != kTagSync1) continue;
        FrameTag tag;
        if (!readNibbles(payload + at + 2, kTagTalkerNibbles, tag.talker) ||
            !readNibbles(payload + at + 2 + kTagTalkerNibbles, kTagFrameNibbles, tag.frame)) {
            continue;
        }
        if (!newest) {
            newest = tag;
        } else {
            newest->mixed = newest->mixed || tag.talker != newest->talker;
            if (tag.frame > newest->frame) {
                newest->talker = tag.talker;
                newest->frame = tag.frame;
            }
        }
        at += kTagBlockBytes - 1;
    }
    return newest;
}

int64_t realtimeNs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// A frame is late when its path took more than this longer than the fastest
// frame of its stream: the stream's own clock as it was sent, so neither the
// bridge's fixed delay (which has two modes, fixed per stream at its start)
// nor the generator's lag counts against the path.
constexpr int64_t kLateNs = 40 * 1000000LL;

// Latencies in 5 ms buckets up to a second, the last one open.
struct LatencyHistogram {
    static constexpr int kBucketMs = 5;
    static constexpr int kBuckets = 200;
    std::vector<uint64_t> counts = std::vector<uint64_t>(kBuckets + 1, 0);
    uint64_t total = 0;
    void add(int64_t ns) {
        const int64_t bucket = std::max<int64_t>(0, ns / (kBucketMs * 1000000LL));
        ++counts[size_t(std::min<int64_t>(bucket, kBuckets))];
        ++total;
    }
    void merge(const LatencyHistogram &other) {
        for (size_t b = 0; b < counts.size(); ++b) counts[b] += other.counts[b];
        total += other.total;
    }
    // The upper edge of the bucket holding the p-th latency.
    double percentileMs(double p) const {
        if (total == 0) return 0;
        const uint64_t rank = std::max<uint64_t>(1, uint64_t(std::ceil(p * double(total))));
        uint64_t seen = 0;
        for (size_t b = 0; b < counts.size(); ++b) {
            seen += counts[b];
            if (seen >= rank) return double((b + 1) * kBucketMs);
        }
        return double(counts.size() * kBucketMs);
    }
    // Runs of non-empty buckets separated by at least 20 ms of empty ones:
    // "from-to ms: share %" each, so a second mode shows instead of hiding in
    // one percentile.
    std::string modes() const {
        std::string out;
        size_t b = 0;
        char line[96];
        while (b < counts.size()) {
            if (counts[b] == 0) {
                ++b;
                continue;
            }
            size_t end = b;
            uint64_t sum = 0;
            size_t emptyRun = 0;
            for (size_t c = b; c < counts.size() && emptyRun < 4; ++c) {
                if (counts[c] == 0) {
                    ++emptyRun;
                    continue;
                }
                emptyRun = 0;
                sum += counts[c];
                end = c;
            }
            std::snprintf(line, sizeof(line), "%s%zu-%zu ms: %.2f%%", out.empty() ? "" : ", ", b * kBucketMs,
                          (end + 1) * kBucketMs, 100.0 * double(sum) / double(total));
            out += line;
            b = end + 1;
        }
        return out.empty() ? "none" : out;
    }
    std::string summary() const {
        char line[160];
        std::snprintf(line, sizeof(line), "p50 %.0f p99 %.0f p99.9 %.0f ms; modes ", percentileMs(0.5),
                      percentileMs(0.99), percentileMs(0.999));
        return line + modes();
    }
};

struct TalkerRun {
    size_t expected = 0;   // frames sent inside the window
    size_t delivered = 0;  // of those, frames heard (each once)
    size_t late = 0;       // heard more than kLateNs behind their stream's clock
    size_t duplicates = 0; // frames heard again
    size_t foreign = 0;    // audio datagrams without a readable frame number
    size_t crossed = 0;    // frames of another talker, or heard on a stream that is another talker's
    size_t ssrcChanges = 0;  // a talker's stream heard under a new SSRC (its frames still count delivered)
    size_t silent = 0;     // receivers that heard nothing of the window
    size_t mostMissingOfOneTalker = 0;  // the most frames one talker lost
    size_t generatorLate = 0;   // sends more than 1 ms behind their due time
    int64_t generatorWorstLagNs = 0;
    double generatorP99LagMs = 0;
    LatencyHistogram latency;
    // A foreign frame is audio the listener cannot match to a frame sent:
    // garbled on the way, it counts against real time like a late one.
    size_t bad() const { return (expected > delivered ? expected - delivered : 0) + late + foreign; }
};

// Receives talkers' frames on group B of bridges [first, first + count), or
// with oneBridge the frames of talkers [first, first + count) on bridge 0's
// group B, each stream's talker read from its frames: recvmmsg with the
// kernel's receive timestamps (SO_TIMESTAMPNS), so that the listener's own
// scheduling never adds to a frame's time.
class TalkerListener {
public:
    TalkerListener(int first, int count, int totalFrames, std::vector<int64_t> &arrivals, int talkers,
                   bool oneBridge = false)
        : first_(first), count_(count), totalFrames_(totalFrames), arrivals_(arrivals), talkers_(talkers),
          oneBridge_(oneBridge) {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        in_addr lo{};
        inet_pton(AF_INET, "127.0.0.1", &lo);
        const int bridges = oneBridge ? 1 : count;
        for (int slot = 0; slot < bridges; ++slot) {
            const int i = oneBridge ? 0 : first + slot;
            int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            int on = 1, off = 0, buffer = 1 << 20;
            setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
            setsockopt(s, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof(off));
            setsockopt(s, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
            setsockopt(s, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_port = htons(RoadAddresses::port(i, 3));
            inet_pton(AF_INET, RoadAddresses::address(i, 3).c_str(), &local.sin_addr);
            ip_mreq membership{};
            membership.imr_multiaddr = local.sin_addr;
            membership.imr_interface = lo;
            if (bind(s, reinterpret_cast<sockaddr *>(&local), sizeof(local)) != 0 ||
                setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) != 0) {
                std::fprintf(stderr, "listener %d: %s\n", i, std::strerror(errno));
            }
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u32 = uint32_t(slot);
            epoll_ctl(epoll_, EPOLL_CTL_ADD, s, &event);
            sockets_.push_back(s);
        }
        thread_ = std::thread([this] { run(); });
    }
    ~TalkerListener() {
        stop();
        for (int s : sockets_) close(s);
        close(epoll_);
    }
    void stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    size_t duplicates() const { return duplicates_; }
    size_t foreign() const { return foreign_; }
    size_t crossed() const { return crossed_; }
    size_t ssrcChanges() const { return ssrcChanges_; }
    size_t headerOnly() const { return headerOnly_; }
    // Every SSRC each talker's stream arrived with (after stop()), each
    // once; empty for a talker not heard.
    const std::vector<std::vector<uint32_t>> &streamSsrcs() const { return ssrcs_; }

private:
    static constexpr int kBatch = 32;

    void run() {
        std::vector<epoll_event> events(256);
        std::vector<std::array<uint8_t, 2048>> buffers(kBatch);
        std::vector<std::array<char, CMSG_SPACE(sizeof(timespec))>> controls(kBatch);
        std::vector<iovec> vectors(kBatch);
        std::vector<mmsghdr> messages(kBatch);
        while (!done_) {
            const int ready = epoll_wait(epoll_, events.data(), int(events.size()), 20);
            for (int e = 0; e < ready; ++e) {
                const size_t slot = events[size_t(e)].data.u32;
                const int s = sockets_[slot];
                // With one bridge every talker's stream comes to the one
                // socket: the frames say whose they are.
                const int talker = oneBridge_ ? -1 : first_ + int(slot);
                for (;;) {
                    for (int m = 0; m < kBatch; ++m) {
                        vectors[size_t(m)] = {buffers[size_t(m)].data(), buffers[size_t(m)].size()};
                        messages[size_t(m)] = {};
                        messages[size_t(m)].msg_hdr.msg_iov = &vectors[size_t(m)];
                        messages[size_t(m)].msg_hdr.msg_iovlen = 1;
                        messages[size_t(m)].msg_hdr.msg_control = controls[size_t(m)].data();
                        messages[size_t(m)].msg_hdr.msg_controllen = controls[size_t(m)].size();
                    }
                    const int got = recvmmsg(s, messages.data(), kBatch, MSG_DONTWAIT, nullptr);
                    if (got <= 0) break;
                    for (int m = 0; m < got; ++m) take(talker, messages[size_t(m)], buffers[size_t(m)].data());
                    if (got < kBatch) break;
                }
            }
        }
    }
    void take(int socketTalker, mmsghdr &message, const uint8_t *bytes) {
        int64_t arrival = 0;
        for (cmsghdr *c = CMSG_FIRSTHDR(&message.msg_hdr); c != nullptr; c = CMSG_NXTHDR(&message.msg_hdr, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec stamp{};
                std::memcpy(&stamp, CMSG_DATA(c), sizeof(stamp));
                arrival = int64_t(stamp.tv_sec) * 1000000000 + stamp.tv_nsec;
            }
        }
        if (arrival == 0) arrival = realtimeNs();
        const size_t length = message.msg_len;
        RtpPacket packet;
        if ((bytes[0] >> 6) != 2 || !packet.load(bytes, length) || packet.headerLength() == 0) {
            ++foreign_;
            return;
        }
        // The bridge ends each talker's stream with a burst of frames that
        // are a header and its end-flag extension only ("trailingHeaderBurst",
        // 5 by default): they carry no audio to match, but are counted, since
        // streams ended and begun again are work the bridge spends.
        if (packet.headerLength() == length) {
            ++headerOnly_;
            return;
        }
        const std::optional<FrameTag> tag = readFrameTag(bytes + packet.headerLength(), length - packet.headerLength());
        if (!tag || tag->frame >= uint32_t(totalFrames_) ||
            (socketTalker < 0 && (tag->talker < uint32_t(first_) || tag->talker >= uint32_t(first_ + count_)))) {
            ++foreign_;
            return;
        }
        const int talker = socketTalker >= 0 ? socketTalker : int(tag->talker);
        // A stream carries only its own talker's frames: anything else is a
        // frame delivered to the wrong stream. A new SSRC on the talker's own
        // stream is the bridge remaking its transmitter (a stream quiet for
        // a while is ended and the next one starts under a new random
        // SSRC): counted apart, and its frames are delivered frames. An SSRC
        // that two talkers' streams share is checked once all is heard.
        if (tag->mixed || tag->talker != uint32_t(talker)) {
            ++crossed_;
            return;
        }
        const uint32_t heardSsrc = uint32_t(bytes[8]) << 24 | uint32_t(bytes[9]) << 16 | uint32_t(bytes[10]) << 8 |
                                   uint32_t(bytes[11]);
        std::optional<uint32_t> &current = currentSsrcs_[size_t(talker - first_)];
        if (current != heardSsrc) {
            if (current) ++ssrcChanges_;
            current = heardSsrc;
            std::vector<uint32_t> &ssrcs = ssrcs_[size_t(talker - first_)];
            if (std::find(ssrcs.begin(), ssrcs.end(), heardSsrc) == ssrcs.end()) ssrcs.push_back(heardSsrc);
        }
        int64_t &slot = arrivals_[size_t(tag->frame) * size_t(talkers_) + size_t(talker)];
        if (slot != 0) {
            ++duplicates_;
            return;
        }
        slot = arrival;
    }

    int first_;
    int count_;
    int totalFrames_;
    std::vector<int64_t> &arrivals_;
    int talkers_;
    bool oneBridge_;
    int epoll_ = -1;
    std::vector<int> sockets_;
    std::thread thread_;
    std::atomic<bool> done_{false};
    std::atomic<size_t> duplicates_{0};
    std::atomic<size_t> foreign_{0};
    std::atomic<size_t> crossed_{0};
    std::atomic<size_t> ssrcChanges_{0};
    std::atomic<size_t> headerOnly_{0};
    std::vector<std::vector<uint32_t>> ssrcs_ = std::vector<std::vector<uint32_t>>(size_t(count_));
    std::vector<std::optional<uint32_t>> currentSsrcs_ = std::vector<std::optional<uint32_t>>(size_t(count_));
};

// Who talks at each frame: `talkers` from the first frame, and from
// `stepFrame` on only the first `talkersAfterStep` of them.
// How they talk: talker i on bridge i, or with oneBridge all of them into
// bridge 0 from one socket (one SSRC each); each at its own phase of the
// period, or with backToBack all at its start; in G.711 or PCM.
struct TalkerSchedule {
    int talkers = 0;
    int stepFrame = INT_MAX;
    int talkersAfterStep = 0;
    bool oneBridge = false;
    bool backToBack = false;
    TalkerCodec codec = TalkerCodec::ulaw;
    int activeAt(int frame) const { return frame < stepFrame ? talkers : talkersAfterStep; }
    int bridgeOf(int talker) const { return oneBridge ? 0 : talker; }
    // When talker i of the `active` talking sends, after the frame's start.
    int64_t phaseNs(int talker, int active) const {
        return backToBack ? 0 : int64_t(talker) * kFrameNs / int64_t(active);
    }
};

// Talkers [first, first + count) on one thread: each talker's sends fall at
// its own phase of the 20 ms period (talker i of the n talking at i/n of
// it), as many independent talkers would, instead of all at once (unless
// the schedule sends them back to back).
class TalkerGenerator {
public:
    TalkerGenerator(int first, int count, TalkerSchedule schedule, int totalFrames, int64_t startMonoNs,
                    std::vector<int64_t> &sent)
        : first_(first), count_(count), talkers_(schedule.talkers), schedule_(schedule), totalFrames_(totalFrames),
          startMonoNs_(startMonoNs), sent_(sent) {
        in_addr lo{};
        inet_pton(AF_INET, "127.0.0.1", &lo);
        socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        unsigned char ttl = 1, loop = 1;
        setsockopt(socket_, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof(lo));
        setsockopt(socket_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl));
        setsockopt(socket_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop));
        int buffer = 4 << 20;
        setsockopt(socket_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
        lagsNs_.reserve(size_t(count) * size_t(totalFrames));
        thread_ = std::thread([this] { run(); });
    }
    ~TalkerGenerator() {
        join();
        close(socket_);
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    const std::vector<int64_t> &lagsNs() const { return lagsNs_; }

private:
    static constexpr int kBatch = 32;

    // Frames due together (a generator behind its schedule, or talkers
    // whose phases fall close) leave in one sendmmsg.
    void run() {
        uint8_t payload[kMaxFramePayloadBytes];
        const uint8_t payloadType = schedule_.codec == TalkerCodec::pcm ? kPcmPayloadType : kUlawPayloadType;
        std::vector<RtpPacket> packets(kBatch);
        std::vector<sockaddr_in> targets(static_cast<size_t>(count_));
        for (int i = 0; i < count_; ++i) {
            const int bridge = schedule_.bridgeOf(first_ + i);
            targets[size_t(i)].sin_family = AF_INET;
            targets[size_t(i)].sin_port = htons(RoadAddresses::port(bridge, 0));
            inet_pton(AF_INET, RoadAddresses::address(bridge, 0).c_str(), &targets[size_t(i)].sin_addr);
        }
        std::vector<iovec> vectors(kBatch);
        std::vector<mmsghdr> messages(kBatch);
        std::vector<std::pair<size_t, int64_t>> batch;  // slot in sent_, due time
        batch.reserve(kBatch);
        auto flush = [&] {
            if (batch.empty()) return;
            const int64_t nowMono = monotonicNowNs();
            const int64_t nowReal = realtimeNs();
            for (size_t m = 0; m < batch.size(); ++m) {
                lagsNs_.push_back(nowMono - batch[m].second);
                sent_[batch[m].first] = nowReal;
            }
            size_t done = 0;
            while (done < batch.size()) {
                const int n = sendmmsg(socket_, messages.data() + done, unsigned(batch.size() - done), 0);
                if (n <= 0) break;
                done += size_t(n);
            }
            batch.clear();
        };
        for (int frame = 0; frame < totalFrames_; ++frame) {
            const int active = schedule_.activeAt(frame);
            for (int i = first_; i < std::min(first_ + count_, active); ++i) {
                const int64_t dueNs = startMonoNs_ + int64_t(frame) * kFrameNs + schedule_.phaseNs(i, active);
                if (dueNs > monotonicNowNs()) {
                    flush();
                    timespec due{time_t(dueNs / 1000000000), long(dueNs % 1000000000)};
                    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
                    }
                }
                const size_t payloadBytes = writeTaggedFrame(schedule_.codec, uint32_t(i), uint32_t(frame), payload);
                RtpPacket &packet = packets[batch.size()];
                if (!packet.buildSkeleton(0, payload, payloadBytes) ||
                    !packet.buildHeader(payloadType, frame == 0, 0x40000000u + uint32_t(i), uint16_t(0x1200 + frame),
                                        uint32_t(frame * kFrameBytes), nullptr, 0, 0)) {
                    continue;
                }
                const size_t m = batch.size();
                vectors[m] = {packet.data(), packet.length()};
                messages[m] = {};
                messages[m].msg_hdr.msg_name = &targets[size_t(i - first_)];
                messages[m].msg_hdr.msg_namelen = sizeof(sockaddr_in);
                messages[m].msg_hdr.msg_iov = &vectors[m];
                messages[m].msg_hdr.msg_iovlen = 1;
                batch.emplace_back(size_t(frame) * size_t(talkers_) + size_t(i), dueNs);
                if (batch.size() == size_t(kBatch)) flush();
            }
        }
        flush();
    }

    int first_;
    int count_;
    int talkers_;
    TalkerSchedule schedule_;
    int totalFrames_;
    int64_t startMonoNs_;
    std::vector<int64_t> &sent_;
    int socket_ = -1;
    std::vector<int64_t> lagsNs_;
    std::thread thread_;
};

// What the listeners heard of a run of talkers: each frame's send and
// arrival times (realtime ns, 0 for none), by frame x talkers + talker.
struct TalkerTraffic {
    int talkers = 0;
    int totalFrames = 0;
    std::vector<int64_t> sent;
    std::vector<int64_t> arrivals;
    size_t duplicates = 0;
    size_t foreign = 0;
    size_t crossed = 0;
    size_t ssrcChanges = 0;
    // Frames of a header only (a stream's end burst, or start headers left
    // over at its end) heard by each mark, and by the end in the last entry.
    std::vector<size_t> headerOnlyAtMarks;
    std::vector<int64_t> generatorLagsNs;
    int64_t sentAt(int frame, int talker) const { return sent[size_t(frame) * size_t(talkers) + size_t(talker)]; }
    int64_t arrivalAt(int frame, int talker) const {
        return arrivals[size_t(frame) * size_t(talkers) + size_t(talker)];
    }
};

// The talkers of `schedule` on group A of bridges [0, talkers) (of bridge 0
// alone with oneBridge), heard on group B, for totalFrames frames; each mark
// runs once its frame is due (for the readings of the process under test at
// a window's edges).
TalkerTraffic runTraffic(const TalkerSchedule &schedule, int totalFrames,
                         const std::vector<std::pair<int, std::function<void()>>> &marks) {
    constexpr int kThreads = 4;
    constexpr int kTalkersPerGenerator = 375;
    const int n = schedule.talkers;
    TalkerTraffic traffic;
    traffic.talkers = n;
    traffic.totalFrames = totalFrames;
    traffic.sent.assign(size_t(totalFrames) * size_t(n), 0);
    traffic.arrivals.assign(size_t(totalFrames) * size_t(n), 0);
    // Talkers on one bridge are heard on its one group, by one listener.
    const int listenerThreads = schedule.oneBridge ? 1 : kThreads;
    std::vector<std::unique_ptr<TalkerListener>> listeners;
    for (int t = 0; t < listenerThreads; ++t) {
        const int first = n * t / listenerThreads, last = n * (t + 1) / listenerThreads;
        if (last > first) {
            listeners.push_back(std::make_unique<TalkerListener>(first, last - first, totalFrames, traffic.arrivals, n,
                                                                 schedule.oneBridge));
        }
    }
    std::this_thread::sleep_for(200ms);  // memberships in place
    const int64_t startMonoNs = monotonicNowNs() + 50000000;
    // A send costs the generator the kernel's delivery into the receiving
    // socket too, more with every group joined on the interface: one thread
    // keeps up with about 375 talkers there (the ladder's steps up to 1,500
    // keep their four).
    // Talkers on one bridge send from one socket, as one sender of many
    // streams would.
    const int generatorThreads =
        schedule.oneBridge ? 1 : std::max(kThreads, (n + kTalkersPerGenerator - 1) / kTalkersPerGenerator);
    std::vector<std::unique_ptr<TalkerGenerator>> generators;
    for (int t = 0; t < generatorThreads; ++t) {
        const int first = n * t / generatorThreads, last = n * (t + 1) / generatorThreads;
        if (last > first) {
            generators.push_back(std::make_unique<TalkerGenerator>(first, last - first, schedule, totalFrames,
                                                                   startMonoNs, traffic.sent));
        }
    }
    auto sleepUntilMono = [](int64_t ns) {
        timespec due{time_t(ns / 1000000000), long(ns % 1000000000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
        }
    };
    auto headerOnlyHeard = [&listeners] {
        size_t total = 0;
        for (auto &l : listeners) total += l->headerOnly();
        return total;
    };
    for (const auto &[frame, mark] : marks) {
        sleepUntilMono(startMonoNs + int64_t(frame) * kFrameNs);
        mark();
        traffic.headerOnlyAtMarks.push_back(headerOnlyHeard());
    }
    for (auto &g : generators) g->join();
    std::this_thread::sleep_for(1500ms);  // the last frames through the bridge's delay
    for (auto &l : listeners) l->stop();
    traffic.headerOnlyAtMarks.push_back(headerOnlyHeard());

    for (auto &g : generators) {
        traffic.generatorLagsNs.insert(traffic.generatorLagsNs.end(), g->lagsNs().begin(), g->lagsNs().end());
    }
    // Two talkers' streams under one SSRC: one of them came out of the
    // wrong group.
    std::vector<uint32_t> ssrcs;
    for (auto &l : listeners) {
        traffic.duplicates += l->duplicates();
        traffic.foreign += l->foreign();
        traffic.crossed += l->crossed();
        traffic.ssrcChanges += l->ssrcChanges();
        for (const std::vector<uint32_t> &talkerSsrcs : l->streamSsrcs()) {
            ssrcs.insert(ssrcs.end(), talkerSsrcs.begin(), talkerSsrcs.end());
        }
    }
    std::sort(ssrcs.begin(), ssrcs.end());
    traffic.crossed += size_t(ssrcs.end() - std::unique(ssrcs.begin(), ssrcs.end()));
    return traffic;
}

// What the talkers' frames from firstWindowFrame on came to: delivered,
// late, missing, the latency; the generator's lag over the whole run.
TalkerRun windowRun(const TalkerTraffic &traffic, int firstWindowFrame) {
    const int n = traffic.talkers;
    const int totalFrames = traffic.totalFrames;
    TalkerRun run;
    std::vector<int64_t> lags = traffic.generatorLagsNs;
    for (int64_t lag : lags) {
        if (lag > 1000000) ++run.generatorLate;
        run.generatorWorstLagNs = std::max(run.generatorWorstLagNs, lag);
    }
    if (!lags.empty()) {
        const size_t at = std::min(lags.size() - 1, size_t(double(lags.size()) * 0.99));
        std::nth_element(lags.begin(), lags.begin() + long(at), lags.end());
        run.generatorP99LagMs = double(lags[at]) / 1e6;
    }
    run.duplicates = traffic.duplicates;
    run.foreign = traffic.foreign;
    run.crossed = traffic.crossed;
    run.ssrcChanges = traffic.ssrcChanges;
    for (int i = 0; i < n; ++i) {
        int64_t fastest = INT64_MAX;
        size_t sent = 0;
        size_t heard = 0;
        for (int k = firstWindowFrame; k < totalFrames; ++k) {
            if (traffic.sentAt(k, i) == 0) continue;
            ++sent;
            if (traffic.arrivalAt(k, i) == 0) continue;
            ++heard;
            fastest = std::min(fastest, traffic.arrivalAt(k, i) - traffic.sentAt(k, i));
        }
        run.expected += sent;
        run.mostMissingOfOneTalker = std::max(run.mostMissingOfOneTalker, sent - heard);
        if (heard == 0) {
            ++run.silent;
            continue;
        }
        run.delivered += heard;
        for (int k = firstWindowFrame; k < totalFrames; ++k) {
            if (traffic.sentAt(k, i) == 0 || traffic.arrivalAt(k, i) == 0) continue;
            const int64_t latency = traffic.arrivalAt(k, i) - traffic.sentAt(k, i);
            run.latency.add(latency);
            if (latency - fastest > kLateNs) ++run.late;
        }
    }
    return run;
}

// n talkers on group A of bridges [0, n), heard on group B. The first
// `settleSeconds` let every stream start and every jitter queue fill; the
// window is the `seconds` after that, and `onWindow(true)` / `onWindow(false)`
// run at its edges (for the CPU readings of the process under test).
TalkerRun runTalkers(int n, int settleSeconds, int seconds, const std::function<void(bool)> &onWindow) {
    const int firstWindowFrame = settleSeconds * 50;
    const int windowFrames = seconds * 50;
    const int totalFrames = firstWindowFrame + windowFrames;
    TalkerSchedule schedule;
    schedule.talkers = n;
    const TalkerTraffic traffic = runTraffic(
        schedule, totalFrames,
        {{firstWindowFrame, [&] { onWindow(true); }}, {totalFrames, [&] { onWindow(false); }}});
    return windowRun(traffic, firstWindowFrame);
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

// Real time: at most 0.1 % of the frames missing, late or foreign, nobody
// silent, no stream crossed.
bool runHealthy(const TalkerRun &run) {
    return run.silent == 0 && run.crossed == 0 && run.expected > 0 &&
           double(run.bad()) <= 0.001 * double(run.expected);
}

// ROAD_STEPS names the steps; otherwise the ladder up to ROAD_MAX_TALKERS.
std::vector<int> talkerSteps(int max) {
    std::vector<int> steps = intList(textOfEnv("ROAD_STEPS", ""));
    if (!steps.empty()) return steps;
    for (int n : {25, 50, 100, 200, 300, 400, 500, 600, 750, 800, 1000, 1500, 2000}) {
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
    const std::vector<int> &cores = givenCores();
    return cores.empty() ? int(sysconf(_SC_NPROCESSORS_ONLN)) - 1 : cores.back();
}

void printRun(const char *who, int n, const TalkerRun &run, double cpuMsPerTalkerSecond) {
    std::printf("%-19s talkers=%4d delivered/expected=%zu/%zu late=%zu dup=%zu foreign=%zu silent=%zu crossed=%zu "
                "ssrc changes=%zu cpu=%.3f ms/talker-s %s\n",
                who, n, run.delivered, run.expected, run.late, run.duplicates, run.foreign, run.silent, run.crossed,
                run.ssrcChanges, cpuMsPerTalkerSecond,
                run.crossed > 0 ? "CROSSED STREAMS" : runHealthy(run) ? "real time" : "NOT real time");
    std::printf("%-19s latency %s; generator lag p99 %.2f ms, worst %.2f ms, %zu sends > 1 ms behind\n", "",
                run.latency.summary().c_str(), run.generatorP99LagMs, double(run.generatorWorstLagNs) / 1e6,
                run.generatorLate);
}

// What the daemon shed from its start to the step's end, stage by stage:
// datagrams and packets as counted, samples as 20 ms frames at 8000 Hz.
void printShedding(int n, const nlohmann::json &shed) {
    if (shed.empty()) {
        std::printf("%-19s talkers=%4d shed: not reported by this daemon\n", "", n);
        return;
    }
    auto count = [&](const char *key) { return static_cast<unsigned long long>(shed.value(key, uint64_t(0))); };
    auto frames = [&](const char *key) { return double(shed.value(key, uint64_t(0))) / 160.0; };
    std::printf("%-19s talkers=%4d shed: datagrams socket-stale %llu, stale %llu, backlog %llu, late packets %llu; "
                "frames jitter reset %.1f, depth trim %.1f, overflow trim %.1f, ring bound %.1f, ring low point %.1f, "
                "ring stale %.1f, ring end %.1f\n",
                "", n, count("socketStaleDatagrams"), count("staleDatagrams"), count("backlogDatagrams"),
                count("latePackets"), frames("jitterResetSamples"), frames("jitterDepthTrimSamples"),
                frames("jitterOverflowTrimSamples"), frames("ringBoundSamples"), frames("ringLowPointSamples"),
                frames("ringStaleSamples"), frames("ringEndSamples"));
}

void BM_TalkersPerCore(benchmark::State &state) {
    NetNamespace ns;
    if (!enterNamespace(state, ns)) return;
    const int cpu = measuredCore();
    const int maxTalkers = envInt("ROAD_MAX_TALKERS", 1000);
    const int seconds = envInt("ROAD_STEP_SECONDS", 5);
    const int settle = envInt("ROAD_SETTLE_SECONDS", 2);
    const bool keepClimbing = envInt("ROAD_KEEP_CLIMBING", 0) != 0;
    avoidCore(cpu);
    std::printf("measured core %d; %d s settle, then a %d s window per step; late = more than %lld ms behind the "
                "fastest frame of its stream; kernel receive timestamps\n",
                cpu, settle, seconds, static_cast<long long>(kLateNs / 1000000));
    for (auto _ : state) {
        int baseline = 0;
        int sustained = 0;
        double cpuAtSustained = 0;
        double baselineCpuAtSustained = 0;
        double switchesAtSustained = 0;
        // A side that misses real time stops climbing, unless asked to go on
        // (a loaded machine): its later steps then still show their costs.
        bool baselineClimbs = true;
        bool daemonClimbs = true;
        bool baselineHeld = true;
        bool daemonHeld = true;
        for (int n : talkerSteps(maxTalkers)) {
            if (!baselineClimbs && !daemonClimbs) break;
            const double talkerSeconds = double(n) * seconds;
            double baselineCpuMs = 0;
            // The forwarder runs at every step the daemon runs, so that each
            // step compares the two in the same conditions.
            if (baselineClimbs || daemonClimbs) {
                BareForwarder forwarder(n, cpu, true);
                double before = 0;
                TalkerRun run = runTalkers(n, settle, seconds, [&](bool opening) {
                    if (opening) before = forwarder.cpuSeconds();
                    else baselineCpuMs = (forwarder.cpuSeconds() - before) * 1000.0 / talkerSeconds;
                });
                printRun("baseline forwarder", n, run, baselineCpuMs);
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
            double cpuBefore = 0;
            double cpuMs = 0;
            std::map<int, unsigned long long> switchesBefore;
            SwitchCounts switches;
            TalkerRun run = runTalkers(n, settle, seconds, [&](bool opening) {
                if (opening) {
                    cpuBefore = cpuSeconds(pid);
                    switchesBefore = contextSwitches(pid);
                } else {
                    cpuMs = (cpuSeconds(pid) - cpuBefore) * 1000.0 / talkerSeconds;
                    switches = switchesBetween(switchesBefore, contextSwitches(pid));
                }
            });
            std::this_thread::sleep_for(1100ms);  // the engine report of the step's end
            const auto ticksAfter = daemon.tickCounts();
            printRun("daemon (1 core)", n, run, cpuMs);
            std::printf("%-19s talkers=%4d cpu daemon/forwarder %.2f; up in %.1f s, VmRSS %.1f MB, threads %d, "
                        "core timer ticks late %llu, dropped %llu\n",
                        "", n, baselineCpuMs > 0 ? cpuMs / baselineCpuMs : 0.0, daemon.upSeconds, residentMb(pid),
                        threadCount(pid), static_cast<unsigned long long>(ticksAfter.first - ticksBefore.first),
                        static_cast<unsigned long long>(ticksAfter.second - ticksBefore.second));
            std::printf("%-19s talkers=%4d context switches %.1f per talker-s; busiest threads %.0f and %.0f a second\n",
                        "", n, double(switches.total) / talkerSeconds,
                        switches.busiest.size() > 0 ? double(switches.busiest[0]) / seconds : 0.0,
                        switches.busiest.size() > 1 ? double(switches.busiest[1]) / seconds : 0.0);
            printShedding(n, daemon.shedding());
            daemonHeld = daemonHeld && runHealthy(run);
            if (daemonHeld) {
                sustained = n;
                cpuAtSustained = cpuMs;
                baselineCpuAtSustained = baselineCpuMs;
                switchesAtSustained = double(switches.total) / talkerSeconds;
            }
            daemonClimbs = daemonHeld || keepClimbing;
        }
        std::printf("talkers per core in real time: daemon %d (%.3f ms/talker-s, forwarder in that step %.3f), "
                    "bare forwarder %d (targets: daemon >= 750 talkers, <= 1.3 x the forwarder's CPU)\n",
                    sustained, cpuAtSustained, baselineCpuAtSustained, baseline);
        state.counters["talkers"] = sustained;
        state.counters["cpu_ms_per_talker_s"] = cpuAtSustained;
        state.counters["baseline_cpu_ms_per_talker_s"] = baselineCpuAtSustained;
        state.counters["baseline_talkers"] = baseline;
        state.counters["context_switches_per_talker_s"] = switchesAtSustained;
    }
}

// The delays the design prescribes for one bridge hop of the road's groups:
// the bridge's usual delay, which its p99 stays within.
struct BridgeDelayTerms {
    double tickMs = 100;
    double pollMs = 100;
    double releaseMs = 0;
    double framingMs = 20;
    BridgeDelayTerms() {
        ConfigurationObjects::Group group;
        group.deserialize(roadGroupJson(0, 'a').c_str());
        releaseMs = std::max<double>(group.rtpProfile.jitterMinMs,
                                     std::min<double>(group.rtpProfile.jitterMaxMs * 2.0 / 3.0, pollMs));
    }
    double targetMs() const { return tickMs + releaseMs + 3 * framingMs + framingMs + 10; }
};

// Datagrams the kernel dropped at full receive sockets of this network
// namespace (/proc/net/udp's drops, since each socket opened), by whose
// sockets they are: the daemon's group A and B receive sockets, and the
// listener's.
struct SocketDrops {
    uint64_t daemon = 0;
    uint64_t listener = 0;
};

SocketDrops socketDrops() {
    SocketDrops drops;
    std::istringstream table(DaemonProcess::readFile("/proc/thread-self/net/udp"));
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, field;
        fields >> slot >> local;
        const size_t colon = local.find(':');
        if (colon == std::string::npos) continue;
        const unsigned long port = std::strtoul(local.c_str() + colon + 1, nullptr, 16);
        for (int skip = 0; skip < 10; ++skip) fields >> field;  // remote address .. pointer
        unsigned long long dropped = 0;
        if (!(fields >> dropped) || port < RoadAddresses::port(0, 0)) continue;
        const unsigned long k = (port - RoadAddresses::port(0, 0)) % 4;
        if (k == 0 || k == 2) drops.daemon += dropped;
        if (k == 3) drops.listener += dropped;
    }
    return drops;
}

// Datagrams the kernel dropped at full UDP receive sockets of this network
// namespace so far (/proc/net/snmp's RcvbufErrors): cheap to read, unlike
// the socket table, whose reading holds up the kernel's deliveries.
uint64_t receiveBufferErrors() {
    std::istringstream table(DaemonProcess::readFile("/proc/thread-self/net/snmp"));
    std::string names, values;
    while (std::getline(table, names)) {
        if (names.rfind("Udp:", 0) != 0 || !std::getline(table, values)) continue;
        std::istringstream nameFields(names), valueFields(values);
        std::string name, value;
        while (nameFields >> name && valueFields >> value) {
            if (name == "RcvbufErrors") return std::strtoull(value.c_str(), nullptr, 10);
        }
    }
    return 0;
}

// One second of an overload run, by the second its frames were sent in.
struct SecondFigures {
    int talkers = 0;
    size_t expected = 0;
    size_t delivered = 0;   // heard at all, however late
    size_t lateOverSecond = 0;  // of those, heard more than a second after they left
    LatencyHistogram latency;
    double deliveredShare() const { return expected > 0 ? double(delivered) / double(expected) : 0.0; }
};

std::vector<SecondFigures> figuresBySecond(const TalkerTraffic &traffic, const TalkerSchedule &schedule) {
    std::vector<SecondFigures> seconds(size_t((traffic.totalFrames + 49) / 50));
    for (int frame = 0; frame < traffic.totalFrames; ++frame) {
        SecondFigures &second = seconds[size_t(frame / 50)];
        second.talkers = schedule.activeAt(frame);
        for (int talker = 0; talker < schedule.activeAt(frame); ++talker) {
            const int64_t sent = traffic.sentAt(frame, talker);
            if (sent == 0) continue;
            ++second.expected;
            const int64_t arrival = traffic.arrivalAt(frame, talker);
            if (arrival == 0) continue;
            ++second.delivered;
            second.latency.add(arrival - sent);
            if (arrival - sent > 1000000000LL) ++second.lateOverSecond;
        }
    }
    return seconds;
}

// One daemon, overloaded and then relieved: ROAD_OVERLOAD_TALKERS (3,000,
// four times what a core carries) for ROAD_OVERLOAD_SECONDS (10), then the
// first ROAD_RELIEF_TALKERS (500) of them go on alone for
// ROAD_RELIEF_SECONDS (10); the daemon pinned as the ladder pins it. Per
// second of sending: frames delivered of those sent, frames heard more than a
// second after they left, and the latency's p50. Targets: during the
// overload at least a fifth of the frames delivered and none later than a
// second; within 5 s of its end every second back in real time (at least 90 %
// delivered, p50 within the bridge's usual delay).
void BM_OverloadThenStepDown(benchmark::State &state) {
    NetNamespace ns;
    if (!enterNamespace(state, ns)) return;
    const int cpu = measuredCore();
    TalkerSchedule schedule;
    schedule.talkers = envInt("ROAD_OVERLOAD_TALKERS", 3000);
    schedule.talkersAfterStep = std::min(schedule.talkers, envInt("ROAD_RELIEF_TALKERS", 500));
    const int overloadSeconds = envInt("ROAD_OVERLOAD_SECONDS", 10);
    const int reliefSeconds = envInt("ROAD_RELIEF_SECONDS", 10);
    schedule.stepFrame = overloadSeconds * 50;
    const int totalFrames = (overloadSeconds + reliefSeconds) * 50;
    const double usualDelayMs = BridgeDelayTerms().targetMs();
    avoidCore(cpu);
    std::printf("measured core %d; %d talkers for %d s, then %d for %d s; real time = at least 90%% of a second's "
                "frames delivered with p50 <= %.0f ms (the bridge's usual delay)\n",
                cpu, schedule.talkers, overloadSeconds, schedule.talkersAfterStep, reliefSeconds, usualDelayMs);
    for (auto _ : state) {
        RoadDaemon daemon;
        if (!daemon.start(schedule.talkers, cpu, true)) {
            state.SkipWithError("the daemon's bridges did not come up");
            return;
        }
        const pid_t pid = daemon.process->pid();
        std::this_thread::sleep_for(2s);  // one engine report after bring-up
        const auto ticksBefore = daemon.tickCounts();
        double cpuAtStart = 0, cpuAtStep = 0, cpuAtEnd = 0;
        std::map<int, unsigned long long> switchesAtStart, switchesAtStep;
        SwitchCounts overloadSwitches, reliefSwitches;
        uint64_t dropsAtStart = 0, dropsAtStep = 0, dropsAtEnd = 0;
        const TalkerTraffic traffic = runTraffic(schedule, totalFrames,
                                                 {{0,
                                                   [&] {
                                                       cpuAtStart = cpuSeconds(pid);
                                                       switchesAtStart = contextSwitches(pid);
                                                       dropsAtStart = receiveBufferErrors();
                                                   }},
                                                  {schedule.stepFrame,
                                                   [&] {
                                                       cpuAtStep = cpuSeconds(pid);
                                                       switchesAtStep = contextSwitches(pid);
                                                       overloadSwitches = switchesBetween(switchesAtStart, switchesAtStep);
                                                       dropsAtStep = receiveBufferErrors();
                                                   }},
                                                  {totalFrames, [&] {
                                                       cpuAtEnd = cpuSeconds(pid);
                                                       reliefSwitches = switchesBetween(switchesAtStep, contextSwitches(pid));
                                                       dropsAtEnd = receiveBufferErrors();
                                                   }}});
        std::this_thread::sleep_for(1100ms);  // the engine report of the run's end
        const auto ticksAfter = daemon.tickCounts();
        // Whose sockets dropped, over the whole run: the daemon's opened at
        // its start, the listener's with the run.
        const SocketDrops drops = socketDrops();
        const bool alive = !daemon.process->waitExit(0ms).has_value();

        const std::vector<SecondFigures> seconds = figuresBySecond(traffic, schedule);
        SecondFigures overload, relief;
        int backInRealTimeAfter = -1;  // seconds after the step from which every second is in real time
        for (size_t s = 0; s < seconds.size(); ++s) {
            const SecondFigures &second = seconds[s];
            const bool realTime = second.deliveredShare() >= 0.9 && second.latency.percentileMs(0.5) <= usualDelayMs;
            std::printf("second %2zu talkers=%4d delivered/expected=%zu/%zu (%.1f%%) later than 1 s=%zu p50 %.0f ms "
                        "p99 %.0f ms%s\n",
                        s, second.talkers, second.delivered, second.expected, 100.0 * second.deliveredShare(),
                        second.lateOverSecond, second.latency.percentileMs(0.5), second.latency.percentileMs(0.99),
                        realTime ? " real time" : "");
            SecondFigures &phase = int(s) < overloadSeconds ? overload : relief;
            phase.expected += second.expected;
            phase.delivered += second.delivered;
            phase.lateOverSecond += second.lateOverSecond;
            phase.latency.merge(second.latency);
            if (int(s) >= overloadSeconds) {
                if (!realTime) backInRealTimeAfter = -1;
                else if (backInRealTimeAfter < 0) backInRealTimeAfter = int(s) - overloadSeconds;
            }
        }
        const double overloadCpu = cpuAtStep - cpuAtStart, reliefCpu = cpuAtEnd - cpuAtStep;
        std::printf("overload: delivered %zu of %zu (%.1f%%), %zu later than 1 s; latency %s; cpu %.0f%% of the core, "
                    "context switches %.0f a second\n",
                    overload.delivered, overload.expected, 100.0 * overload.deliveredShare(), overload.lateOverSecond,
                    overload.latency.summary().c_str(), 100.0 * overloadCpu / overloadSeconds,
                    double(overloadSwitches.total) / overloadSeconds);
        std::printf("relief:   delivered %zu of %zu (%.1f%%), %zu later than 1 s; latency %s; cpu %.0f%% of the core, "
                    "context switches %.0f a second\n",
                    relief.delivered, relief.expected, 100.0 * relief.deliveredShare(), relief.lateOverSecond,
                    relief.latency.summary().c_str(), 100.0 * reliefCpu / reliefSeconds,
                    double(reliefSwitches.total) / reliefSeconds);
        // Marks: the start, the step, the end, then what came after the end.
        const std::vector<size_t> &headerOnly = traffic.headerOnlyAtMarks;
        if (headerOnly.size() == 4) {
            std::printf("header-only frames (stream ends, 5 each): %zu in the overload, %zu after\n",
                        headerOnly[1] - headerOnly[0], headerOnly[3] - headerOnly[1]);
        }
        std::printf("kernel drops at full receive sockets: %llu in the overload, %llu after; %llu at the daemon's "
                    "in all, %llu at the listener's (must be 0)\n",
                    static_cast<unsigned long long>(dropsAtStep - dropsAtStart),
                    static_cast<unsigned long long>(dropsAtEnd - dropsAtStep),
                    static_cast<unsigned long long>(drops.daemon), static_cast<unsigned long long>(drops.listener));
        {
            std::vector<int64_t> lags = traffic.generatorLagsNs;
            size_t behind = 0;
            for (int64_t lag : lags) behind += lag > 1000000 ? 1 : 0;
            double p99 = 0, worst = 0;
            if (!lags.empty()) {
                const size_t at = std::min(lags.size() - 1, size_t(double(lags.size()) * 0.99));
                std::nth_element(lags.begin(), lags.begin() + long(at), lags.end());
                p99 = double(lags[at]) / 1e6;
                worst = double(*std::max_element(lags.begin(), lags.end())) / 1e6;
            }
            std::printf("generator lag p99 %.2f ms, worst %.2f ms, %zu sends > 1 ms behind\n", p99, worst, behind);
        }
        std::printf("back in real time %s; crossed %zu, ssrc changes %zu, foreign %zu, duplicates %zu; core timer "
                    "ticks late %llu, dropped %llu; VmRSS %.1f MB; daemon %s (targets: overload >= 20%% delivered, "
                    "none later than 1 s; real time within 5 s of the step)\n",
                    backInRealTimeAfter >= 0 ? ("from second " + std::to_string(backInRealTimeAfter) +
                                                " after the step").c_str()
                                             : "never",
                    traffic.crossed, traffic.ssrcChanges, traffic.foreign, traffic.duplicates,
                    static_cast<unsigned long long>(ticksAfter.first - ticksBefore.first),
                    static_cast<unsigned long long>(ticksAfter.second - ticksBefore.second), residentMb(pid),
                    alive ? "alive" : "ENDED");
        state.counters["overload_delivered_pct"] = 100.0 * overload.deliveredShare();
        state.counters["overload_later_than_1s"] = double(overload.lateOverSecond);
        state.counters["relief_delivered_pct"] = 100.0 * relief.deliveredShare();
        state.counters["back_in_real_time_s"] = backInRealTimeAfter;
    }
}

// ---- The stall matrix: a reader that pauses against the receive sockets' room ----

// One cell: the talkers of one bridge, their codec and timing, and how long
// the daemon is held at each stall.
struct StallCell {
    TalkerCodec codec = TalkerCodec::ulaw;
    int talkers = 0;
    bool backToBack = false;
    int stallMs = 0;
    std::string row() const {
        return std::string(backToBack ? "b2b" : "spread") + " " + codecName(codec) + " " + std::to_string(talkers);
    }
};

// A daemon the cells run against: its label in the table and its binary.
struct StallDaemon {
    std::string label;
    std::string binary;
};

// ROAD_STALL_DAEMONS: "label=binary" items (a bare binary is labelled by its
// place in the list); by default the one daemon ROAD_DAEMON names, or this
// build's.
std::vector<StallDaemon> stallDaemons() {
    std::vector<StallDaemon> daemons;
    for (const std::string &item : textList(textOfEnv("ROAD_STALL_DAEMONS", ""))) {
        const size_t equals = item.find('=');
        if (equals == std::string::npos) {
            daemons.push_back({"d" + std::to_string(daemons.size() + 1), item});
        } else {
            daemons.push_back({item.substr(0, equals), item.substr(equals + 1)});
        }
    }
    if (daemons.empty()) daemons.push_back({"daemon", textOfEnv("ROAD_DAEMON", TAVRIX_DAEMON)});
    return daemons;
}

std::optional<TalkerCodec> codecNamed(const std::string &name) {
    if (name == "ulaw") return TalkerCodec::ulaw;
    if (name == "pcm") return TalkerCodec::pcm;
    std::printf("unknown codec '%s' (ulaw or pcm): left out\n", name.c_str());
    return std::nullopt;
}

// The rows of the matrix: each codec of ROAD_STALL_CODECS at each count of
// ROAD_STALL_TALKERS spread over the period, then the codec:talkers items of
// ROAD_STALL_BACK_TO_BACK sent all at once.
std::vector<StallCell> stallRows() {
    std::vector<StallCell> rows;
    for (const std::string &name : textList(textOfEnv("ROAD_STALL_CODECS", "ulaw,pcm"))) {
        const std::optional<TalkerCodec> codec = codecNamed(name);
        if (!codec) continue;
        for (int talkers : intList(textOfEnv("ROAD_STALL_TALKERS", "1,3,5,20"))) {
            if (talkers > 0) rows.push_back({*codec, talkers, false, 0});
        }
    }
    for (const std::string &item : textList(textOfEnv("ROAD_STALL_BACK_TO_BACK", "pcm:10"))) {
        const size_t colon = item.find(':');
        if (item == "none") continue;
        const std::optional<TalkerCodec> codec = codecNamed(item.substr(0, colon));
        const int talkers = colon == std::string::npos ? 0 : std::atoi(item.c_str() + colon + 1);
        if (!codec || talkers <= 0) continue;
        rows.push_back({*codec, talkers, true, 0});
    }
    return rows;
}

// What one cell came to. The listener's figures and the kernel's receive
// buffer drops are over the window; the daemon's own counts (its status and
// engine reports) and the drops by socket over its whole life, which is the
// cell's run.
struct StallFigures {
    TalkerRun run;
    uint64_t rcvbufErrors = 0;
    size_t sentInRun = 0;
    SocketDrops drops;
    uint64_t rxPackets = 0;
    uint64_t rxErrors = 0;
    uint64_t txPackets = 0;
    std::pair<uint64_t, uint64_t> ticks;
    size_t headerOnly = 0;
    int stalls = 0;
    double stalledMs = 0;
    double longestStallMs = 0;
    bool alive = false;
    double lostPercent() const {
        const size_t lost = run.expected > run.delivered ? run.expected - run.delivered : 0;
        return run.expected > 0 ? 100.0 * double(lost) / double(run.expected) : 0.0;
    }
};

// A group's traffic counter in the daemon's status report, 0 when absent.
uint64_t reportedTraffic(const nlohmann::json &report, const std::string &group, const char *direction,
                         const char *counter) {
    const nlohmann::json entry = reportEntry(report, "groups", group);
    if (!entry.is_object() || !entry.contains(direction) || !entry[direction].is_object()) return 0;
    return entry[direction].value(counter, uint64_t(0));
}

// A fresh daemon of one bridge, pinned to cpu; the cell's talkers into its
// group A for settle + window seconds; from 1 s into the window, every 2 s,
// the whole daemon stopped (SIGSTOP) for the cell's stall and let go on
// (SIGCONT): its threads stand still while the kernel goes on filling its
// sockets.
bool runStallCell(const StallCell &cell, const StallDaemon &who, int cpu, int settleSeconds, int windowSeconds,
                  StallFigures &figures) {
    RoadDaemon daemon;
    daemon.binary = who.binary;
    if (!daemon.start(1, cpu, true)) return false;
    TalkerSchedule schedule;
    schedule.talkers = cell.talkers;
    schedule.oneBridge = true;
    schedule.backToBack = cell.backToBack;
    schedule.codec = cell.codec;
    const int firstWindowFrame = settleSeconds * 50;
    const int totalFrames = firstWindowFrame + windowSeconds * 50;
    uint64_t dropsAtWindow = 0;
    std::vector<std::pair<int, std::function<void()>>> marks;
    marks.emplace_back(firstWindowFrame, [&] { dropsAtWindow = receiveBufferErrors(); });
    for (int frame = firstWindowFrame + 50; cell.stallMs > 0 && frame < totalFrames; frame += 100) {
        marks.emplace_back(frame, [&] {
            const int64_t fromNs = monotonicNowNs();
            if (!daemon.process->signal(SIGSTOP)) return;
            const int64_t untilNs = fromNs + int64_t(cell.stallMs) * 1000000;
            const timespec until{time_t(untilNs / 1000000000), long(untilNs % 1000000000)};
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
            }
            daemon.process->signal(SIGCONT);
            const double heldMs = double(monotonicNowNs() - fromNs) / 1e6;
            ++figures.stalls;
            figures.stalledMs += heldMs;
            figures.longestStallMs = std::max(figures.longestStallMs, heldMs);
        });
    }
    marks.emplace_back(totalFrames, [&] { figures.rcvbufErrors = receiveBufferErrors() - dropsAtWindow; });
    const TalkerTraffic traffic = runTraffic(schedule, totalFrames, marks);
    std::this_thread::sleep_for(1100ms);  // the daemon's reports of the run's end
    // The process thread's copy of the status report has no group detail
    // when the bridge server's could not be had at once: wait for one that
    // has.
    nlohmann::json report = daemon.process->report();
    for (int tries = 0; tries < 30 && !reportEntry(report, "groups", "road-0-a").is_object(); ++tries) {
        std::this_thread::sleep_for(100ms);
        report = daemon.process->report();
    }
    figures.rxPackets = reportedTraffic(report, "road-0-a", "rxTraffic", "packets");
    figures.rxErrors = reportedTraffic(report, "road-0-a", "rxTraffic", "errors");
    figures.txPackets = reportedTraffic(report, "road-0-b", "txTraffic", "packets");
    figures.ticks = daemon.tickCounts();
    figures.drops = socketDrops();
    figures.alive = !daemon.process->waitExit(0ms).has_value();
    figures.headerOnly = traffic.headerOnlyAtMarks.empty() ? 0 : traffic.headerOnlyAtMarks.back();
    figures.sentInRun =
        size_t(std::count_if(traffic.sent.begin(), traffic.sent.end(), [](int64_t at) { return at != 0; }));
    figures.run = windowRun(traffic, firstWindowFrame);
    return true;
}

void printStallCell(const StallDaemon &who, const StallCell &cell, const StallFigures &f) {
    const TalkerRun &run = f.run;
    const size_t lost = run.expected > run.delivered ? run.expected - run.delivered : 0;
    // What the daemon's socket reader shed as older than its wait bound, or
    // lost otherwise before its group counted it: the rest of what was sent.
    const long long unseen = static_cast<long long>(f.sentInRun) - static_cast<long long>(f.drops.daemon) -
                             static_cast<long long>(f.rxPackets);
    std::printf("stall %-8s %-6s %-4s %3d %4d ms | sent %6zu dlvd %6zu lost %5zu %6.2f%% worst %4zu late %5zu | "
                "rcvbuf %5llu | run: sent %6zu kdrop %5llu rx %6llu rxerr %4llu unseen %4lld tx %6llu | "
                "stalls %d %.0f/%.0f ms | ssrc+ %zu hdr %zu x %zu fgn %zu dup %zu | ticks %llu/%llu | "
                "gen %.2f ms%s%s\n",
                who.label.c_str(), cell.backToBack ? "b2b" : "spread", codecName(cell.codec), cell.talkers,
                cell.stallMs, run.expected, run.delivered, lost, f.lostPercent(), run.mostMissingOfOneTalker, run.late,
                static_cast<unsigned long long>(f.rcvbufErrors),
                f.sentInRun, static_cast<unsigned long long>(f.drops.daemon),
                static_cast<unsigned long long>(f.rxPackets), static_cast<unsigned long long>(f.rxErrors), unseen,
                static_cast<unsigned long long>(f.txPackets), f.stalls, f.stalls > 0 ? f.stalledMs / f.stalls : 0.0,
                f.longestStallMs, run.ssrcChanges, f.headerOnly, run.crossed, run.foreign, run.duplicates,
                static_cast<unsigned long long>(f.ticks.first), static_cast<unsigned long long>(f.ticks.second),
                run.generatorP99LagMs, f.drops.listener > 0 ? " LISTENER DROPPED" : "",
                f.alive ? "" : " DAEMON ENDED");
}

// The stall matrix (see the file's head): every row at every stall of
// ROAD_STALL_MS, each cell against each daemon of ROAD_STALL_DAEMONS in turn,
// so that a loaded machine's drift falls on both alike.
void BM_StallMatrix(benchmark::State &state) {
    NetNamespace ns;
    if (!enterNamespace(state, ns)) return;
    const int cpu = measuredCore();
    const int settle = envInt("ROAD_SETTLE_SECONDS", 2);
    const int seconds = envInt("ROAD_STALL_SECONDS", 10);
    const std::vector<int> stalls = intList(textOfEnv("ROAD_STALL_MS", "0,20,50,100,200,400"));
    const std::vector<StallCell> rows = stallRows();
    const std::vector<StallDaemon> daemons = stallDaemons();
    avoidCore(cpu);
    std::printf("measured core %d; per cell a fresh daemon of one bridge, %d s settle, then a %d s window with a "
                "stall 1 s into every 2 s\n",
                cpu, settle, seconds);
    for (const StallDaemon &who : daemons) std::printf("daemon %s: %s\n", who.label.c_str(), who.binary.c_str());
    std::printf("columns: daemon, timing (spread over the 20 ms period, or b2b: all at once), codec (ulaw: PT 0, "
                "160 bytes; pcm: PT 99, 320 bytes), talkers, stall;\n"
                "  window: frames sent, delivered, lost (%%), worst = most lost by one talker, late = heard more than "
                "%lld ms behind its stream's fastest, rcvbuf = the namespace's RcvbufErrors;\n"
                "  run (settle + window, the daemon's life): frames sent, kdrop = kernel drops at the daemon's "
                "receive sockets, rx / rxerr = its source group's received packets and errors (status report),\n"
                "  unseen = sent - kdrop - rx (shed by its reader as too old), tx = its target group's packets; "
                "stalls: count, mean/longest held; ssrc+ = streams heard again under a new SSRC, hdr = header-only "
                "frames,\n  x = crossed, fgn = foreign, dup = duplicates; ticks = core timer ticks late/dropped; gen "
                "= the generator's p99 lag\n",
                static_cast<long long>(kLateNs / 1000000));
    for (auto _ : state) {
        const int64_t startedMs = steadyMs();
        // Lost % by row and stall, for each daemon.
        std::map<std::string, std::map<std::string, std::map<int, double>>> lost;
        int cells = 0;
        for (StallCell cell : rows) {
            for (int stallMs : stalls) {
                cell.stallMs = std::max(0, stallMs);
                for (const StallDaemon &who : daemons) {
                    StallFigures figures;
                    if (!runStallCell(cell, who, cpu, settle, seconds, figures)) {
                        std::printf("stall %-8s %s stall %d ms: the daemon's bridge did not come up\n",
                                    who.label.c_str(), cell.row().c_str(), cell.stallMs);
                        continue;
                    }
                    printStallCell(who, cell, figures);
                    lost[who.label][cell.row()][cell.stallMs] = figures.lostPercent();
                    ++cells;
                }
            }
        }
        // The lost share again, one line per row and daemon, for a glance.
        std::printf("%-27s", "lost % by stall (ms)");
        for (int stallMs : stalls) std::printf(" %7d", stallMs);
        std::printf("\n");
        for (const StallCell &cell : rows) {
            for (const StallDaemon &who : daemons) {
                std::printf("  %-8s %-16s", who.label.c_str(), cell.row().c_str());
                for (int stallMs : stalls) {
                    const auto &byStall = lost[who.label][cell.row()];
                    const auto found = byStall.find(std::max(0, stallMs));
                    if (found == byStall.end()) std::printf(" %7s", "-");
                    else std::printf(" %7.2f", found->second);
                }
                std::printf("\n");
            }
        }
        const double minutes = double(steadyMs() - startedMs) / 60000.0;
        std::printf("%d cells in %.1f min\n", cells, minutes);
        state.counters["cells"] = cells;
        state.counters["minutes"] = minutes;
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

        const BridgeDelayTerms terms;
        const double tickMs = terms.tickMs;
        const double releaseMs = terms.releaseMs;
        const double framingMs = terms.framingMs;
        const double targetMs = terms.targetMs();
        std::printf("clicks: bridged %zu, baseline %zu\n", bridged.size(), baseline.size());
        std::printf("baseline bare UDP forwarder: p50 %.2f ms  p99 %.2f ms\n", percentile(baseline, 0.5),
                    percentile(baseline, 0.99));
        std::printf("bridge:                      p50 %.2f ms  p99 %.2f ms  max %.2f ms\n", percentile(bridged, 0.5),
                    percentile(bridged, 0.99), bridged.empty() ? 0.0 : bridged.back());
        // The latency has modes (where the first frame fell against the
        // poll tick): one percentile of one run hides which one it caught.
        LatencyHistogram histogram;
        for (double ms : bridged) histogram.add(int64_t(ms * 1e6));
        std::printf("bridge latency histogram:    %s\n", histogram.summary().c_str());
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
    const std::vector<std::string> pinnings = textList(textOfEnv("ROAD_IDLE_PINNING", "pinned,unpinned"));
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
BENCHMARK(BM_OverloadThenStepDown)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_BridgeLatency)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_IdleScale)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_StallMatrix)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
