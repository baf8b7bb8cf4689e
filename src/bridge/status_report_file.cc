#include "bridge/status_report_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <random>

#include <nlohmann/json.hpp>

#include "bridge/command_line.h"
#include "foundation/i_logger.h"
#include "foundation/network_utils.h"
#include "foundation/utils_command.h"
#include "foundation/utils_env.h"
#include "foundation/utils_text.h"
#include "foundation/utils_time.h"

namespace {

// Fresh temporary names tried before a write gives up; a clash means
// somebody planted files with guessed names.
constexpr int kTemporaryNameAttempts = 8;

std::string randomSuffix() {
    std::random_device source;
    const uint64_t value = (static_cast<uint64_t>(source()) << 32) ^ source();
    char text[17];
    std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(value));
    return text;
}

bool writeAll(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Forwards the lines of a command runner to the process logger with the
// expanded command line put back into its written form.
class WrittenCommandLogger : public ILogger {
public:
    WrittenCommandLogger(ILogger *target, const StatusReportFile::Command &command)
        : target_(target), command_(command) {}

    bool isLoggable(int32_t level) override { return target_ != nullptr && target_->isLoggable(level); }

#define WRITTEN_COMMAND_LOGGER_LEVEL(method)                                    \
    void method(const char *tag, const char *format, ...) override {            \
        if (target_ == nullptr) return;                                         \
        va_list args;                                                           \
        va_start(args, format);                                                 \
        const std::string line = mask(format, args);                            \
        va_end(args);                                                           \
        target_->method(tag, "%s", line.c_str());                               \
    }
    WRITTEN_COMMAND_LOGGER_LEVEL(debug)
    WRITTEN_COMMAND_LOGGER_LEVEL(info)
    WRITTEN_COMMAND_LOGGER_LEVEL(warning)
    WRITTEN_COMMAND_LOGGER_LEVEL(error)
    WRITTEN_COMMAND_LOGGER_LEVEL(fatal)
#undef WRITTEN_COMMAND_LOGGER_LEVEL

private:
    std::string mask(const char *format, va_list args) {
        va_list copy;
        va_copy(copy, args);
        const int length = std::vsnprintf(nullptr, 0, format, copy);
        va_end(copy);
        if (length <= 0) {
            return std::string();
        }
        std::string line(static_cast<size_t>(length) + 1, '\0');
        std::vsnprintf(&line[0], line.size(), format, args);
        line.resize(static_cast<size_t>(length));
        if (command_.expanded.empty() || command_.expanded == command_.written) {
            return line;
        }
        return Utils::replaceAll(std::move(line), command_.expanded, command_.written);
    }

    ILogger *const target_;
    const StatusReportFile::Command &command_;
};

}  // namespace

namespace StatusReportFile {

bool write(const std::string &fileName, const char *writerName, const std::string &text) {
    if (fileName.empty()) {
        return false;
    }
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < kTemporaryNameAttempts && fd < 0; ++attempt) {
        temporary = fileName + "." + writerName + "." + randomSuffix() + ".tmp";
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) {
            return false;
        }
    }
    if (fd < 0) {
        return false;
    }
    const bool written = writeAll(fd, text);
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || std::rename(temporary.c_str(), fileName.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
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
    WrittenCommandLogger masked(log, command);
    Utils::runCommand(&masked, tag, command.expanded.c_str(), kCommandTimeoutMs);
}

Command command(const std::string &runCmd, const std::string &fileName) {
    const std::string quoted = Utils::shellQuote(fileName);
    const std::string expanded = Utils::expandEnvironmentReferences(runCmd.c_str());
    return Command{Utils::replaceAll(runCmd, "${fn}", quoted), Utils::replaceAll(expanded, "${fn}", quoted)};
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
