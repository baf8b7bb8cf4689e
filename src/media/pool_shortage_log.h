#pragma once

#include <cstdint>
#include <cstdio>

#include "foundation/tagged_log.h"

// What bounds each pool, as a line about a pool that ran dry names it: the
// operator reads there what to raise. Once a pool is dry every frame of every
// talker fails at once, so these lines are held back for the whole process,
// never per group or link: a thousand groups would otherwise write a
// thousand lines a window.
namespace PoolCap {
inline constexpr char kRtpPackets[] = "the engine's active RTP packets are at their cap; raise "
                                      "\"internals\".\"tuning\".\"maxActiveRtpObjects\" in the engine policy";
inline constexpr char kBlobPackets[] = "the engine's active blob packets are at their cap; raise "
                                       "\"internals\".\"tuning\".\"maxActiveBlobObjects\" in the engine policy";
inline constexpr char kBuffers[] = "the engine's buffers in use are at their cap; raise "
                                   "\"internals\".\"tuning\".\"maxActiveBufferObjects\" in the engine policy";
inline constexpr char kRtpProcessors[] = "the group's inbound RTP processors are at their cap; raise "
                                         "\"internals\".\"tuning\".\"maxActiveRtpProcessors\" in the engine policy";
} // namespace PoolCap

// Writes under tag at level the line that format (a literal of the code) and
// args make, followed by " - " and cap (one of PoolCap's texts): at most one
// line per format per RepeatedLineThrottle window for the whole process, the
// next with "(N more held back)".
template <class... Args>
void logPoolShortage(int32_t level, const char *tag, const char *cap, const char *format, Args... args) {
    ILogger *logger = processLog();
    if (logger == nullptr || !logger->isLoggable(level)) return;
    char text[RepeatedLineThrottle::kLineBytes];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    std::snprintf(text, sizeof(text), format, args...);
#pragma GCC diagnostic pop
    // The format is the kind: one shared "%s - %s" would make every dry
    // pool one kind.
    logRepeatedKind(processLineThrottle(), processThrottleNowMs, level, tag, format, "%s - %s", text, cap);
}
