#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "bridge/bridge_server.h"
#include "config/bridging_server_status_report_configuration.h"
#include "foundation/i_monotonic_clock.h"

// The process status writer, run by the "main.status" thread once a second
// and forced once at start-up: every statusReport.intervalSecs (at least 1 s)
// it writes the process fields ("id", "version", "ts", "uptime",
// "bridgeCoreRunning", "deviceId", "hostName") merged with the bridge
// server's report when that can be had at once, and runs the report command
// on the calling thread. Log lines carry the tag "main".
//
// Threads: writeStatusReport may be called from any thread; calls are
// serialised by the writer's mutex, held for the whole call, command
// included (up to 15 s).
class ProcessStatusWriter {
public:
    // clock null: the steady clock.
    ProcessStatusWriter(const std::string &id, const ConfigurationObjects::BridgingServerStatusReportConfiguration &settings,
                        uint64_t processStartUtcMs, IMonotonicClock *clock = nullptr);

    // The server whose report joins the process fields, and whether it
    // started (written as "bridgeCoreRunning"). server null: process fields
    // only. Set before the first write; the server must outlive the writes.
    void setBridgeServer(BridgeServer *server, bool bridgeCoreRunning);

    // Writes when forced or due; nothing unless enabled with a file name.
    void writeStatusReport(bool force);

private:
    int64_t nowMs();
    // The report's text; with detail the server's detail arrays are spliced
    // in as text (false: that failed, compose again without).
    bool composeReport(BridgeServer::ReportDetail *detail, std::string &text);

    std::mutex mutex_;
    const std::string id_;
    const ConfigurationObjects::BridgingServerStatusReportConfiguration settings_;
    const uint64_t processStartUtcMs_;
    IMonotonicClock *const clock_;
    BridgeServer *server_ = nullptr;
    bool bridgeCoreRunning_ = false;
    int64_t statusReportNextDueMs_ = 0;
    // Reused from one write to the next; under mutex_.
    BridgeServer::ReportDetail detail_;
};
