/*
 * Runs a shell command until it ends or a deadline passes, collecting its output in memory, and
 * quotes text for use in such a command line. One loop alternates between polling the shell for
 * its exit and reading its output in short slices, so that a silent command and a chatty one both
 * meet the limit. When the shell has ended and nothing more is waiting, the output is returned;
 * when the deadline comes first, the process group is killed and the output is dropped.
 */
#include "foundation/utils_command.h"

#include <errno.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "foundation/i_logger.h"
#include "foundation/stopwatch.h"
#include "platform/shell_process.h"

namespace Utils {

namespace {

constexpr int32_t kPollSliceMs = 100;
constexpr size_t kChunkBytes = 8191;

// Shared by a failed spawn and by the shell's codes 126 and 127, so that both give the same log
// line.
void logStartFailure(ILogger *logger, const char *tag, const char *commandLine, int err) {
    if (logger != nullptr && logger->isLoggable(kLogError)) {
        logger->error(tag, "CreateProcessA() failed with error %lu for '%s'", static_cast<unsigned long>(err),
                      commandLine);
    }
}

}  // namespace

std::string runCommand(ILogger *logger, const char *tag, const char *commandLine, uint64_t timeoutMs,
                       int32_t *exitStatus, const char *shownCommandLine) {
    if (logger == nullptr) {
        logger = processLog();
    }
    if (tag == nullptr) {
        tag = "Utils";
    }
    if (commandLine == nullptr) {
        commandLine = "";
    }
    const char *shown = shownCommandLine != nullptr ? shownCommandLine : commandLine;
    // Set up front, so that the early returns and the timeout all leave -1 behind.
    if (exitStatus != nullptr) {
        *exitStatus = -1;
    }

    std::string output;
    Stopwatch stopwatch;
    ShellProcess process;
    ShellProcess::StartResult started = process.start(commandLine);
    if (started == ShellProcess::kPipeFailed) {
        return output;
    }
    if (started == ShellProcess::kSpawnFailed) {
        logStartFailure(logger, tag, shown, process.error());
        return output;
    }

    char chunk[kChunkBytes + 1];
    bool ended = false;
    bool outputOpen = true;
    bool timedOut = false;
    bool capLogged = false;
    int32_t status = -1;
    int32_t idleWaitMs = 1;
    for (;;) {
        if (!ended) {
            ended = process.pollExit(status);
        }
        double elapsedMs = stopwatch.elapsedNs() / 1000000.0;
        // Tested before each read, so that a command writing without pause still meets its limit.
        // A limit of 0 times out on the first pass.
        if (elapsedMs >= static_cast<double>(timeoutMs)) {
            timedOut = true;
            break;
        }
        double remaining = static_cast<double>(timeoutMs) - elapsedMs;
        // The added 1 keeps the last wait from becoming 0 and spinning: 0.4 ms left gives 1, while
        // 250 ms left gives 100.
        int32_t sliceMs = static_cast<int32_t>(std::min<double>(kPollSliceMs, remaining + 1));
        if (outputOpen) {
            // Once the shell has ended, only take what is already waiting:
            // something it left behind may hold the pipe open for ever.
            ssize_t n = process.readOutput(chunk, kChunkBytes, ended ? 0 : sliceMs);
            if (n > 0) {
                size_t len = strnlen(chunk, static_cast<size_t>(n));
                // Cannot underflow, since no append exceeds the room. At the cap the room is 0 and
                // reading goes on, so that the command does not block on a full pipe.
                size_t room = kMaxCommandOutputBytes - output.size();
                if (len > room) {
                    len = room;
                    if (!capLogged && logger != nullptr && logger->isLoggable(kLogWarning)) {
                        logger->warning(tag, "command '%s' output cut at %zu bytes", shown,
                                        kMaxCommandOutputBytes);
                    }
                    capLogged = true;
                }
                output.append(chunk, len);
                continue;
            }
            if (n == 0) {
                outputOpen = false;
                continue;
            }
            if (ended) {
                break;
            }
            continue;
        }
        if (ended) {
            break;
        }
        // The output is closed but the shell still runs (or is just ending):
        // look again soon, then less often.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(idleWaitMs, sliceMs)));
        // The waits run 1, 2, 4 up to 64 and then 100 ms, each also cut to the current slice.
        idleWaitMs = std::min(idleWaitMs * 2, kPollSliceMs);
    }

    if (timedOut) {
        if (logger != nullptr && logger->isLoggable(kLogError)) {
            logger->error(tag, "command '%s' timed out", shown);
        }
        process.killGroupAndReap();
        return std::string();
    }
    if (exitStatus != nullptr) {
        *exitStatus = status;
    }
    // The shell reports a program it cannot find or execute through these codes.
    if (status == 127 || status == 126) {
        // The exit code becomes the matching errno for the log; exitStatus has already received
        // the code itself.
        logStartFailure(logger, tag, shown, status == 127 ? ENOENT : EACCES);
        return std::string();
    }
    return output;
}

std::string shellQuote(const std::string &text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            // Example: it's becomes 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += "'";
    return quoted;
}

}  // namespace Utils
