#pragma once

#include "foundation/tagged_log.h"
#include "relay/leaf.h"

inline constexpr char kLeafLogTag[] = "Leaf";
// Lines of the relay link; object-bound ones begin with "{%p}".
using LeafLog = TaggedLog<kLeafLogTag>;

template <class... Args> void Leaf::logRepeated(int32_t level, const char *format, Args... args) {
    logRepeatedLine(lineThrottle_, static_cast<uint64_t>(clockMs()), level, kLeafLogTag, format, args...);
}
