// The node's status report: this node, its election traffic and its view of
// every registered resource, written to a file on a period and after state
// and owner changes, optionally posted and handed to a command.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <ctime>

#include <unistd.h>

#include "foundation/i_logger.h"
#include "foundation/network_utils.h"
#include "foundation/tagged_log.h"
#include "foundation/utils_command.h"
#include "foundation/utils_files.h"
#include "foundation/utils_time.h"
#include "http/status_report_poster.h"
#include "nsm/cot_envelope.h"
#include "nsm/state_machine.h"

namespace nsm {

namespace {

// Builds a JSON snapshot of the node and turns it into a file, an optional HTTP post and an
// optional command run. Timer ticks, the first report at start and rate-limited change requests
// lead to writeStatusReportFile as a task on executor_, so the election code does not wait for
// disk or shell. resourceMutex_ guards the table while the snapshot is taken; statusMutex_ guards
// the time of the last write and the flag for a delayed one. startStatusReporting sets the start
// times that uptime is computed from, so it has to come before the first snapshot.
inline constexpr char kNsmTag[] = "nsm";
using NsmLog = TaggedLog<kNsmTag>;
constexpr uint64_t kReportCommandTimeoutMs = 5000;

std::string formatUtcSeconds(int64_t utcMs) {
    // Whole seconds only: 1999 ms gives second 1, "1970-01-01T00:00:01Z". That form is 20
    // characters for four-digit years, well within the buffer.
    time_t seconds = static_cast<time_t>(utcMs / 1000);
    struct tm parts {};
    gmtime_r(&seconds, &parts);
    char text[32];
    size_t length = strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &parts);
    return std::string(text, length);
}

// Whether a file can be made in the folder of fileName: tells a report that
// cannot be opened from one whose write failed.
bool folderWritable(const std::string &fileName) {
    const size_t slash = fileName.rfind('/');
    // "report.json" gives ".", "/report.json" gives "/" and "/var/run/report.json" gives
    // "/var/run".
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : fileName.substr(0, slash));
    return ::access(folder.c_str(), W_OK) == 0;
}

const char *reportStateName(State state) {
    switch (state) {
        case State::NONE:
            return "none";
        case State::IDLE:
            return "idle";
        case State::GOING_ACTIVE:
            return "going active";
        case State::ACTIVE:
            return "active";
    }
    return "unknown";
}

}  // namespace

// Takes resourceMutex_ itself, so a caller must not hold it: std::mutex is not recursive. The lock
// is gone again on return, before the caller does any slow work with the result.
bool StateMachine::buildStatusReport(nlohmann::json &out) {
    const ConfigurationObjects::NsmNodeStatusReportConfiguration &settings = node_.statusReport;
    const int64_t nowUtcMs = Utils::utcNowMs();
    // Uptime comes from the steady clock, so setting the wall clock does not change it; the UTC
    // time is used for the displayed stamps.
    const int64_t elapsedMs = std::max<int64_t>(Utils::steadyNowMs() - startedSteadyMs_, 0);
    const int64_t uptime = elapsedMs / 1000;
    const uint64_t sent = bytesTx_.load();
    const uint64_t received = bytesRx_.load();
    // Promises the next report two seconds later than the period, leaving room for a late write: a
    // period of 10 gives 12. Periods below 2, including 0, give 3.
    const int32_t nextSecs = settings.intervalSecs < 2 ? 3 : settings.intervalSecs + 2;

    std::lock_guard<std::mutex> lock(resourceMutex_);
    out = nlohmann::json::object();
    out["id"] = nodeName_;
    // The host has no device identity of its own (the daemon's report says the same).
    out["deviceId"] = "";
    out["hostName"] = Utils::getHostName();
    out["domainId"] = node_.domainId;
    out["address"] = interfaceAddress_;
    out["startedAt"] = formatUtcSeconds(startedUtcMs_);
    out["lastUpdated"] = formatIsoTimestampMs(nowUtcMs);
    out["uptime"] = uptime;
    out["nextUpdate"] = formatUtcSeconds(nowUtcMs + static_cast<int64_t>(nextSecs) * 1000);
    const double seconds = static_cast<double>(uptime);
    // Rates are averages since the start, in kilobits per second: 125000 bytes over 10 seconds
    // give 100. In the first second uptime is still 0, and the rate is reported as 0 instead of
    // dividing by it.
    out["traffic"] = {
        {"bytesTx", sent},
        {"kbpsTx", uptime > 0 ? static_cast<double>(sent) * 8.0 / seconds / 1000.0 : 0.0},
        {"bytesRx", received},
        {"kbpsRx", uptime > 0 ? static_cast<double>(received) * 8.0 / seconds / 1000.0 : 0.0},
        {"errorsRx", errorsRx_.load()},
        // Datagrams the socket refused (a removed route, no interface).
        {"errorsTx", errorsTx_.load()},
        // Messages refused while the election's worker was behind (a flood).
        {"droppedRx", droppedRx()},
    };
    nlohmann::json resources = nlohmann::json::array();
    for (const auto &item : table_) {
        const ResourceRecord &record = item.second;
        // changeStateLocked clears the owner when a resource becomes ACTIVE, so this node's own id
        // is filled in for that state. In other states an empty owner means that none is known.
        nlohmann::json resource = {
            {"id", record.id},
            {"localState", reportStateName(record.state)},
            {"owner", record.state == State::ACTIVE ? config_.id : record.owner},
            {"txSuspended", false},
        };
        if (settings.includeResourceDetail) {
            resource["token"] = record.token;
            resource["priority"] = record.priority;
        }
        resources.push_back(std::move(resource));
    }
    out["resources"] = std::move(resources);
    return true;
}

void StateMachine::submitStatusReportWrite() {
    if (!executor_.submit("submitStatusReportWrite", [this] { writeStatusReportFile(); })) {
        NsmLog::warning("status report write could not be queued; dropped");
    }
}

void StateMachine::writeStatusReportFile() {
    const ConfigurationObjects::NsmNodeStatusReportConfiguration &settings = node_.statusReport;
    if (!settings.enabled || settings.fileName.empty()) return;
    nlohmann::json report;
    buildStatusReport(report);
    const std::string text = report.dump(2);
    // Through a temporary file renamed over the report: readers never see a
    // partial one.
    const std::string &fileName = settings.fileName;
    // The temporary name lies in the report's own folder, which keeps the rename within one file
    // system. When the write fails, neither the post nor the command runs.
    if (!Utils::writeFileReplacing(fileName, text, fileName + ".nsm")) {
        if (folderWritable(fileName)) {
            NsmLog::warning("status report: write failed for \"%s\"", fileName.c_str());
        } else {
            NsmLog::warning("status report: cannot open \"%s\" for write", fileName.c_str());
        }
        return;
    }
    const ConfigurationObjects::StatusUploadConfiguration &upload = node_.statusUpload;
    if (!upload.baseUrl.empty()) {
        StatusReportPoster::postJsonAsync(logger_ != nullptr ? logger_ : processLog(), kNsmTag, StatusReportPoster::joinUrl(upload.baseUrl, "nsm"), text,
                                          upload, std::max(settings.intervalSecs, 1));
    }
    // The onStatusReport script takes precedence; runCmd is used only when that script is empty.
    const std::string &command = node_.scripts.onStatusReport.empty() ? settings.runCmd : node_.scripts.onStatusReport;
    if (!command.empty()) {
        // The file name is one quoted word: nothing in it reaches the shell as syntax.
        const std::string line = command + " " + Utils::shellQuote(fileName);
        std::string output = Utils::runCommand(logger_, kNsmTag, line.c_str(), kReportCommandTimeoutMs);
        if (config_.logCommandOutput) NsmLog::debug("after %s: output: %s", line.c_str(), output.c_str());
    }
    // Stamped again after the post and the command, so the minimum gap for immediate updates
    // counts from the end of this work, not from its request.
    std::lock_guard<std::mutex> lock(statusMutex_);
    lastStatusWriteMs_ = Utils::steadyNowMs();
}

// setOwnerLocked and changeStateLocked call this with resourceMutex_ held, which fixes the lock
// order: resourceMutex_ first, then statusMutex_. Building the report here would lock
// resourceMutex_ twice, so the work goes to the executor.
void StateMachine::requestStatusReportUpdate(const char *) {
    const ConfigurationObjects::NsmNodeStatusReportConfiguration &settings = node_.statusReport;
    if (!settings.enabled || settings.fileName.empty() || !settings.immediate.enabled ||
        settings.immediate.minIntervalSecs <= 0 || !running_.load()) {
        return;
    }
    const int64_t gapMs = static_cast<int64_t>(std::max(settings.immediate.minIntervalSecs, 1)) * 1000;
    std::lock_guard<std::mutex> lock(statusMutex_);
    const int64_t now = Utils::steadyNowMs();
    // Far enough from the last write, the request is served at once. Stamping the time now, before
    // the task runs, makes further changes in the same burst wait for the gap.
    if (now >= lastStatusWriteMs_ + gapMs) {
        lastStatusWriteMs_ = now;
        statusWritePending_ = false;
        submitStatusReportWrite();
        return;
    }
    if (statusWritePending_) return;  // the pending write will show the newer state
    statusWritePending_ = true;
    // Waits out the rest of the gap: with a gap of 5000 ms, a last write at 10000 and now at
    // 12000, the delay is 3000 ms.
    const uint64_t delayMs = static_cast<uint64_t>(lastStatusWriteMs_ + gapMs - now);
    bool queued = executor_.submitDelayed("requestStatusReportUpdate", delayMs, [this] {
        {
            std::lock_guard<std::mutex> inner(statusMutex_);
            // Cleared before the snapshot is taken, so a change arriving during the write can
            // queue another one and is not lost.
            statusWritePending_ = false;
            lastStatusWriteMs_ = Utils::steadyNowMs();
        }
        writeStatusReportFile();
    });
    // Without a delayed task nothing would clear the flag, and later requests within the gap would
    // be swallowed; so it is reset and the write is submitted without delay.
    if (!queued) {
        statusWritePending_ = false;
        lastStatusWriteMs_ = now;
        submitStatusReportWrite();
    }
}

bool StateMachine::statusTimerCallback(void *self) {
    auto *machine = static_cast<StateMachine *>(self);
    if (machine->running_.load()) machine->submitStatusReportWrite();
    return true;
}

void StateMachine::startStatusReporting() {
    startedUtcMs_ = Utils::utcNowMs();
    startedSteadyMs_ = Utils::steadyNowMs();
    const ConfigurationObjects::NsmNodeStatusReportConfiguration &settings = node_.statusReport;
    if (!settings.enabled || settings.fileName.empty()) return;
    // With a period of 0 or less no timer runs; the first report and the immediate updates still
    // do.
    if (settings.intervalSecs > 0) {
        statusTimer_.start("NsmStatusRpt", &StateMachine::statusTimerCallback, this,
                           static_cast<uint64_t>(settings.intervalSecs) * 1000);
    }
    const ConfigurationObjects::StatusUploadConfiguration &upload = node_.statusUpload;
    if (!upload.baseUrl.empty()) {
        NsmLog::info("status report POST enabled -> %s (timeout %d sec(s))",
                     StatusReportPoster::joinUrl(upload.baseUrl, "nsm").c_str(),
                     upload.timeoutSecs > 0 ? upload.timeoutSecs : 3);
    }
    const auto &immediate = settings.immediate;
    if (immediate.enabled) {
        NsmLog::info("status report immediate updates enabled (min interval %d sec(s), state=%s owner=%s)",
                     std::max(immediate.minIntervalSecs, 1), immediate.onStateChange ? "yes" : "no",
                     immediate.onOwnerChange ? "yes" : "no");
    }
    {
        // Counts the first report as a write made now, so changes right after the start wait for
        // the minimum gap.
        std::lock_guard<std::mutex> lock(statusMutex_);
        lastStatusWriteMs_ = Utils::steadyNowMs();
        statusWritePending_ = false;
    }
    submitStatusReportWrite();
}

// Ends the periodic writes; a task already queued on executor_ is not cancelled here.
void StateMachine::stopStatusReporting() { statusTimer_.stop(); }

}  // namespace nsm
