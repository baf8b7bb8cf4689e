#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// Levels: 0 fatal, 1 error, 2 warning, 3 info, 4 debug. A line is written
// when its level is at most the logger's level.
enum LogLevel : int32_t {
    kLogFatal = 0,
    kLogError = 1,
    kLogWarning = 2,
    kLogInfo = 3,
    kLogDebug = 4,
};

// The process-wide logging interface. Callers test isLoggable before
// formatting; the writing operations test it again themselves.
// Every operation may be called from any thread.
class ILogger {
public:
    ILogger() = default;
    ILogger(const ILogger &) = delete;
    ILogger &operator=(const ILogger &) = delete;
    virtual ~ILogger();

    virtual bool isLoggable(int32_t level);
    virtual void setLevel(int32_t level);
    virtual int32_t getLevel();
    // Plain store; callers applying configuration test isSyslogForcedOff first.
    virtual void setUseSyslog(bool use);
    virtual bool getUseSyslog();
    virtual void forceSyslogOff();
    virtual bool isSyslogForcedOff();
    virtual void enable();
    virtual void disable();
    virtual bool isEnabled();
    // -1 sends output back to the console.
    virtual void setOutputFd(int32_t fd);
    virtual int32_t getOutputFd();

    virtual void debug(const char *tag, const char *format, ...) __attribute__((format(printf, 3, 4))) = 0;
    virtual void info(const char *tag, const char *format, ...) __attribute__((format(printf, 3, 4))) = 0;
    virtual void warning(const char *tag, const char *format, ...) __attribute__((format(printf, 3, 4))) = 0;
    virtual void error(const char *tag, const char *format, ...) __attribute__((format(printf, 3, 4))) = 0;
    virtual void fatal(const char *tag, const char *format, ...) __attribute__((format(printf, 3, 4))) = 0;
    virtual void flush();

protected:
    std::atomic<int32_t> level_{kLogDebug};
    std::atomic<bool> useSyslog_{false};
    std::atomic<bool> syslogForcedOff_{false};
    std::atomic<bool> enabled_{true};
    std::atomic<int32_t> outputFd_{-1};

    // Texts whose presence in a line's tag or format string drops the line.
    // suppressionActive_ lets the common (empty) case skip the lock.
    std::atomic<bool> suppressionActive_{false};
    std::mutex suppressionMutex_;
    std::vector<std::string> suppressedMessages_;
};

// The one logger of the process. Components inside the engine use it without
// testing; code that can run before set-up or after tear-down tests for null.
extern std::atomic<ILogger *> processLogger;

// The process logger, or null before set-up and after tear-down.
inline ILogger *processLog() { return processLogger.load(std::memory_order_acquire); }
