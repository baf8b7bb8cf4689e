// The bridge server's status report: its assembly, the bridge server's own
// report writer and the intake of group statistics. Everything here runs on
// "bridgeSrvMainQ", except getReport, which may be called from any thread.

#include <algorithm>
#include <atomic>
#include <iterator>

#include <nlohmann/json.hpp>

#include "bridge/bridge_server.h"
#include "bridge/status_report_file.h"
#include "bridge/status_report_text.h"
#include "config/configuration_object_base.h"
#include "foundation/i_logger.h"
#include "foundation/network_utils.h"
#include "foundation/utils_time.h"
#include "http/status_report_poster.h"

namespace {

using Json = nlohmann::json;

constexpr const char *kTag = "BridgeServer";
// The temporary file of this writer is "<fileName>.<kWriterName>.tmp".
constexpr const char *kWriterName = "bridgeServer";

// Json keeps object keys sorted, so these come out as bytes, errors, packets; appendTraffic writes
// the same object by hand and has to change together with this one.
Json trafficJson(const ConfigurationObjects::TrafficCounter &traffic) {
    return Json{{"bytes", traffic.bytes}, {"errors", traffic.errors}, {"packets", traffic.packets}};
}

// A counter of the statistics text: absent reads as 0; anything but a
// non-negative integer fails the intake.
bool readCounter(const Json &object, const char *key, uint64_t &out) {
    auto it = object.find(key);
    if (it == object.end()) {
        out = 0;
        return true;
    }
    // A parsed integer without a minus sign is stored as unsigned, so 12 passes, while -1, 12.0,
    // "12" and null all fail.
    if (it->is_number_unsigned()) {
        out = it->get<uint64_t>();
        return true;
    }
    return false;
}

// Reads rxTraffic or txTraffic (required) into traffic; false leaves it as it was.
bool readTraffic(const Json &groupStats, const char *key, ConfigurationObjects::TrafficCounter &traffic) {
    auto it = groupStats.find(key);
    if (it == groupStats.end() || !it->is_object()) {
        return false;
    }
    // All three counters are read into locals first, so a bad one cannot leave a mix: with packets
    // 7 and errors -1, the 7 is dropped too.
    uint64_t packets = 0;
    uint64_t bytes = 0;
    uint64_t errors = 0;
    if (!readCounter(*it, "packets", packets) || !readCounter(*it, "bytes", bytes) ||
        !readCounter(*it, "errors", errors)) {
        return false;
    }
    traffic.packets = packets;
    traffic.bytes = bytes;
    traffic.errors = errors;
    return true;
}

// Where the detail arrays stand in a report until spliceDetail: strings no
// configuration text holds (control characters), found by their dumped form.
constexpr const char *kGroupDetailMarker = "\x01\x02tavrix.report.groups.detail\x02\x01";
// Has to stay different from the group marker, since spliceMarker accepts a marker only when it
// occurs exactly once in the text.
constexpr const char *kBridgeDetailMarker = "\x01\x02tavrix.report.bridges.detail\x02\x01";

// value as a JSON string exactly as the report's dump writes it; false when
// the dump would refuse it (invalid UTF-8).
bool appendJsonString(std::string &out, const std::string &value) {
    try {
        // The dump builds its own string before anything is appended, so a strict-mode exception
        // leaves out unchanged. Compact form with ASCII escaping off means non-ASCII text is
        // copied as it is.
        out += Json(value).dump(-1, ' ', false, Json::error_handler_t::strict);
        return true;
    } catch (...) {
        return false;
    }
}

// "id":…,"name":…
bool appendIdAndName(std::string &out, const std::string &id, const std::string &name) {
    // On false, out already holds part of the pair, so callers append to a local item and drop it.
    out += "\"id\":";
    if (!appendJsonString(out, id)) return false;
    out += ",\"name\":";
    return appendJsonString(out, name);
}

// Handwritten twin of trafficJson: same keys, same sorted order, no spaces.
void appendTraffic(std::string &out, const ConfigurationObjects::TrafficCounter &traffic) {
    out += "{\"bytes\":";
    out += std::to_string(traffic.bytes);
    out += ",\"errors\":";
    out += std::to_string(traffic.errors);
    out += ",\"packets\":";
    out += std::to_string(traffic.packets);
    out += '}';
}

// Items are written each with a comma after it: the last one's becomes the
// closing bracket.
void closeArray(std::string &out) {
    // out must already hold the opening bracket, as back() needs a non-empty string. "[" becomes
    // "[]", and "[a,b," becomes "[a,b]".
    if (out.back() == ',') {
        out.back() = ']';
    } else {
        out += ']';
    }
}

// The counts a group's detail item shows, in GroupEntry::detailCounts order.
void groupCounts(const GroupEntry &group, uint64_t (&counts)[6]) {
    const ConfigurationObjects::TrafficCounter &rx = group.stats.rxTraffic;
    const ConfigurationObjects::TrafficCounter &tx = group.stats.txTraffic;
    // The six values are also what decides whether a kept item text is still current, so a counter
    // shown in the item but missing here would go stale in the report.
    counts[0] = rx.packets;
    counts[1] = rx.bytes;
    counts[2] = rx.errors;
    counts[3] = tx.packets;
    counts[4] = tx.bytes;
    counts[5] = tx.errors;
}

// Numbers the item texts as they are made, across every server of the
// process: equal serials are the same text.
uint64_t nextDetailSerial() {
    static std::atomic<uint64_t> serials{0};
    // Serials start at 1. Relaxed order is enough because only the uniqueness of the number
    // matters; no other data is handed over with it.
    return serials.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Fills out with the entries' items as a JSON array, in the entries' order:
// each item's kept text, which remake(entry, remade) makes again first when
// what it shows has changed (false when it cannot). An array of the same
// items as the last one (serials) is kept as it stands, so that an idle
// report copies nothing. false when remake fails.
template <typename Entries, typename Remake>
bool fillDetailArray(Entries &entries, std::string &out, std::vector<uint64_t> &serials, Remake remake) {
    // With differing sizes same starts out false, which also keeps the loop below from indexing
    // past the end of serials.
    bool same = !out.empty() && serials.size() == entries.size();
    size_t i = 0;
    for (auto &entry : entries) {
        auto &item = *entry.second;
        bool remade = false;
        // Leaving here keeps out and serials as the matching pair they were. Items already remade
        // carry new serials, so the next successful call sees the difference and rebuilds the
        // array.
        if (!remake(item, remade)) return false;
        if (remade) item.detailSerial = nextDetailSerial();
        // Example: the last array was built from serials {3, 5}. If the second item is remade as
        // 9, the comparison fails at index 1 and the array is rebuilt with {3, 9}. A removed entry
        // shows up as a size difference instead.
        if (same && serials[i] != item.detailSerial) same = false;
        ++i;
    }
    if (same) return true;
    out.clear();
    serials.clear();
    out += '[';
    for (auto &entry : entries) {
        out += entry.second->detailText;
        out += ',';
        serials.push_back(entry.second->detailSerial);
    }
    closeArray(out);
    return true;
}

bool spliceMarker(std::string &text, const char *marker, const std::string &array) {
    // The dumped form includes the quotes, so the replacement swaps the whole JSON string value
    // for the array and leaves valid JSON.
    const std::string dumped = Json(marker).dump();
    const size_t at = text.find(dumped);
    // A second occurrence means some value in the report has the same text as the marker. The
    // splice is then refused, as the right place can no longer be told.
    if (at == std::string::npos || text.find(dumped, at + dumped.size()) != std::string::npos) return false;
    text.replace(at, dumped.size(), array);
    return true;
}

}  // namespace

int64_t BridgeServer::reportNowMs() {
    // The due time and the rates both take their time from here, so a clock set in reportClock_
    // drives the two together. The lastStatsMs stamps use UTC time instead.
    return reportClock_ != nullptr ? reportClock_->nowMs() : Utils::steadyNowMs();
}

// Fills two parallel vectors in one pass, has the engine read all groups in one call, then copies
// the results back by index. Returns false only when the engine call does, and then no entry has
// been changed.
bool BridgeServer::readGroupTrafficInPlace() {
    // The buffers are kept, and each group's handle spares the engine the
    // lookup of its id.
    trafficReadEntries_.clear();
    trafficRead_.clear();
    for (const auto &entry : groups_) {
        GroupEntry &group = *entry.second;
        if (group.state == GroupEntry::kNone || group.state == GroupEntry::kCreating) continue;
        trafficReadEntries_.push_back(&group);
        TavrixGroupTraffic item{};
        // Points into the key held by groups_, so the map must not change before the engine call
        // has returned.
        item.groupId = entry.first.c_str();
        item.handle = group.trafficHandle;
        trafficRead_.push_back(item);
    }
    // With no group to ask about, the read counts as done, which keeps prepareReport from falling
    // back to queries.
    if (trafficRead_.empty()) return true;
    if (!engine_->readGroupTraffic(trafficRead_)) return false;
    // One stamp for the whole batch, since all these counters come from the same read.
    const uint64_t nowMs = static_cast<uint64_t>(Utils::utcNowMs());
    for (size_t i = 0; i < trafficRead_.size(); ++i) {
        const TavrixGroupTraffic &item = trafficRead_[i];
        GroupEntry &group = *trafficReadEntries_[i];
        // Stored before the found check, so a group that was not found also takes over whatever
        // handle its item now holds.
        group.trafficHandle = item.handle;
        // A group that was not found keeps its previous counters and their time.
        if (item.found == 0) continue;
        group.lastStatsMs = nowMs;
        group.stats.rxTraffic.packets = item.rxPackets;
        group.stats.rxTraffic.bytes = item.rxBytes;
        group.stats.rxTraffic.errors = item.rxErrors;
        group.stats.txTraffic.packets = item.txPackets;
        group.stats.txTraffic.bytes = item.txBytes;
        group.stats.txTraffic.errors = item.txErrors;
    }
    return true;
}

// Has to run before fillReport, which shows the group counters and rates refreshed here. It
// updates the rates on each call, so a report fetched through getReport feeds them just as a
// periodic one does.
TaskExecutor::Statistics BridgeServer::prepareReport() {
    // Counters are read where they are kept; only an engine that cannot be
    // read that way is asked per group, answering later by event.
    if (configuration_.statusReport.includeGroupDetail && !readGroupTrafficInPlace()) {
        // The answers arrive after this report is composed, so it shows the counters from earlier
        // answers. Groups in the two skipped states are left out of the in-place read as well.
        for (const auto &entry : groups_) {
            const int32_t state = entry.second->state;
            if (state != GroupEntry::kNone && state != GroupEntry::kCreating) {
                engine_->queryGroupStats(entry.first);
            }
        }
    }
    // One snapshot serves both the rate update and the report, so the operation count shown is the
    // one its rate was updated with.
    const TaskExecutor::Statistics queueStats = mainQueue_.getStatistics();
    rates_.update(reportNowMs(), healthCheckCount_.load(std::memory_order_relaxed), queueStats.count);
    return queueStats;
}

bool BridgeServer::fillGroupDetailText(std::string &out, std::vector<uint64_t> &serials) {
    // The items are those fillReport builds, in the same order, key order and
    // number form; an idle group's item is not remade.
    return fillDetailArray(groups_, out, serials, [](GroupEntry &group, bool &remade) {
        uint64_t counts[6];
        groupCounts(group, counts);
        // The kept text is reused only if everything it shows is unchanged. A new field in the
        // item needs a kept copy, a comparison here and an assignment below, or its changes will
        // not reach the report.
        if (!group.detailText.empty() && group.detailState == group.state &&
            std::equal(std::begin(counts), std::end(counts), std::begin(group.detailCounts)) &&
            group.detailId == group.id && group.detailName == group.name) {
            return true;
        }
        // Built in a local, so a failure on an invalid name or id leaves the kept text and the
        // values it was made from still matching each other.
        std::string item = "{";
        if (!appendIdAndName(item, group.id, group.name)) return false;
        item += ",\"rxTraffic\":";
        appendTraffic(item, group.stats.rxTraffic);
        item += ",\"state\":";
        item += std::to_string(group.state);
        item += ",\"txTraffic\":";
        appendTraffic(item, group.stats.txTraffic);
        item += '}';
        group.detailText.swap(item);
        group.detailState = group.state;
        std::copy(std::begin(counts), std::end(counts), std::begin(group.detailCounts));
        group.detailId = group.id;
        group.detailName = group.name;
        remade = true;
        return true;
    });
}

bool BridgeServer::fillBridgeDetailText(std::string &out, std::vector<uint64_t> &serials, bool withGroups) {
    return fillDetailArray(bridges_, out, serials, [withGroups](BridgeEntry &bridge, bool &remade) {
        const ConfigurationObjects::Bridge &shown = bridge.bridge;
        // Group membership is compared only when it is shown; otherwise a change in a bridge's
        // groups would remake a text that looks the same.
        if (!bridge.detailText.empty() && bridge.detailState == bridge.state && bridge.detailActive == shown.active &&
            bridge.detailEnabled == shown.enabled && bridge.detailWithGroups == withGroups &&
            bridge.detailId == bridge.id && bridge.detailName == bridge.name &&
            (!withGroups || bridge.detailGroups == shown.groups)) {
            return true;
        }
        std::string item = "{\"active\":";
        item += shown.active ? "true" : "false";
        item += ",\"enabled\":";
        item += shown.enabled ? "true" : "false";
        // The groups key belongs between enabled and id, because the Json form of the item sorts
        // its keys.
        if (withGroups) {
            item += ",\"groups\":[";
            for (size_t i = 0; i < shown.groups.size(); ++i) {
                if (i > 0) item += ',';
                if (!appendJsonString(item, shown.groups[i])) return false;
            }
            item += ']';
        }
        // This comma follows either the enabled value or the bracket closing the groups, so it is
        // needed in both cases.
        item += ',';
        if (!appendIdAndName(item, bridge.id, bridge.name)) return false;
        item += ",\"state\":";
        item += std::to_string(bridge.state);
        item += '}';
        bridge.detailText.swap(item);
        bridge.detailState = bridge.state;
        bridge.detailActive = shown.active;
        bridge.detailEnabled = shown.enabled;
        bridge.detailWithGroups = withGroups;
        bridge.detailId = bridge.id;
        bridge.detailName = bridge.name;
        if (withGroups) {
            bridge.detailGroups = shown.groups;
        } else {
            // The list is not needed while groups are hidden: showing them again changes
            // detailWithGroups, which forces a remake without looking at it.
            bridge.detailGroups.clear();
        }
        remade = true;
        return true;
    });
}

// On false the text may be half done, with the bridges in place and the group marker still
// standing, so the caller has to discard it.
bool BridgeServer::spliceDetail(std::string &text, const ReportDetail &detail) {
    // Bridges come before groups in the text; each marker is replaced once.
    if (detail.bridgesMarked && !spliceMarker(text, kBridgeDetailMarker, detail.bridges)) return false;
    if (detail.groupsMarked && !spliceMarker(text, kGroupDetailMarker, detail.groups)) return false;
    return true;
}

// Without detail the report is complete in itself. With detail, the arrays go into detail as text
// and the report holds markers, so whoever dumps it must run spliceDetail on the result.
void BridgeServer::fillReport(Json &report, const TaskExecutor::Statistics &q, ReportDetail *detail) {
    if (detail != nullptr) {
        // The same ReportDetail is used for report after report. A mark left from a time when
        // detail was switched on would make spliceDetail look for a marker that is not there and
        // fail.
        detail->groupsMarked = false;
        detail->bridgesMarked = false;
    }
    const auto &settings = configuration_.statusReport;
    report["deviceId"] = "";
    report["hostName"] = Utils::getHostName();
    report["systemCpuLoad"] = processMonitor_.getLastLoad();
    // The count is the one kept by the last rate update, not the live counter, so count and rates
    // belong to the same moment.
    report["healthChecks"] = Json{{"count", rates_.healthCheckCountAtLastRate},
                                  {"rate", roundUpToThousandths(rates_.healthCheckRate)},
                                  {"rateEma", roundUpToThousandths(rates_.healthCheckRateEma)}};
    report["queue"] = Json{
        {"avgExecNanos", q.avgExecNanos},
        {"lowPriorityQueueDepth", q.lowPriorityQueueDepth},
        {"lowPriorityQueueFailures", q.lowPriorityQueueFailures},
        {"lowPriorityQueueMaxDepth", q.lowPriorityQueueMaxDepth},
        {"maxExecNanos", q.maxExecNanos},
        {"minExecNanos", q.minExecNanos},
        {"normalPriorityQueueDepth", q.normalPriorityQueueDepth},
        {"normalPriorityQueueFailures", q.normalPriorityQueueFailures},
        {"normalPriorityQueueMaxDepth", q.normalPriorityQueueMaxDepth},
        {"ops", Json{{"count", q.count},
                     {"rate", roundUpToThousandths(rates_.opsRate)},
                     {"rateEma", roundUpToThousandths(rates_.opsRateEma)}}},
        {"spuriousWakeups", q.spuriousWakeups},
        {"wakeUps", q.wakeUps},
    };

    Json groups = Json::object();
    groups["count"] = static_cast<uint64_t>(groups_.size());
    // If the text cannot be made, the condition fails and the next branch builds the items as
    // Json. With the setting off, the detail key is absent and only the count remains.
    if (settings.includeGroupDetail && detail != nullptr && fillGroupDetailText(detail->groups, detail->groupSerials)) {
        groups["detail"] = kGroupDetailMarker;
        detail->groupsMarked = true;
    } else if (settings.includeGroupDetail) {
        Json items = Json::array();
        for (const auto &entry : groups_) {
            const GroupEntry &group = *entry.second;
            // Has to hold the same keys and values as the item in fillGroupDetailText, so that a
            // report reads the same whichever way it was built.
            items.push_back(Json{{"id", group.id},
                                  {"name", group.name},
                                  {"rxTraffic", trafficJson(group.stats.rxTraffic)},
                                  {"state", group.state},
                                  {"txTraffic", trafficJson(group.stats.txTraffic)}});
        }
        groups["detail"] = std::move(items);
    }
    report["groups"] = std::move(groups);

    Json bridges = Json::object();
    bridges["count"] = static_cast<uint64_t>(bridges_.size());
    if (settings.includeBridgeDetail && detail != nullptr &&
        fillBridgeDetailText(detail->bridges, detail->bridgeSerials, settings.includeBridgeGroupDetail)) {
        bridges["detail"] = kBridgeDetailMarker;
        detail->bridgesMarked = true;
    } else if (settings.includeBridgeDetail) {
        Json items = Json::array();
        for (const auto &entry : bridges_) {
            const BridgeEntry &bridge = *entry.second;
            Json item{{"active", bridge.bridge.active},
                      {"enabled", bridge.bridge.enabled},
                      {"id", bridge.id},
                      {"name", bridge.name},
                      {"state", bridge.state}};
            // When not wanted, the key is left out rather than written as an empty array, as in
            // fillBridgeDetailText.
            if (settings.includeBridgeGroupDetail) {
                item["groups"] = bridge.bridge.groups;
            }
            items.push_back(std::move(item));
        }
        bridges["detail"] = std::move(items);
    }
    report["bridges"] = std::move(bridges);

    fillNsmReport(report);
}

void BridgeServer::buildReport(Json &report) { buildReport(report, nullptr); }

void BridgeServer::buildReport(Json &report, ReportDetail *detail) {
    const TaskExecutor::Statistics queueStats = prepareReport();
    fillReport(report, queueStats, detail);
}

bool BridgeServer::getReport(Json &report) { return getReport(report, nullptr); }

bool BridgeServer::getReport(Json &report, ReportDetail *detail) {
    // Already on the main queue, the report is built directly; submitting and waiting here would
    // have the queue wait for itself.
    if (TaskExecutor::currentExecutor() == &mainQueue_) {
        buildReport(report, detail);
        return true;
    }
    // A busy or stopped queue gives false at once instead of a wait, and report is left untouched.
    if (!mainQueue_.isRunning() || !mainQueue_.isIdle()) {
        return false;
    }
    // The task writes through a reference to the caller's report, so the caller must stay blocked
    // until it has run.
    return mainQueue_.submitAndWait("getReport", [this, &report, detail] { buildReport(report, detail); });
}

void BridgeServer::produceStatusReportIfNeeded() {
    const auto &settings = configuration_.statusReport;
    if (!settings.enabled) {
        return;
    }
    const int64_t now = reportNowMs();
    if (now < bridgeServerReportDueMs_) {
        return;
    }
    const TaskExecutor::Statistics queueStats = prepareReport();
    // Counted from now, not from the previous due time, so a late report is not followed by a
    // burst: with 60 seconds, a report due at 100000 but made at 103500 sets 163500. It is set
    // before the write, so a failed write waits a full interval too. The cast makes the
    // multiplication 64-bit.
    bridgeServerReportDueMs_ = now + static_cast<int64_t>(settings.intervalSecs) * 1000;

    const std::string text = composeStatusReport(queueStats, false);
    // Upload and command both depend on the file having been written; a failed write ends the
    // round here.
    if (!StatusReportFile::writeOrLog(settings.fileName, kWriterName, text, kTag)) {
        return;
    }
    const auto &upload = configuration_.statusUpload;
    if (!upload.baseUrl.empty()) {
        StatusReportPoster::postJsonAsync(processLog(), kTag, StatusReportPoster::joinUrl(upload.baseUrl, "xbs"), text,
                                          upload, settings.intervalSecs);
    }
    if (settings.runCmd.empty()) {
        return;
    }
    // The command is made ready here and copied into the task, so the task reads no configuration
    // from the other queue, and a slow command does not hold up the main queue.
    const StatusReportFile::Command command = StatusReportFile::command(settings.runCmd, settings.fileName);
    commandQueue_.submit("produceStatusReportIfNeeded", [command] { StatusReportFile::runCommand(command, kTag); });
}

std::string BridgeServer::composeStatusReport(const TaskExecutor::Statistics &queueStats, bool stopped) {
    auto compose = [&](ReportDetail *detail) {
        Json report = Json::object();
        StatusReportFile::addProcessFields(report, configuration_.id, processStartUtcMs_);
        fillReport(report, queueStats, detail);
        // The process writer's key, which only the stop's report repeats.
        if (stopped) report["bridgeCoreRunning"] = false;
        return ConfigurationObjects::dumpJsonText(report, -1);
    };
    // The member keeps its arrays and serials between reports, which is what lets fillDetailArray
    // skip the copying when nothing has changed.
    std::string text = compose(&reportDetail_);
    // A filled report has fields, so "{}" is not its real dump and is returned without a splice. A
    // refused splice composes again with the arrays inside the Json, from the same queueStats and
    // without a second rate update.
    if (text != "{}" && !spliceDetail(text, reportDetail_)) text = compose(nullptr);
    return text;
}

// Leaves out prepareReport, so the rates and counters shown are the last ones gathered. There is
// no check of the due time, and neither upload nor command follows.
void BridgeServer::writeStoppedStatusReport() {
    const auto &settings = configuration_.statusReport;
    if (!settings.enabled) {
        return;
    }
    // The engine, shut down, can no longer be read: no statistics query, no
    // traffic read.
    for (auto &entry : groups_) entry.second->state = GroupEntry::kDeleted;
    // The changed states no longer match those kept with the detail texts, so the items are remade
    // and show the deletion.
    for (auto &entry : bridges_) entry.second->state = BridgeEntry::kDeleted;
    const std::string text = composeStatusReport(mainQueue_.getStatistics(), true);
    StatusReportFile::writeOrLog(settings.fileName, kWriterName, text, kTag);
}

void BridgeServer::applyGroupStatsReport(const std::string &groupId, const std::string &statsJson) {
    GroupEntry *entry = findGroup(groupId);
    // An answer for a group that is not in the map is dropped.
    if (entry == nullptr) {
        return;
    }
    Json parsed;
    if (ConfigurationObjects::parseJsonText(statsJson.data(), statsJson.size(), parsed) && parsed.is_object()) {
        auto groupStats = parsed.find("groupStats");
        if (groupStats != parsed.end() && groupStats->is_object()) {
            // Stamped as soon as a groupStats object is present, even if the traffic in it is then
            // refused.
            entry->lastStatsMs = static_cast<uint64_t>(Utils::utcNowMs());
            // Each direction is taken whole or left as it was, and txTraffic is looked at only
            // once rxTraffic has been accepted.
            if (readTraffic(*groupStats, "rxTraffic", entry->stats.rxTraffic)) {
                readTraffic(*groupStats, "txTraffic", entry->stats.txTraffic);
            }
        }
    }
    ILogger *log = processLog();
    // Reached for refused text as well, so the debug log shows what arrived even when no counter
    // changed.
    if (log != nullptr && log->isLoggable(kLogDebug)) {
        log->debug(kTag, "onGroupStatsReport : '%s', '%s'", groupId.c_str(), statsJson.c_str());
    }
}
