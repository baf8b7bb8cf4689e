#pragma once

#include <string>

#include "foundation/i_logger.h"
#include "foundation/repeated_line_throttle.h"
#include "foundation/tagged_log.h"
#include "relay/leaf.h"

inline constexpr char kLeafLogTag[] = "Leaf";
// Lines of the relay link; object-bound ones begin with "{%p}".
using LeafLog = TaggedLog<kLeafLogTag>;

template <class... Args> void Leaf::logRepeated(int32_t level, const char *format, Args... args) {
    ILogger *logger = processLog();
    if (logger == nullptr || !logger->isLoggable(level)) return;
    std::string line;
    if (!composeRepeatedLine(lineThrottle_, static_cast<uint64_t>(clockMs()), line, format, args...)) return;
    switch (level) {
        case kLogDebug: LeafLog::debug("%s", line.c_str()); break;
        case kLogInfo: LeafLog::info("%s", line.c_str()); break;
        case kLogWarning: LeafLog::warning("%s", line.c_str()); break;
        default: LeafLog::error("%s", line.c_str()); break;
    }
}
