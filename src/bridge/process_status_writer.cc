/*
 * Composes the process's status report and writes it to a file when forced or due, then runs the
 * configured command. One mutex covers the whole path, from the due check to the end of the
 * command, and guards the server pointer, the due time and the reused detail buffer. If the
 * server's detail cannot be spliced into the text, the report is composed again without it.
 */
#include "bridge/process_status_writer.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "bridge/bridge_server.h"
#include "bridge/status_report_file.h"
#include "config/configuration_object_base.h"
#include "foundation/network_utils.h"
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

// Takes the writer's mutex, so the call waits for a write in progress, its command included. Once
// it returns, no write uses the previous server.
void ProcessStatusWriter::setBridgeServer(BridgeServer *server, bool bridgeCoreRunning) {
    std::lock_guard<std::mutex> lock(mutex_);
    server_ = server;
    bridgeCoreRunning_ = bridgeCoreRunning;
}

int64_t ProcessStatusWriter::nowMs() { return clock_ != nullptr ? clock_->nowMs() : Utils::steadyNowMs(); }

bool ProcessStatusWriter::composeReport(BridgeServer::ReportDetail *detail, std::string &text) {
    nlohmann::json report = nlohmann::json::object();
    StatusReportFile::addProcessFields(report, id_, processStartUtcMs_);
    report["bridgeCoreRunning"] = bridgeCoreRunning_;
    bool spliced = false;
    if (server_ != nullptr && bridgeCoreRunning_) {
        nlohmann::json serverReport;
        if (server_->getReport(serverReport, detail) && serverReport.is_object()) {
            for (auto it = serverReport.begin(); it != serverReport.end(); ++it) {
                // A server key replaces a process field of the same name. Values can be moved out
                // because serverReport is dropped afterwards.
                report[it.key()] = std::move(it.value());
            }
            spliced = detail != nullptr;
        }
    }
    // The process's own identity wins over the server's copy.
    report["deviceId"] = "";
    report["hostName"] = Utils::getHostName();

    text = ConfigurationObjects::dumpJsonText(report, -1);
    // A report the dump refused is written as "{}" either way.
    return !spliced || text == "{}" || BridgeServer::spliceDetail(text, *detail);
}

void ProcessStatusWriter::writeStatusReport(bool force) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!settings_.enabled || settings_.fileName.empty()) {
        return;
    }
    const int64_t now = nowMs();
    if (!force && now < statusReportNextDueMs_) {
        return;
    }
    // The due time moves on before the write, so a failed write waits for the next interval too.
    // An interval of 0 counts as 1: a write at 5000 ms makes 6000 ms the next due time.
    statusReportNextDueMs_ = now + static_cast<int64_t>(std::max(1, settings_.intervalSecs)) * 1000;

    std::string text;
    // With null there is nothing to splice, so the second attempt returns true.
    if (!composeReport(&detail_, text)) composeReport(nullptr, text);
    if (!StatusReportFile::writeOrLog(settings_.fileName, kWriterName, text, kTag) || settings_.runCmd.empty()) {
        return;
    }
    StatusReportFile::runCommand(StatusReportFile::command(settings_.runCmd, settings_.fileName), kTag);
}
