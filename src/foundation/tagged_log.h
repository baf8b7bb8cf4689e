#pragma once

#include <string>

#include "foundation/i_logger.h"
#include "foundation/repeated_line_throttle.h"
#include "foundation/utils_time.h"

// Writes a line of `level` under `tag` through the process logger, held
// back by `throttle` at nowMs as composeRepeatedLine says; nothing when the
// level is not logged. A writer with a throttle and clock of its own calls
// it directly; TaggedLog's held-back forms call it with the shared one.
template <class... Args>
void logRepeatedLine(RepeatedLineThrottle &throttle, uint64_t nowMs, int32_t level, const char *tag,
                     const char *format, Args... args) {
    ILogger *logger = processLog();
    if (logger == nullptr || !logger->isLoggable(level)) return;
    std::string line;
    if (!composeRepeatedLine(throttle, nowMs, line, format, args...)) return;
    switch (level) {
        case kLogDebug: logger->debug(tag, "%s", line.c_str()); break;
        case kLogInfo: logger->info(tag, "%s", line.c_str()); break;
        case kLogWarning: logger->warning(tag, "%s", line.c_str()); break;
        default: logger->error(tag, "%s", line.c_str()); break;
    }
}

// Log helpers that write every line of one component under one tag through
// the process logger (nothing before set-up or after tear-down). A component
// declares its tag once and an alias:
//
//     inline constexpr char kGroupLogTag[] = "Group";
//     using GroupLog = TaggedLog<kGroupLogTag>;
//     GroupLog::error("{%p} cannot decode payload", this);
template <const char *Tag> struct TaggedLog {
    static constexpr const char *kTag = Tag;

    template <class... Args> static void debug(const char *format, Args... args) {
        if (ILogger *logger = processLog()) logger->debug(kTag, format, args...);
    }
    template <class... Args> static void info(const char *format, Args... args) {
        if (ILogger *logger = processLog()) logger->info(kTag, format, args...);
    }
    template <class... Args> static void warning(const char *format, Args... args) {
        if (ILogger *logger = processLog()) logger->warning(kTag, format, args...);
    }
    template <class... Args> static void error(const char *format, Args... args) {
        if (ILogger *logger = processLog()) logger->error(kTag, format, args...);
    }
    template <class... Args> static void fatal(const char *format, Args... args) {
        if (ILogger *logger = processLog()) logger->fatal(kTag, format, args...);
    }
    // A fixed text, never read as a format.
    static void debug(const char *text) { debug("%s", text); }
    static void info(const char *text) { info("%s", text); }
    static void warning(const char *text) { warning("%s", text); }
    static void error(const char *text) { error("%s", text); }
    static void fatal(const char *text) { fatal("%s", text); }

    // Lines that input from outside (a datagram, a frame, a stranger's
    // notice) could otherwise write once per packet: at most one line per
    // format text per RepeatedLineThrottle window, and the line
    // written tells how many of its kind were held back before it.
    template <class... Args> static void debugRepeated(const char *format, Args... args) {
        repeated(kLogDebug, format, args...);
    }
    template <class... Args> static void infoRepeated(const char *format, Args... args) {
        repeated(kLogInfo, format, args...);
    }
    template <class... Args> static void warningRepeated(const char *format, Args... args) {
        repeated(kLogWarning, format, args...);
    }
    template <class... Args> static void errorRepeated(const char *format, Args... args) {
        repeated(kLogError, format, args...);
    }

private:
    template <class... Args> static void repeated(int32_t level, const char *format, Args... args) {
        logRepeatedLine(processLineThrottle(), static_cast<uint64_t>(Utils::steadyNowMs()), level, kTag, format,
                        args...);
    }
};
