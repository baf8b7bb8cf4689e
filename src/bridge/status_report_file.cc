/*
 * Supplies the steps of writing a status report: replacing the file, building and running the
 * command, and filling in the process fields. The functions share no state, so what passes between
 * them is handed over by the caller. A Command made by command goes to runCommand, which executes
 * its expanded text and logs its written one.
 */
#include "bridge/status_report_file.h"

#include <cstdint>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "bridge/command_line.h"
#include "foundation/i_logger.h"
#include "foundation/network_utils.h"
#include "foundation/product_version.h"
#include "foundation/utils_command.h"
#include "foundation/utils_env.h"
#include "foundation/utils_files.h"
#include "foundation/utils_text.h"
#include "foundation/utils_time.h"

namespace StatusReportFile {

bool write(const std::string &fileName, const char *writerName, const std::string &text) {
    // An empty name fails before the file system is touched. For "report.json" and writer "main"
    // the temporary name starts with "report.json.main".
    return !fileName.empty() && Utils::writeFileReplacing(fileName, text, fileName + "." + writerName);
}

bool writeOrLog(const std::string &fileName, const char *writerName, const std::string &text, const char *tag) {
    if (write(fileName, writerName, text)) {
        return true;
    }
    ILogger *log = processLog();
    if (log != nullptr && log->isLoggable(kLogError)) {
        log->error(tag, "failed to write status report to '%s'", fileName.c_str());
    }
    return false;
}

void runCommand(const Command &command, const char *tag) {
    ILogger *log = processLog();
    if (log != nullptr && log->isLoggable(kLogDebug)) {
        log->debug(tag, "launching '%s'", command.written.c_str());
    }
    Utils::runCommand(log, tag, command.expanded.c_str(), kCommandTimeoutMs, nullptr, command.written.c_str());
}

Command command(const std::string &runCmd, const std::string &fileName) {
    const std::string quoted = Utils::shellQuote(fileName);
    const std::string expanded = Utils::expandEnvironmentReferences(runCmd.c_str());
    // With DIR set to "/srv", "cp ${fn} $@{DIR}" is logged with "$@{DIR}" still in it but runs
    // with "/srv".
    return Command{Utils::replaceAll(runCmd, "${fn}", quoted), Utils::replaceAll(expanded, "${fn}", quoted)};
}

void addProcessFields(nlohmann::json &report, const std::string &id, uint64_t processStartUtcMs) {
    const uint64_t nowMs = static_cast<uint64_t>(Utils::utcNowMs());
    report["id"] = id;
    report["version"] = productVersion();
    report["ts"] = nowMs / 1000;
    // The subtraction is unsigned and would wrap if the clock were set back before the start time,
    // hence the 0. A start at 10000 ms and a present time of 12900 ms give 2.
    report["uptime"] = nowMs > processStartUtcMs ? (nowMs - processStartUtcMs) / 1000 : 0;
    // This build has no device identity of its own.
    report["deviceId"] = "";
    report["hostName"] = Utils::getHostName();
}

}  // namespace StatusReportFile
