#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/i_logger.h"
#include "foundation/task_executor.h"

// The process logger. Lines are formatted on the caller's thread into one
// shared buffer under the line mutex, then either handed synchronously to a
// host override or queued on the "logger" executor, whose thread writes them
// to the console or an output descriptor and, with syslog on, to the system log.
//
// A line the full queue refuses is only counted on the caller's thread: a
// flood must not turn into one synchronous console write per line. The
// "logger" thread writes the count as one line at most once a second, and the
// destructor writes what is still counted.
//
// Reads TAVRIX_LOG_USE_COLORS, TAVRIX_LOG_USE_EMOJI and TAVRIX_LOG_LEVEL when
// constructed. Colours are on when standard output is a terminal, unless
// TAVRIX_LOG_USE_COLORS is set and not empty. Every operation may be called
// from any thread.
class ConsoleLogger : public ILogger {
public:
    // Receives every finished line (prefix included) instead of any output,
    // on the logging thread, under the line mutex. Lines it logs itself
    // through this logger are dropped. The tag is never null.
    using OutputOverride = void (*)(int32_t level, const char *tag, const char *line);

    static constexpr size_t kLineBufferSize = 32769;
    // Formatting limit, terminator included.
    static constexpr size_t kFormatLimit = 32768;
    static constexpr uint64_t kOutputQueueDepth = 8192;
    // Shortest spacing of two lines that report refused lines.
    static constexpr int64_t kRefusalReportIntervalMs = 1000;

    explicit ConsoleLogger(const char *eventSourceName);
    ~ConsoleLogger() override;

    // Also stops the output executor: queued lines are discarded.
    void disable() override;
    void setOutputFd(int32_t fd) override;
    // Returns once any line being formatted elsewhere has been handed over.
    void flush() override;

    void debug(const char *tag, const char *format, ...) override __attribute__((format(printf, 3, 4)));
    void info(const char *tag, const char *format, ...) override __attribute__((format(printf, 3, 4)));
    void warning(const char *tag, const char *format, ...) override __attribute__((format(printf, 3, 4)));
    void error(const char *tag, const char *format, ...) override __attribute__((format(printf, 3, 4)));
    void fatal(const char *tag, const char *format, ...) override __attribute__((format(printf, 3, 4)));

    // Lines whose tag or format string contains the text are dropped, at every
    // level. Null or empty texts are ignored; there is no removal.
    void addSuppressedMessage(const char *text);
    bool isSuppressed(const char *tag, const char *format);

    // Null removes the override.
    void setOutputOverride(OutputOverride outputOverride);
    // Printed right after the tag; null or empty removes it.
    void setTagExtension(const char *extension);

    // Returns once every line queued before the call has been written. Not
    // from the "logger" thread itself, where it returns at once.
    void waitForOutput();

    const std::string &getEventSourceName() const { return eventSourceName_; }
    bool getUseColors() const { return useColors_; }
    bool getUseEmoji() const { return useEmoji_; }

protected:
    // Sends one line to the system log (level 0..3). Runs on the "logger"
    // thread; replaceable so that tests need not write to the real syslog.
    virtual void writeToSystemLog(int32_t level, const char *line);

private:
    void logLine(int32_t level, const char *tag, const char *format, va_list args)
        __attribute__((format(printf, 4, 0)));
    // Caller holds loggerMutex_.
    int32_t formatPrefix(const char *levelLetter, const char *tag);
    // A framed line is 0x02, the line, 0x03: the descriptor output as it
    // goes out, so that the common case costs one write and no copy.
    static std::string frameLine(const char *line, size_t length);
    void writeLine(const char *colorText, const char *emojiText, const std::string &framed);
    void writeToDescriptor(int fd, const std::string &framed);
    void writeToConsole(const char *colorText, const char *emojiText, const char *line, size_t length);
    void outputTask(int32_t level, const std::string &framed);
    // Counts a refused line (when countOne) and makes sure a report of the
    // count is on its way. Caller holds loggerMutex_.
    void requestRefusalReport(bool countOne);
    // Runs on the "logger" thread, or in the destructor once it has stopped.
    void writeRefusalReport();

    OutputOverride outputOverride_ = nullptr;
    std::string eventSourceName_;
    bool useColors_ = true;
    bool useEmoji_ = false;
    std::mutex loggerMutex_;
    std::unique_ptr<char[]> lineBuffer_;
    std::string tagExtension_;
    // Set by the destructor: lines logged meanwhile are dropped.
    bool closing_ = false;
    bool eventSourceRegistered_ = false;
    // The descriptor last examined (times 4) plus 1 when its writes are
    // committed to disk (files and block devices) or 2 when not (pipes,
    // terminals, sockets); -1 before the first examination.
    std::atomic<int64_t> descriptorKind_{-1};
    // Taken after loggerMutex_ when both are held.
    std::mutex refusalMutex_;
    uint64_t refusedLines_ = 0;
    // A report task is queued or waits for its second to come.
    bool refusalReportPending_ = false;
    bool refusalReported_ = false;
    int64_t lastRefusalReportMs_ = 0;  // steady clock
    TaskExecutor ioExecutor_;
};

// Applies TAVRIX_LOG_LEVEL (set and not empty: a whole decimal number, any
// other text counting as 0; 0..4 becomes the level) and TAVRIX_LOG_SYSLOG
// (set: on when its first character is Y or y, else off; not applied while
// syslog is forced off). The engine's set-up and the daemon call it.
void applyLogEnvironment(ILogger &logger);

// Creates the process logger (event source "com.zuvantek.tavrix"), publishes
// it in processLogger, enables it and applies the environment. When a logger
// is published already it is returned unchanged. Start-up only.
ConsoleLogger *initProcessLogger(const char *eventSourceName = "com.zuvantek.tavrix");
// Clears processLogger, flushes and destroys the logger. Call only when no
// other thread can still be logging.
void shutdownProcessLogger();
