// The console views of the bridge server: the bridges table ("b"), the
// service configuration ("cfg") and the status report ("s").

#include <cinttypes>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge/bridge_server.h"
#include "bridge/status_report_text.h"
#include "config/configuration_object_base.h"

namespace {

using Json = nlohmann::json;

// Bridge column, state column, then six counter columns of 10, each after a blank.
constexpr size_t kBridgeWidth = 56;
constexpr size_t kStateWidth = 14;
constexpr size_t kGroupIdWidth = 18;
constexpr size_t kGroupNameWidth = 34;

// The counters are the group's received (Rx) then sent (Tx) traffic.
constexpr const char *kTableHeader =
    "Bridge/Group                                                      State     RxPkts    RxBytes   RxErrors"
    "     TxPkts    TxBytes   TxErrors";
constexpr const char *kTableRule =
    "-------------------------------------------------------- -------------- ---------- ---------- ---------- "
    "---------- ---------- ----------";
constexpr const char *kRedacted = "<redacted>";

void printGroupLine(FILE *out, const GroupEntry &group) {
    const auto &rx = group.stats.rxTraffic;
    const auto &tx = group.stats.txTraffic;
    std::fprintf(out, "   %*s %*s %*s %10" PRIu64 " %10" PRIu64 " %10" PRIu64 " %10" PRIu64 " %10" PRIu64
                      " %10" PRIu64 "\n",
                 static_cast<int>(kGroupIdWidth), truncateText(group.id, kGroupIdWidth, true).c_str(),
                 static_cast<int>(kGroupNameWidth), truncateText("(" + group.name + ")", kGroupNameWidth, true).c_str(),
                 static_cast<int>(kStateWidth), groupStateText(group.state), rx.packets, rx.bytes, rx.errors,
                 tx.packets, tx.bytes, tx.errors);
}

}  // namespace

void BridgeServer::printBridgesTable(FILE *out) {
    std::fprintf(out, "\n\n\n");
    std::fprintf(out, "\n---Bridges--------------\n");
    std::fprintf(out, "%s\n%s\n", kTableHeader, kTableRule);
    bool first = true;
    for (const auto &entry : bridges_) {
        const BridgeEntry &bridge = *entry.second;
        if (!first) {
            std::fprintf(out, "\n");
        }
        first = false;
        std::fprintf(out, "%-*s %*s\n", static_cast<int>(kBridgeWidth),
                     truncateText(bridge.id + " (" + bridge.name + ")", kBridgeWidth, true).c_str(),
                     static_cast<int>(kStateWidth), bridgeStateText(bridge.state));
        for (const std::string &groupId : bridge.bridge.groups) {
            const GroupEntry *group = findGroup(groupId);
            if (group == nullptr) {
                std::fprintf(out, "   %s not found\n", groupId.c_str());
            } else {
                printGroupLine(out, *group);
            }
        }
    }
    std::fprintf(out, "\n\n");
    std::fflush(out);
}

// The console prompts again as soon as a view returns: a view that only
// queued its printing would land after that prompt.
bool BridgeServer::printOnMainQueue(const char *name, std::function<void()> print) {
    if (TaskExecutor::currentExecutor() == &mainQueue_) {
        print();
        return true;
    }
    return mainQueue_.submitAndWait(name, std::move(print));
}

bool BridgeServer::showBridges(FILE *out) {
    return printOnMainQueue("showBridges", [this, out] { printBridgesTable(out); });
}

bool BridgeServer::showConfiguration(FILE *out) {
    // Written and printed on the caller's thread, not on the main queue:
    // nothing changes the configuration once the server has started, and a
    // large one (tens of MiB, written out indented, to a terminal that takes
    // it at its own pace) would hold the queue past its watchdog.
    std::string text;
    try {
        Json json = configuration_;
        ConfigurationObjects::redactSecrets(json, kRedacted);
        text = ConfigurationObjects::dumpJsonText(json, 4);
    } catch (...) {
        text = "{}";
    }
    std::fprintf(out, "\n---Configuration--------\n\n%s\n", text.c_str());
    std::fflush(out);
    return true;
}

void BridgeServer::showStats(FILE *out) {
    Json report;
    if (!getReport(report)) {
        std::fprintf(out, "stats unavailable (bridge server busy or not running)\n");
    } else {
        std::fprintf(out, "\n---Stats----------------\n\n%s\n", ConfigurationObjects::dumpJsonText(report, 4).c_str());
    }
    std::fflush(out);
}
