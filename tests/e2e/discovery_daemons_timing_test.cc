// Two real daemons in one network namespace, each advertising its own groups
// over SAP: each hears the other's groups, keeps them while both run, and
// ages them out once the other stops.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/daemon_process.h"
#include "support/net_namespace.h"
#include "support/test_certificates.h"
#include "support/wait_until.h"

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// One daemon on the shipped configuration with a bridge of two groups of its
// own and SAP discovery on "lo" (its own configuration file, given after the
// shipped one, wins).
class AdvertisingDaemon {
public:
    // Writes the bridging document, has the shipped script make a configuration from it, then adds
    // its own settings. A constructor cannot return a failure, so ok_ carries it to start().
    AdvertisingDaemon(const std::string &name, int addressBase) {
        const std::string bridging = dir_.file("bridging.json");
        Json groups = Json::array();
        for (int i = 1; i <= 2; ++i) {
            const std::string address = "239.77." + std::to_string(addressBase) + "." + std::to_string(i);
            const int port = 23000 + addressBase * 10 + i;
            groups.push_back({{"id", name + "-g" + std::to_string(i)},
                              {"type", 1},
                              {"interfaceName", "lo"},
                              {"rx", {{"address", address}, {"port", port}}},
                              {"tx", {{"address", address}, {"port", port}}},
                              {"txAudio", Json::object()}});
        }
        Json document = {{"bridges", {{{"id", name + "-bridge"}, {"groups", {name + "-g1", name + "-g2"}}}}},
                         {"groups", groups}};
        ok_ = writeTextFile(bridging, document.dump());
        const std::string command = "TAVRIX_STATE_DIR='" + dir_.path() + "' TAVRIX_BRIDGING_FILE='" + bridging +
                                    "' bash '" TAVRIX_SOURCE_DIR "/scripts/default-config.sh' > /dev/null";
        // A document that could not be written leaves ok_ false, and the script is then not run.
        ok_ = ok_ && std::system(command.c_str()) == 0;
        // Parsing without exceptions turns a missing or malformed file into a discarded value,
        // which is_object() below rejects.
        Json config = Json::parse(DaemonProcess::readFile(dir_.file("tavrixbridged_conf.json")), nullptr, false);
        if (!ok_ || !config.is_object()) {
            ok_ = false;
            return;
        }
        config["id"] = "discovery-" + name;
        // Replaces the whole "sap" entry. Seven 2 s announcements fit into the 15 s age timeout,
        // so a few lost ones do not age a group out.
        config["enginePolicy"]["discovery"]["sap"] = {
            {"enabled", true},
            {"ageTimeoutMs", 15000},
            {"advertising", {{"enabled", true}, {"intervalMs", 2000}}},
        };
        configPath_ = dir_.file("discovery_conf.json");
        ok_ = writeTextFile(configPath_, config.dump());
        chmod(configPath_.c_str(), 0600);
        // Created last, so process_ stays null after a failed setup; start(), stop() and log() all
        // allow for that.
        process_ = std::make_unique<DaemonProcess>(TAVRIX_DAEMON, TAVRIX_SOURCE_DIR, dir_.path(), bridging);
    }
    ~AdvertisingDaemon() { stop(); }

    bool start() { return ok_ && process_->start({"-cfg:" + configPath_, "-loglevel:4"}); }
    // Runs from the test and again from the destructor, hence the early return. SIGTERM gets 15 s
    // before SIGKILL. process_ is kept, so log() can still be read afterwards.
    void stop() {
        if (!process_ || process_->pid() <= 0) return;
        process_->signal(SIGTERM);
        if (!process_->waitExit(15s)) {
            process_->signal(SIGKILL);
            process_->waitExit(5s);
        }
    }
    std::string log() const { return process_ ? process_->log() : std::string(); }
    bool logs(const std::string &text) const { return log().find(text) != std::string::npos; }
    std::string tail() const {
        std::string text = log();
        return text.size() > 6000 ? text.substr(text.size() - 6000) : text;
    }

private:
    // Declared before process_ and so destroyed after it: the folder outlasts the process object
    // that uses it.
    ScopedTempDir dir_;
    std::string configPath_;
    bool ok_ = false;
    std::unique_ptr<DaemonProcess> process_;
};

}  // namespace

TEST(DiscoveryDaemons, EachHearsTheOtherAndAgesItOut) {
    // Entered before the daemons start, so that they inherit the namespace, and declared before
    // them, so that it is destroyed after both.
    NetNamespace ns;
    ASSERT_TRUE(ns.enter()) << "cannot make a network namespace: " << ns.error();
    AdvertisingDaemon a("alpha", 1), b("beta", 2);
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    // The group ids travel upper-cased.
    EXPECT_TRUE(waitUntil([&] { return a.logs("onGroupDiscovered BETA-G1") && b.logs("onGroupDiscovered ALPHA-G1"); },
                          40s))
        << a.tail() << "\n----\n" << b.tail();
    // Spans two announcement intervals of 2 s. The checks search the whole log, so a group lost
    // and found again earlier fails too.
    std::this_thread::sleep_for(5s);
    EXPECT_FALSE(a.logs("onGroupUndiscovered"));
    EXPECT_FALSE(b.logs("onGroupUndiscovered"));

    b.stop();
    // The limit has to exceed the 15 s age timeout; 40 s leaves 25 s to spare.
    EXPECT_TRUE(waitUntil([&] { return a.logs("onGroupUndiscovered BETA-G1"); }, 40s)) << a.tail();
    a.stop();
    EXPECT_EQ(a.log().find("ERROR: AddressSanitizer"), std::string::npos);
    EXPECT_EQ(b.log().find("runtime error:"), std::string::npos);
}
