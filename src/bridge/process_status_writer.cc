#include "bridge/process_status_writer.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "bridge/bridge_server.h"
#include "bridge/status_report_file.h"
#include "config/configuration_object_base.h"
#include "foundation/i_logger.h"
#include "foundation/network_utils.h"
#include "foundation/utils_command.h"
#include "foundation/utils_time.h"

namespace {

constexpr const char *kTag = "main";
// The temporary file of this writer is "<fileName>.<kWriterName>.tmp".
constexpr const char *kWriterName = "main";

}  // namespace

ProcessStatusWriter::ProcessStatusWriter(const std::string &id,
                                         const ConfigurationObjects::BridgingServerStatusReportConfiguration &settings,
                                         uint64_t processStartUtcMs, IMonotonicClock *clock)
    : id_(id), settings_(settings), processStartUtcMs_(processStartUtcMs), clock_(clock) {}

void ProcessStatusWriter::setBridgeServer(BridgeServer *server, bool bridgeCoreRunning) {
    std::lock_guard<std::mutex> lock(mutex_);
    server_ = server;
    bridgeCoreRunning_ = bridgeCoreRunning;
}

int64_t ProcessStatusWriter::nowMs() { return clock_ != nullptr ? clock_->nowMs() : Utils::steadyNowMs(); }

void ProcessStatusWriter::writeStatusReport(bool force) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!settings_.enabled || settings_.fileName.empty()) {
        return;
    }
    const int64_t now = nowMs();
    if (!force && now < statusReportNextDueMs_) {
        return;
    }
    statusReportNextDueMs_ = now + static_cast<int64_t>(std::max(1, settings_.intervalSecs)) * 1000;

    nlohmann::json report = nlohmann::json::object();
    StatusReportFile::addProcessFields(report, id_, processStartUtcMs_);
    report["bridgeCoreRunning"] = bridgeCoreRunning_;
    if (server_ != nullptr && bridgeCoreRunning_) {
        nlohmann::json serverReport;
        if (server_->getReport(serverReport) && serverReport.is_object()) {
            for (auto it = serverReport.begin(); it != serverReport.end(); ++it) {
                report[it.key()] = std::move(it.value());
            }
        }
    }
    // The process's own identity wins over the server's copy.
    report["deviceId"] = "";
    report["hostName"] = Utils::getHostName();

    const std::string text = ConfigurationObjects::dumpJsonText(report, -1);
    ILogger *log = processLog();
    if (!StatusReportFile::write(settings_.fileName, kWriterName, text)) {
        if (log != nullptr && log->isLoggable(kLogError)) {
            log->error(kTag, "failed to write status report to '%s'", settings_.fileName.c_str());
        }
        return;
    }
    if (settings_.runCmd.empty()) {
        return;
    }
    const std::string command = StatusReportFile::command(settings_.runCmd, settings_.fileName);
    if (log != nullptr && log->isLoggable(kLogDebug)) {
        log->debug(kTag, "launching '%s'", command.c_str());
    }
    Utils::runCommand(log, kTag, command.c_str(), StatusReportFile::kCommandTimeoutMs);
}
