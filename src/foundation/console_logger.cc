#include "foundation/console_logger.h"

#include <errno.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "foundation/utils_env.h"
#include "foundation/utils_text.h"
#include "foundation/utils_time.h"
#include "platform/platform.h"

namespace {

struct LevelStyle {
    const char *letter;
    const char *taskName;
    const char *colorText;
    const char *emojiText;
};

// Indexed by level number.
constexpr LevelStyle kLevelStyles[] = {
    {"F", "f", "\033[37;1;41m", " \xF0\x9F\x92\x94 "},       // broken heart
    {"E", "e", "\033[31;1m", " \xE2\x9D\xA4\xEF\xB8\x8F "},  // heavy black heart, emoji form
    {"W", "w", "\033[33;1m", " \xF0\x9F\x92\x9B "},          // yellow heart
    {"I", "i", "\033[32;1m", " \xF0\x9F\x92\x9A "},          // green heart
    {"D", "d", "\033[37m", " \xF0\x9F\x92\x99 "},            // blue heart
};

const char *const kColorReset = "\033[0m";
const char *const kSubmitFailure = "Logger failed to submit the i/o task";
constexpr size_t kRefusalReportSize = 128;
constexpr char kFrameStart = 0x02;
constexpr char kFrameEnd = 0x03;
constexpr size_t kEnvBufferSize = 1024;
constexpr size_t kThreadNameBufferSize = 1024;

// The logger whose override runs on this thread: a line the override logs
// through that same logger would deadlock on the line mutex, so it is dropped.
thread_local const ConsoleLogger *tlsOverrideOwner = nullptr;

// The logger's switches accept only "Y" or "y".
bool startsWithYes(const char *text) { return text[0] == 'Y' || text[0] == 'y'; }

// Applies a TAVRIX_LOG_LEVEL value: set and not empty, 0..4 becomes the level.
void applyLevelVariable(ILogger &logger) {
    char value[kEnvBufferSize];
    if (Utils::getEnvToBuffer("TAVRIX_LOG_LEVEL", value, sizeof(value)) && value[0] != '\0') {
        int32_t level = Utils::intFromString(value, 0);
        if (level >= kLogFatal && level <= kLogDebug) {
            logger.setLevel(level);
        }
    }
}

// Restores the flag when the override returns or throws.
class OverrideScope {
public:
    explicit OverrideScope(const ConsoleLogger *owner) : previous_(tlsOverrideOwner) { tlsOverrideOwner = owner; }
    ~OverrideScope() { tlsOverrideOwner = previous_; }
    OverrideScope(const OverrideScope &) = delete;
    OverrideScope &operator=(const OverrideScope &) = delete;

private:
    const ConsoleLogger *previous_;
};

}  // namespace

ConsoleLogger::ConsoleLogger(const char *eventSourceName)
    : eventSourceName_(eventSourceName != nullptr ? eventSourceName : ""),
      lineBuffer_(new char[kLineBufferSize]) {
    lineBuffer_[0] = '\0';
    level_.store(kLogInfo);

    // Escape codes are for a terminal; in a file or a pipe they are noise.
    useColors_ = isatty(STDOUT_FILENO) == 1;
    char value[kEnvBufferSize];
    if (Utils::getEnvToBuffer("TAVRIX_LOG_USE_COLORS", value, sizeof(value)) && value[0] != '\0') {
        useColors_ = startsWithYes(value);
    }
    if (Utils::getEnvToBuffer("TAVRIX_LOG_USE_EMOJI", value, sizeof(value)) && value[0] != '\0') {
        useEmoji_ = startsWithYes(value);
    }
    applyLevelVariable(*this);

    platformSyslogOpen(eventSourceName_.c_str());
    eventSourceRegistered_ = true;
}

ConsoleLogger::~ConsoleLogger() {
    {
        std::lock_guard<std::mutex> lock(loggerMutex_);
        closing_ = true;
    }
    ioExecutor_.setAcceptingTasks(false);
    // Let queued lines reach their output before the worker is stopped.
    while (ioExecutor_.isRunning() && !ioExecutor_.isIdle()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ioExecutor_.stop();
    // A report still waiting for its second would be lost with the executor.
    writeRefusalReport();
}

void ConsoleLogger::disable() {
    ILogger::disable();
    ioExecutor_.stop();
}

void ConsoleLogger::setOutputFd(int32_t fd) {
    descriptorKind_.store(-1);
    ILogger::setOutputFd(fd);
}

void ConsoleLogger::flush() {
    if (tlsOverrideOwner == this) {
        return;  // this thread holds the line mutex already
    }
    std::lock_guard<std::mutex> lock(loggerMutex_);
}

void ConsoleLogger::waitForOutput() {
    if (TaskExecutor::currentExecutor() == &ioExecutor_ || !ioExecutor_.isRunning()) {
        return;
    }
    // The executor runs tasks in order, so every earlier line is written first.
    ioExecutor_.submitAndWait("waitForOutput", [] {});
}

void ConsoleLogger::debug(const char *tag, const char *format, ...) {
    va_list args;
    va_start(args, format);
    logLine(kLogDebug, tag, format, args);
    va_end(args);
}

void ConsoleLogger::info(const char *tag, const char *format, ...) {
    va_list args;
    va_start(args, format);
    logLine(kLogInfo, tag, format, args);
    va_end(args);
}

void ConsoleLogger::warning(const char *tag, const char *format, ...) {
    va_list args;
    va_start(args, format);
    logLine(kLogWarning, tag, format, args);
    va_end(args);
}

void ConsoleLogger::error(const char *tag, const char *format, ...) {
    va_list args;
    va_start(args, format);
    logLine(kLogError, tag, format, args);
    va_end(args);
}

void ConsoleLogger::fatal(const char *tag, const char *format, ...) {
    va_list args;
    va_start(args, format);
    logLine(kLogFatal, tag, format, args);
    va_end(args);
}

void ConsoleLogger::addSuppressedMessage(const char *text) {
    if (text == nullptr || text[0] == '\0') {
        return;
    }
    std::lock_guard<std::mutex> lock(suppressionMutex_);
    if (std::find(suppressedMessages_.begin(), suppressedMessages_.end(), text) == suppressedMessages_.end()) {
        suppressedMessages_.emplace_back(text);
    }
    suppressionActive_.store(true);
}

bool ConsoleLogger::isSuppressed(const char *tag, const char *format) {
    if (!suppressionActive_.load(std::memory_order_acquire)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(suppressionMutex_);
    for (const std::string &entry : suppressedMessages_) {
        if ((tag != nullptr && strstr(tag, entry.c_str()) != nullptr) ||
            (format != nullptr && strstr(format, entry.c_str()) != nullptr)) {
            return true;
        }
    }
    return false;
}

void ConsoleLogger::setOutputOverride(OutputOverride outputOverride) {
    if (tlsOverrideOwner == this) {
        outputOverride_ = outputOverride;  // called from the override: the lock is held
        return;
    }
    std::lock_guard<std::mutex> lock(loggerMutex_);
    outputOverride_ = outputOverride;
}

void ConsoleLogger::setTagExtension(const char *extension) {
    // Swapped under the line mutex so that no line is being formatted with the old text.
    std::string replacement = extension != nullptr ? extension : "";
    if (tlsOverrideOwner == this) {
        tagExtension_.swap(replacement);
        return;
    }
    std::lock_guard<std::mutex> lock(loggerMutex_);
    tagExtension_.swap(replacement);
}

int32_t ConsoleLogger::formatPrefix(const char *levelLetter, const char *tag) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    time_t seconds = now.tv_sec;
    int milliseconds = static_cast<int>(now.tv_nsec / 1000000);
    struct tm local;
    localtime_r(&seconds, &local);

    char threadName[kThreadNameBufferSize];
    platformCurrentThreadName(threadName, sizeof(threadName));

    int written = snprintf(lineBuffer_.get(), kFormatLimit, "%4d-%02d-%02d %02d:%02d:%02d.%03d [%d/0x%08x-%16s] %s/%s%s: ",
                           local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                           local.tm_sec, milliseconds, Utils::processId(), platformCurrentThreadId(), threadName,
                           levelLetter, tag, tagExtension_.c_str());
    if (written < 0) {
        lineBuffer_[0] = '\0';
        return 0;
    }
    // A prefix that fills the buffer leaves no room for text.
    return static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(written), kFormatLimit - 1));
}

void ConsoleLogger::logLine(int32_t level, const char *tag, const char *format, va_list args) {
    if (tlsOverrideOwner == this) {
        return;
    }
    if (!isLoggable(level) || isSuppressed(tag, format)) {
        return;
    }
    const LevelStyle &style = kLevelStyles[level];
    if (tag == nullptr) {
        tag = "";
    }

    std::lock_guard<std::mutex> lock(loggerMutex_);
    if (closing_) {
        return;
    }
    size_t length = static_cast<size_t>(formatPrefix(style.letter, tag));
    if (format != nullptr && length < kFormatLimit - 1) {
        size_t room = kFormatLimit - length;
        int written = vsnprintf(lineBuffer_.get() + length, room, format, args);
        if (written > 0) {
            length += std::min(static_cast<size_t>(written), room - 1);
        } else {
            lineBuffer_[length] = '\0';
        }
    }

    if (outputOverride_ != nullptr) {
        OverrideScope scope(this);
        outputOverride_(level, tag, lineBuffer_.get());
        return;
    }

    std::string framed = frameLine(lineBuffer_.get(), length);
    // A queue or delayed-task thread that cannot be had is logged by the
    // executor, on this thread, under the line mutex: that line is dropped
    // here instead of waiting for the mutex this thread holds. The lines
    // then go refused and counted, and each later line asks for the thread
    // again.
    OverrideScope quiet(this);
    if (!ioExecutor_.isRunning()) {
        ioExecutor_.setName("logger");
        ioExecutor_.setMaxQueueDepth(kOutputQueueDepth);
        // Writing lines out is bulk work, whatever class the logging thread has.
        ioExecutor_.start(ThreadClass::normal);
        {
            // A report task queued before a stop went with the stop.
            std::lock_guard<std::mutex> refusalLock(refusalMutex_);
            refusalReportPending_ = false;
        }
        requestRefusalReport(false);
    }
    bool queued = ioExecutor_.submit(
        style.taskName, [this, level, text = std::move(framed)] { outputTask(level, text); },
        TaskExecutor::kFlagBounded);
    if (!queued) {
        // Writing here would stall every caller on the output that is
        // already too slow; the count goes out from the "logger" thread.
        requestRefusalReport(true);
    }
}

void ConsoleLogger::requestRefusalReport(bool countOne) {
    uint64_t delayMs = 0;
    {
        std::lock_guard<std::mutex> lock(refusalMutex_);
        if (countOne) {
            ++refusedLines_;
        }
        if (refusedLines_ == 0 || refusalReportPending_) {
            return;
        }
        refusalReportPending_ = true;
        if (refusalReported_) {
            int64_t dueMs = lastRefusalReportMs_ + kRefusalReportIntervalMs;
            int64_t nowMs = Utils::steadyNowMs();
            delayMs = dueMs > nowMs ? static_cast<uint64_t>(dueMs - nowMs) : 0;
        }
    }
    // Unbounded, so the report finds room behind the full queue. Queued, it
    // follows the lines accepted before the refusals.
    auto report = [this] { writeRefusalReport(); };
    bool submitted = delayMs == 0 ? ioExecutor_.submit("refused", report)
                                  : ioExecutor_.submitDelayed("refused", delayMs, report);
    if (!submitted) {
        // Stopped meanwhile: the next start or refusal asks again.
        std::lock_guard<std::mutex> lock(refusalMutex_);
        refusalReportPending_ = false;
    }
}

void ConsoleLogger::writeRefusalReport() {
    uint64_t refused;
    {
        std::lock_guard<std::mutex> lock(refusalMutex_);
        refused = refusedLines_;
        refusedLines_ = 0;
        refusalReportPending_ = false;
        if (refused == 0) {
            return;
        }
        refusalReported_ = true;
        lastRefusalReportMs_ = Utils::steadyNowMs();
    }
    char text[kRefusalReportSize];
    int length = snprintf(text, sizeof(text), "%s (%llu %s dropped)", kSubmitFailure,
                          static_cast<unsigned long long>(refused), refused == 1 ? "line" : "lines");
    const LevelStyle &errorStyle = kLevelStyles[kLogError];
    writeLine(errorStyle.colorText, errorStyle.emojiText,
              frameLine(text, std::min(static_cast<size_t>(std::max(length, 0)), sizeof(text) - 1)));
}

std::string ConsoleLogger::frameLine(const char *line, size_t length) {
    std::string framed;
    framed.reserve(length + 2);
    framed.push_back(kFrameStart);
    framed.append(line, length);
    framed.push_back(kFrameEnd);
    return framed;
}

void ConsoleLogger::outputTask(int32_t level, const std::string &framed) {
    const LevelStyle &style = kLevelStyles[level];
    writeLine(style.colorText, style.emojiText, framed);
    // Tested now, not when the line was formatted. Debug lines never reach the system log.
    if (getUseSyslog() && level != kLogDebug && eventSourceRegistered_) {
        writeToSystemLog(level, framed.substr(1, framed.size() - 2).c_str());
    }
}

void ConsoleLogger::writeToSystemLog(int32_t level, const char *line) { platformSyslogWrite(level, line); }

void ConsoleLogger::writeLine(const char *colorText, const char *emojiText, const std::string &framed) {
    int32_t fd = getOutputFd();
    if (fd != -1) {
        writeToDescriptor(fd, framed);
    } else {
        writeToConsole(colorText, emojiText, framed.data() + 1, framed.size() - 2);
    }
}

void ConsoleLogger::writeToDescriptor(int fd, const std::string &framed) {
    // The reader splits the stream at the frame bytes, so a line must not carry them.
    const char *frame = framed.data();
    size_t length = framed.size();
    const char *inner = frame + 1;
    size_t innerLength = length - 2;
    std::string cleaned;
    if (memchr(inner, kFrameStart, innerLength) != nullptr || memchr(inner, kFrameEnd, innerLength) != nullptr) {
        cleaned = framed;
        for (size_t i = 1; i + 1 < length; ++i) {
            if (cleaned[i] == kFrameStart || cleaned[i] == kFrameEnd) {
                cleaned[i] = '?';
            }
        }
        frame = cleaned.data();
    }

    // One frame, whatever the descriptor accepts per call.
    size_t done = 0;
    while (done < length) {
        ssize_t written = write(fd, frame + done, length - done);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;  // a failed write abandons the frame and the commit
        }
        if (written == 0) {
            return;
        }
        done += static_cast<size_t>(written);
    }
    // Only a file or a device keeps data to commit; for a pipe or a
    // terminal fsync merely fails, at the price of a system call per line.
    int64_t kind = descriptorKind_.load(std::memory_order_relaxed);
    if (kind < 0 || kind / 4 != fd) {
        struct stat info;
        bool durable = fstat(fd, &info) == 0 && (S_ISREG(info.st_mode) || S_ISBLK(info.st_mode));
        kind = static_cast<int64_t>(fd) * 4 + (durable ? 1 : 2);
        descriptorKind_.store(kind, std::memory_order_relaxed);
    }
    if (kind % 4 == 1) {
        fsync(fd);
    }
}

void ConsoleLogger::writeToConsole(const char *colorText, const char *emojiText, const char *line, size_t length) {
    // One lock over the pieces so that a line written meanwhile on another
    // thread (the destructor's last refusal report, or the host's own
    // output) cannot split it.
    flockfile(stdout);
    if (useColors_) {
        fputs_unlocked(colorText, stdout);
        fwrite_unlocked(line, 1, length, stdout);
        fputs_unlocked(kColorReset, stdout);
    } else {
        if (useEmoji_) {
            fputs_unlocked(emojiText, stdout);
        }
        fwrite_unlocked(line, 1, length, stdout);
    }
    fputc_unlocked('\n', stdout);
    fflush_unlocked(stdout);
    funlockfile(stdout);
}

void applyLogEnvironment(ILogger &logger) {
    applyLevelVariable(logger);
    char value[kEnvBufferSize];
    if (!logger.isSyslogForcedOff() && Utils::getEnvToBuffer("TAVRIX_LOG_SYSLOG", value, sizeof(value))) {
        logger.setUseSyslog(startsWithYes(value));
    }
}

namespace {

std::mutex processLoggerSetupMutex;
ConsoleLogger *createdProcessLogger = nullptr;

}  // namespace

ConsoleLogger *initProcessLogger(const char *eventSourceName) {
    std::lock_guard<std::mutex> lock(processLoggerSetupMutex);
    ILogger *existing = processLog();
    if (existing != nullptr) {
        return dynamic_cast<ConsoleLogger *>(existing);
    }
    auto *logger = new ConsoleLogger(eventSourceName);
    createdProcessLogger = logger;
    processLogger.store(logger, std::memory_order_release);
    logger->enable();
    applyLogEnvironment(*logger);
    return logger;
}

void shutdownProcessLogger() {
    std::lock_guard<std::mutex> lock(processLoggerSetupMutex);
    if (createdProcessLogger == nullptr) {
        return;
    }
    ILogger *expected = createdProcessLogger;
    processLogger.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
    createdProcessLogger->flush();
    delete createdProcessLogger;
    createdProcessLogger = nullptr;
}
