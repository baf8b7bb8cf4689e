#pragma once

#include <string>

#include "foundation/i_logger.h"
#include "foundation/repeated_line_throttle.h"
#include "foundation/utils_time.h"

// Writes a line of `level` under `tag` through the process logger, held
// back by `throttle` (whose clock `now` is read under its lock) as
// RepeatedLineThrottle::offer says; also writes the held-back counts of
// kinds that went quiet. kind (a literal, or null) tells apart the kinds a
// generic format ("{%p} %s") serves.
// Nothing when the level is not logged. A writer with a throttle and clock
// of its own calls it directly; TaggedLog's held-back forms call it with
// the shared one.
template <class... Args>
void logRepeatedKind(RepeatedLineThrottle &throttle, const RepeatedLineThrottle::Clock &now, int32_t level,
                     const char *tag, const char *kind, const char *format, Args... args) {
    ILogger *logger = processLog();
    if (logger == nullptr || !logger->isLoggable(level)) return;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    offerRepeatedLine(throttle, level, tag, kind, now, writeToProcessLog, format, args...);
#pragma GCC diagnostic pop
}

template <class... Args>
void logRepeatedLine(RepeatedLineThrottle &throttle, const RepeatedLineThrottle::Clock &now, int32_t level,
                     const char *tag, const char *format, Args... args) {
    logRepeatedKind(throttle, now, level, tag, nullptr, format, args...);
}

// The process clock, as the shared throttle reads it.
inline uint64_t processThrottleNowMs() { return static_cast<uint64_t>(Utils::steadyNowMs()); }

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
    // kind (this tag and the format's text) per RepeatedLineThrottle window,
    // and the line written tells how many of its kind were held back before
    // it; a kind's count left when it goes quiet is written later.
    template <class... Args> static void debugRepeated(const char *format, Args... args) {
        repeated(kLogDebug, nullptr, format, args...);
    }
    template <class... Args> static void infoRepeated(const char *format, Args... args) {
        repeated(kLogInfo, nullptr, format, args...);
    }
    template <class... Args> static void warningRepeated(const char *format, Args... args) {
        repeated(kLogWarning, nullptr, format, args...);
    }
    template <class... Args> static void errorRepeated(const char *format, Args... args) {
        repeated(kLogError, nullptr, format, args...);
    }
    // The same for a generic format that several kinds of line share: kind
    // (a literal, never outside text) names this one.
    template <class... Args> static void warningRepeatedAs(const char *kind, const char *format, Args... args) {
        repeated(kLogWarning, kind, format, args...);
    }
    template <class... Args> static void errorRepeatedAs(const char *kind, const char *format, Args... args) {
        repeated(kLogError, kind, format, args...);
    }
    template <class... Args> static void debugRepeatedAs(const char *kind, const char *format, Args... args) {
        repeated(kLogDebug, kind, format, args...);
    }
    template <class... Args> static void infoRepeatedAs(const char *kind, const char *format, Args... args) {
        repeated(kLogInfo, kind, format, args...);
    }

private:
    template <class... Args> static void repeated(int32_t level, const char *kind, const char *format, Args... args) {
        logRepeatedKind(processLineThrottle(), processThrottleNowMs, level, kTag, kind, format, args...);
    }
};
