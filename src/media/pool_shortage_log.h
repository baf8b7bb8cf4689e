#pragma once

#include <algorithm>
#include <cstddef>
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
// next with "(N more held back)". The throttle is asked first: a dry pool
// refuses every packet, and a held-back line is never formatted.
template <class... Args>
void logPoolShortage(int32_t level, const char *tag, const char *cap, const char *format, Args... args) {
    ILogger *logger = processLog();
    if (logger == nullptr || !logger->isLoggable(level)) return;
    const auto compose = [&](char *text, size_t size) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
        const int length = std::snprintf(text, size, format, args...);
#pragma GCC diagnostic pop
        const size_t used = length < 0 ? 0 : std::min(static_cast<size_t>(length), size - 1);
        std::snprintf(text + used, size - used, " - %s", cap);
    };
    // The format is the kind: one shared "%s - %s" would make every dry
    // pool one kind.
    processLineThrottle().offerComposed(level, tag, nullptr, format, processThrottleNowMs, writeToProcessLog,
                                        compose);
}
