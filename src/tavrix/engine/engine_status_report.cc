// The engine's periodic JSON status report: built on engineMainQ at the end of
// a housekeeping pass, written (and its command run) on slowIo.
#include <cmath>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/task_executor.h"
#include "foundation/product_version.h"
#include "foundation/utils_command.h"
#include "foundation/utils_env.h"
#include "foundation/utils_files.h"
#include "foundation/utils_text.h"
#include "foundation/utils_time.h"
#include "media/pool_stats.h"
#include "net/udp_socket_connection.h"
#include "tavrix/engine/engine.h"
#include "tavrix/engine/engine_log.h"
#include "tavrix/group/engine_process_values.h"

namespace {

constexpr uint64_t kRunCommandTimeoutMs = 15000;

// A percentage of allocations rounded up to three decimals. Computed from the
// counts in double precision, with a tolerance far below a thousandth, so that
// an exact 7.0 does not become 7.001 through rounding noise.
double percentageRoundedUp(uint64_t count, uint64_t allocations) {
    if (allocations == 0) return 0.0;
    const double percentage = static_cast<double>(count) * 100.0 / static_cast<double>(allocations);
    return std::ceil(percentage * 1000.0 - 1e-6) / 1000.0;
}

nlohmann::json poolReport(const IPoolBase &pool) {
    PoolStats s;
    pool.getStats(s);
    return {
        {"maxPooledBytes", s.maxPooledBytes},
        {"maxActiveObjects", s.maxActiveObjects},
        {"allocations", s.allocations},
        {"releases", s.releases},
        {"cacheHits", s.cacheHits},
        {"cacheMisses", s.cacheMisses},
        {"allocationDenials", s.allocationDenials},
        {"pooledObjects", s.pooledObjects},
        {"pooledBytes", s.pooledBytes},
        {"activeObjects", s.activeObjects},
        {"hitPercentage", percentageRoundedUp(s.cacheHits, s.allocations)},
        {"missPercentage", percentageRoundedUp(s.cacheMisses, s.allocations)},
        {"denialPercentage", percentageRoundedUp(s.allocationDenials, s.allocations)},
    };
}

nlohmann::json taskQueueReport(TaskExecutor &queue) {
    const TaskExecutor::Statistics s = queue.getStatistics();
    return {
        {"lowPriorityQueueDepth", s.lowPriorityQueueDepth},
        {"lowPriorityQueueMaxDepth", s.lowPriorityQueueMaxDepth},
        {"lowPriorityQueueFailures", s.lowPriorityQueueFailures},
        {"normalPriorityQueueDepth", s.normalPriorityQueueDepth},
        {"normalPriorityQueueMaxDepth", s.normalPriorityQueueMaxDepth},
        {"normalPriorityQueueFailures", s.normalPriorityQueueFailures},
        {"wakeUps", s.wakeUps},
        {"spuriousWakeups", s.spuriousWakeups},
        {"minExecNanos", s.minExecNanos},
        {"maxExecNanos", s.maxExecNanos},
        {"avgExecNanos", s.avgExecNanos},
    };
}

} // namespace

void Engine::buildStatusReport() {
    const auto &configuration = policy_.statusReport;
    if (!configuration.enabled) return;
    const uint64_t now = static_cast<uint64_t>(Utils::steadyNowMs());
    if (now < nextStatusReportMs_) return;
    const uint64_t intervalSecs = configuration.intervalSecs > 0 ? static_cast<uint64_t>(configuration.intervalSecs) : 0;
    nextStatusReportMs_ = now + intervalSecs * 1000;

    const EngineProcessValues &values = engineProcessValues();
    const uint64_t utcNowMs = static_cast<uint64_t>(Utils::utcNowMs());
    const uint64_t startedMs = values.engineStartUtcMs.load();
    const uint64_t ts = utcNowMs / 1000;

    nlohmann::json report;
    report["nodeId"] = identity_.nodeId;
    report["version"] = productVersion();
    report["ts"] = ts;
    report["tsNext"] = ts + intervalSecs;
    report["uptime"] = utcNowMs > startedMs ? (utcNowMs - startedMs) / 1000 : 0;
    report["systemCpuLoad"] = processMonitor_.getLastLoad();
    if (configuration.includeTaskQueueDetail) {
        nlohmann::json main = taskQueueReport(*engineMainQ_);
        // Core-timer ticks run on this queue; a tick it could not run on time
        // costs every stream a frame slot unless it is made up.
        main["coreTimerTicksLate"] = coreTimerTicksLate();
        main["coreTimerTicksDropped"] = coreTimerTicksDropped();
        report["taskQueues"] = {{"main", std::move(main)}};
        // What a core behind its load, or a trim of a queue, dropped of the
        // received audio, stage by stage.
        const EngineProcessValues::Shedding &shed = values.shedding;
        report["shedding"] = {
            {"socketStaleDatagrams", UdpSocketConnection::processStaleDatagramCount()},
            {"staleDatagrams", shed.staleDatagrams.load()},
            {"backlogDatagrams", shed.backlogDatagrams.load()},
            {"latePackets", shed.latePackets.load()},
            {"jitterResetSamples", shed.jitterResetSamples.load()},
            {"jitterDepthTrimSamples", shed.jitterDepthTrimSamples.load()},
            {"jitterOverflowTrimSamples", shed.jitterOverflowTrimSamples.load()},
            {"ringBoundSamples", shed.ringBoundSamples.load()},
            {"ringLowPointSamples", shed.ringLowPointSamples.load()},
            {"ringStaleSamples", shed.ringStaleSamples.load()},
            {"ringEndSamples", shed.ringEndSamples.load()},
        };
    }
    if (configuration.includeMemoryDetail) {
        nlohmann::json memory;
        memory["rtpProcessors"] = {
            {"maxActiveObjects", values.maxActiveRtpProcessors.load()},
            {"activeObjects", values.activeRtpProcessors.load()},
            {"allocationsAllowed", values.rtpProcessorAllocationsAllowed.load()},
            {"allocationsDenied", values.rtpProcessorAllocationsDenied.load()},
        };
        memory["rtpPacketPool"] = poolReport(rtpPacketPool_);
        memory["inboundPacketBufferPool"] = poolReport(inboundPacketBufferPool_);
        memory["blobPacketPool"] = poolReport(blobPacketPool_);
        memory["inputAudioBufferPool"] = poolReport(inputAudioBufferPool_);
        report["memory"] = std::move(memory);
    }
    std::string text = report.dump();
    slowIo_->submit("produceStatusReportIfNeeded",
                    [this, text = std::move(text)] { produceStatusReportIfNeeded(text); });
}

void Engine::produceStatusReportIfNeeded(const std::string &reportText) {
    // The status report settings are fixed once the policy is applied.
    const std::string &fileName = policy_.statusReport.fileName;
    // Readers of the report never see a half-written file.
    if (!Utils::writeFileReplacing(fileName, reportText, fileName)) {
        EngineLog::error("failed to write status report to '%s'", fileName.c_str());
        return;
    }
    const std::string &runCmd = policy_.statusReport.runCmd;
    if (runCmd.empty()) return;
    // The operator's command runs as written; only the file name is quoted,
    // and it goes in after the environment references are expanded so that
    // nothing inside it is expanded. Log lines show the command before the
    // expansion: a secret taken from the environment never reaches the log.
    const std::string quoted = Utils::shellQuote(fileName);
    const std::string written = Utils::replaceAll(runCmd, "${fn}", quoted);
    const std::string command =
        Utils::replaceAll(Utils::expandEnvironmentReferences(runCmd.c_str()), "${fn}", quoted);
    EngineLog::debug("launching '%s'", written.c_str());
    Utils::runCommand(nullptr, EngineLog::kTag, command.c_str(), kRunCommandTimeoutMs, nullptr, written.c_str());
}
