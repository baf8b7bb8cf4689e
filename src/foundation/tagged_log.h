#pragma once

#include "foundation/i_logger.h"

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
};
