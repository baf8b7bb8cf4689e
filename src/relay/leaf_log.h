#pragma once

#include "foundation/tagged_log.h"
#include "relay/leaf.h"

inline constexpr char kLeafLogTag[] = "Leaf";
// Lines of the relay link; object-bound ones begin with "{%p}".
using LeafLog = TaggedLog<kLeafLogTag>;

template <class... Args> void Leaf::logRepeated(int32_t level, const char *format, Args... args) {
    const auto now = [this] { return static_cast<uint64_t>(clockMs()); };
    logRepeatedLine(lineThrottle_, now, level, kLeafLogTag, format, args...);
}
