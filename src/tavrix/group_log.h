/*
 * Forwards printf-style messages to the logger that processLog() returns at the time of the call,
 * and drops them when it returns null. Plain texts take a second set of overloads that route
 * through the formatting ones.
 */
#pragma once

#include "foundation/i_logger.h"

// Log helpers for the Group's translation units; all lines carry the tag
// "Group".
namespace GroupLog {

constexpr const char *kTag = "Group";

template <class... Args> void debug(const char *format, Args... args) {
    if (ILogger *logger = processLog()) logger->debug(kTag, format, args...);
}
template <class... Args> void info(const char *format, Args... args) {
    if (ILogger *logger = processLog()) logger->info(kTag, format, args...);
}
template <class... Args> void warning(const char *format, Args... args) {
    if (ILogger *logger = processLog()) logger->warning(kTag, format, args...);
}
template <class... Args> void error(const char *format, Args... args) {
    if (ILogger *logger = processLog()) logger->error(kTag, format, args...);
}
template <class... Args> void fatal(const char *format, Args... args) {
    if (ILogger *logger = processLog()) logger->fatal(kTag, format, args...);
}
// For a lone text the compiler prefers this non-template overload, so a percent sign in it is
// printed, not parsed. The two-argument call inside selects the template and does not recurse.
inline void debug(const char *text) { debug("%s", text); }
inline void info(const char *text) { info("%s", text); }
inline void warning(const char *text) { warning("%s", text); }
inline void error(const char *text) { error("%s", text); }
inline void fatal(const char *text) { fatal("%s", text); }

} // namespace GroupLog
