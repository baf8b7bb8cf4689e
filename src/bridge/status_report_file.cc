#include "bridge/status_report_file.h"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "bridge/command_line.h"
#include "foundation/network_utils.h"
#include "foundation/utils_command.h"
#include "foundation/utils_env.h"
#include "foundation/utils_files.h"
#include "foundation/utils_text.h"
#include "foundation/utils_time.h"

namespace StatusReportFile {

bool write(const std::string &fileName, const char *writerName, const std::string &text) {
    return Utils::writeFileReplacing(fileName, text, fileName + "." + writerName + ".tmp");
}

std::string command(const std::string &runCmd, const std::string &fileName) {
    const std::string expanded = Utils::expandEnvironmentReferences(runCmd.c_str());
    return Utils::replaceAll(expanded, "${fn}", Utils::shellQuote(fileName));
}

void addProcessFields(nlohmann::json &report, const std::string &id, uint64_t processStartUtcMs) {
    const uint64_t nowMs = static_cast<uint64_t>(Utils::utcNowMs());
    report["id"] = id;
    report["version"] = CommandLine::kVersion;
    report["ts"] = nowMs / 1000;
    report["uptime"] = nowMs > processStartUtcMs ? (nowMs - processStartUtcMs) / 1000 : 0;
    // This build has no device identity of its own.
    report["deviceId"] = "";
    report["hostName"] = Utils::getHostName();
}

}  // namespace StatusReportFile
