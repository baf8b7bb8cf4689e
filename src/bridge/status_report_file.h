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
// beside it, renamed over it: readers never see a partial file, and two
// writers never mix their bytes. The temporary name
// ("<fileName>.<writerName>.<random>.tmp") is new for every write and created
// exclusively, never through a link, so that nobody who can write to the
// report folder can point the write elsewhere. False when any step fails.
bool write(const std::string &fileName, const char *writerName, const std::string &text);
// write, logging "failed to write status report to '%s'" under tag when it fails.
bool writeOrLog(const std::string &fileName, const char *writerName, const std::string &text, const char *tag);

// A report command in its two forms.
struct Command {
    // As configured, only with "${fn}" filled in: what log lines show, so
    // that a secret taken from the environment never reaches the log.
    std::string written;
    // What runs: environment references expanded as well.
    std::string expanded;
};

// The report command: runCmd with its environment references expanded, then
// every "${fn}" replaced by the file name as one POSIX shell word. The name
// goes in last so that nothing inside it is expanded or split.
Command command(const std::string &runCmd, const std::string &fileName);
// Logs "launching '%s'" (debug) and runs the command on the calling thread,
// ignoring its output; failures and time-outs are logged by the runner. Every
// line shows the command as written.
void runCommand(const Command &command, const char *tag);

// Sets "id", "version", "ts" (seconds since 1970), "uptime" (seconds since
// processStartUtcMs), "deviceId" and "hostName".
void addProcessFields(nlohmann::json &report, const std::string &id, uint64_t processStartUtcMs);

}  // namespace StatusReportFile
