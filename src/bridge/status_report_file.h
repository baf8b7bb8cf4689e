#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

// What the two status report writers (the bridge server's and the process's)
// share: the file write, the report command, and the process fields.
// Stateless; any thread.
namespace StatusReportFile {

// The time-out of a report command.
constexpr unsigned kCommandTimeoutMs = 15000;

// Writes text whole to fileName through a temporary file of this writer
// beside it ("<fileName>.<writerName>.tmp"), renamed over it: readers never
// see a partial file, and two writers never mix their bytes. False when any
// step fails.
bool write(const std::string &fileName, const char *writerName, const std::string &text);

// The report command: runCmd with its environment references expanded, then
// every "${fn}" replaced by the file name as one POSIX shell word. The name
// goes in last so that nothing inside it is expanded or split.
std::string command(const std::string &runCmd, const std::string &fileName);

// Sets "id", "version", "ts" (seconds since 1970), "uptime" (seconds since
// processStartUtcMs), "deviceId" and "hostName".
void addProcessFields(nlohmann::json &report, const std::string &id, uint64_t processStartUtcMs);

}  // namespace StatusReportFile
