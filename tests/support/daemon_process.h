#pragma once

// Test tool: runs tavrixbridged through scripts/run-daemon.sh (which prepares
// the shipped configuration in a state folder and replaces itself with the
// daemon) as a child process, with its output in a log file, and reads the
// status report it writes. Header-only; end-to-end tests and benchmarks use it.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

class DaemonProcess {
public:
    // sourceDir: the repository (for scripts/ and config/); stateDir: the
    // state folder; bridgingFile: the bridging document, empty for the
    // shipped one.
    DaemonProcess(std::string daemon, std::string sourceDir, std::string stateDir, std::string bridgingFile = "")
        : daemon_(std::move(daemon)), sourceDir_(std::move(sourceDir)), stateDir_(std::move(stateDir)),
          bridgingFile_(std::move(bridgingFile)) {}
    ~DaemonProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    DaemonProcess(const DaemonProcess &) = delete;
    DaemonProcess &operator=(const DaemonProcess &) = delete;

    // Prepares the state folder as run-daemon.sh does and applies patch (a
    // JSON merge patch) to the service configuration written there; start
    // then runs the daemon on that configuration. Several daemons with their
    // own state folders and ids run side by side this way. False when the
    // folder cannot be prepared.
    bool configure(const nlohmann::json &patch) {
        const std::string command = "TAVRIX_STATE_DIR='" + stateDir_ + "' TAVRIX_BRIDGING_FILE='" +
                                    (bridgingFile_.empty() ? sourceDir_ + "/config/bridging.json" : bridgingFile_) +
                                    "' /bin/bash '" + sourceDir_ + "/scripts/default-config.sh'";
        FILE *pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) return false;
        char line[4096] = {0};
        const bool read = fgets(line, sizeof(line), pipe) != nullptr;
        if (pclose(pipe) != 0 || !read) return false;
        std::string path(line);
        while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
        nlohmann::json configuration = nlohmann::json::parse(readFile(path), nullptr, false);
        if (configuration.is_discarded()) return false;
        configuration.merge_patch(patch);
        std::ofstream out(path, std::ios::trunc);
        out << configuration.dump(2);
        configurationPath_ = out.good() ? path : "";
        return !configurationPath_.empty();
    }

    // Starts the daemon non-interactively (it runs until signalled). cpu >= 0
    // pins it to that core.
    bool start(const std::vector<std::string> &extraArgs = {}, int cpu = -1) {
        const std::string log = logPath();
        const std::string script = sourceDir_ + "/scripts/run-daemon.sh";
        std::vector<std::string> args = {"/bin/bash", script, daemon_, "-nosyslog", "-loglevel:3"};
        if (!configurationPath_.empty()) args = {daemon_, "-cfg:" + configurationPath_, "-nosyslog", "-loglevel:3"};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        if (cpu >= 0) args.insert(args.begin(), {"/usr/bin/taskset", "-c", std::to_string(cpu)});
        pid_ = fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            setenv("TAVRIX_STATE_DIR", stateDir_.c_str(), 1);
            setenv("TAVRIX_DISABLE_DATABASE", "1", 1);
            if (!bridgingFile_.empty()) setenv("TAVRIX_BRIDGING_FILE", bridgingFile_.c_str(), 1);
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            int null = open("/dev/null", O_RDONLY);
            if (null >= 0) dup2(null, 0);
            std::vector<char *> argv;
            for (std::string &arg : args) argv.push_back(arg.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        return true;
    }

    pid_t pid() const { return pid_; }
    bool signal(int number) const { return pid_ > 0 && kill(pid_, number) == 0; }

    // The exit code once the process has ended within the limit; none when it
    // still runs (or did not end normally: -signal number then).
    std::optional<int> waitExit(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0) {
            int status = 0;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                if (WIFEXITED(status)) return WEXITSTATUS(status);
                return WIFSIGNALED(status) ? -WTERMSIG(status) : -1;
            }
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }

    std::string logPath() const { return stateDir_ + "/daemon.log"; }
    std::string log() const { return readFile(logPath()); }

    // The last status report, or null while there is none (or it is being
    // rewritten).
    nlohmann::json report() const {
        std::string text = readFile(stateDir_ + "/status.json");
        nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
        return parsed.is_discarded() ? nlohmann::json() : parsed;
    }

    static std::string readFile(const std::string &path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    std::string daemon_;
    std::string sourceDir_;
    std::string stateDir_;
    std::string bridgingFile_;
    std::string configurationPath_;
    pid_t pid_ = -1;
};

// Where the shipped bridging document (config/bridging.json) listens and sends.
namespace ShippedBridging {
inline const char *const kGroupARx = "239.19.1.1";
constexpr uint16_t kGroupARxPort = 21001;
inline const char *const kGroupBTx = "239.19.2.2";
constexpr uint16_t kGroupBTxPort = 21004;
}  // namespace ShippedBridging

// Report helpers: the detail object of a group or bridge by id, or null.
inline nlohmann::json reportEntry(const nlohmann::json &report, const char *section, const std::string &id) {
    if (!report.is_object() || !report.contains(section)) return nlohmann::json();
    const nlohmann::json &detail = report[section].value("detail", nlohmann::json::array());
    for (const nlohmann::json &entry : detail) {
        if (entry.value("id", "") == id) return entry;
    }
    return nlohmann::json();
}

inline int reportState(const nlohmann::json &report, const char *section, const std::string &id) {
    nlohmann::json entry = reportEntry(report, section, id);
    return entry.is_object() ? entry.value("state", -100) : -100;
}

inline uint64_t reportTraffic(const nlohmann::json &report, const std::string &groupId, const char *direction) {
    nlohmann::json entry = reportEntry(report, "groups", groupId);
    if (!entry.is_object() || !entry.contains(direction)) return 0;
    return entry[direction].value("packets", uint64_t(0));
}
