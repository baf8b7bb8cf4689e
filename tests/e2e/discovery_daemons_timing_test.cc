// Two real daemons in one network namespace, each advertising its own groups
// over SAP: each hears the other's groups, keeps them while both run, and
// ages them out once the other stops.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/net_namespace.h"
#include "support/test_certificates.h"
#include "support/wait_until.h"

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

std::string readWholeFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One daemon on the shipped configuration with a bridge of two groups of its
// own and SAP discovery on "lo".
class AdvertisingDaemon {
public:
    AdvertisingDaemon(const std::string &name, int addressBase) : name_(name) {
        const std::string bridging = dir_.file("bridging.json");
        Json groups = Json::array();
        for (int i = 1; i <= 2; ++i) {
            const std::string prefix = "239.77." + std::to_string(addressBase) + "." + std::to_string(i);
            groups.push_back({{"id", name + "-g" + std::to_string(i)},
                              {"type", 1},
                              {"interfaceName", "lo"},
                              {"rx", {{"address", prefix}, {"port", 23000 + addressBase * 10 + i}}},
                              {"tx", {{"address", prefix}, {"port", 23000 + addressBase * 10 + i}}},
                              {"txAudio", Json::object()}});
        }
        Json document = {{"bridges", {{{"id", name + "-bridge"}, {"groups", {name + "-g1", name + "-g2"}}}}},
                         {"groups", groups}};
        ok_ = writeTextFile(bridging, document.dump());
        const std::string command = "TAVRIX_STATE_DIR='" + dir_.path() + "' TAVRIX_BRIDGING_FILE='" + bridging +
                                    "' bash '" TAVRIX_SOURCE_DIR "/scripts/default-config.sh' > /dev/null";
        ok_ = ok_ && std::system(command.c_str()) == 0;
        Json config = Json::parse(readWholeFile(dir_.file("tavrixbridged_conf.json")), nullptr, false);
        if (!config.is_object()) {
            ok_ = false;
            return;
        }
        config["id"] = "discovery-" + name;
        config["enginePolicy"]["discovery"]["sap"] = {
            {"enabled", true},
            {"ageTimeoutMs", 15000},
            {"advertising", {{"enabled", true}, {"intervalMs", 2000}}},
        };
        configPath_ = dir_.file("discovery_conf.json");
        ok_ = ok_ && writeTextFile(configPath_, config.dump());
        chmod(configPath_.c_str(), 0600);
    }
    ~AdvertisingDaemon() { stop(); }

    bool start() {
        if (!ok_) return false;
        pid_ = fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            setenv("TAVRIX_DISABLE_DATABASE", "1", 1);
            const int fd = open(logPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            const int null = open("/dev/null", O_RDONLY);
            if (null >= 0) dup2(null, 0);
            std::vector<std::string> args = {TAVRIX_DAEMON, "-cfg:" + configPath_, "-nosyslog", "-loglevel:4"};
            std::vector<char *> argv;
            for (std::string &arg : args) argv.push_back(arg.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        return true;
    }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < deadline && waitpid(pid_, nullptr, WNOHANG) != pid_) {
            std::this_thread::sleep_for(10ms);
        }
        if (waitpid(pid_, nullptr, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }
    std::string log() const { return readWholeFile(logPath()); }
    bool logs(const std::string &text) const { return log().find(text) != std::string::npos; }
    std::string tail() const {
        std::string text = log();
        return text.size() > 6000 ? text.substr(text.size() - 6000) : text;
    }

private:
    std::string logPath() const { return dir_.file("daemon.log"); }

    std::string name_;
    ScopedTempDir dir_;
    std::string configPath_;
    bool ok_ = false;
    pid_t pid_ = -1;
};

}  // namespace

TEST(DiscoveryDaemons, EachHearsTheOtherAndAgesItOut) {
    NetNamespace ns;
    ASSERT_TRUE(ns.enter()) << "cannot make a network namespace: " << ns.error();
    AdvertisingDaemon a("alpha", 1), b("beta", 2);
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    // The group ids travel upper-cased.
    EXPECT_TRUE(waitUntil([&] { return a.logs("onGroupDiscovered BETA-G1") && b.logs("onGroupDiscovered ALPHA-G1"); },
                          40s))
        << a.tail() << "\n----\n" << b.tail();
    std::this_thread::sleep_for(5s);
    EXPECT_FALSE(a.logs("onGroupUndiscovered"));
    EXPECT_FALSE(b.logs("onGroupUndiscovered"));

    b.stop();
    EXPECT_TRUE(waitUntil([&] { return a.logs("onGroupUndiscovered BETA-G1"); }, 40s)) << a.tail();
    a.stop();
    EXPECT_EQ(a.log().find("ERROR: AddressSanitizer"), std::string::npos);
    EXPECT_EQ(b.log().find("runtime error:"), std::string::npos);
}
