#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "foundation/repeated_line_throttle.h"

// The text of a line that input from outside (a relay's frames, datagrams
// at the media port) could otherwise write once per packet, through the
// writer's own throttle on the writer's own clock: at most one line per
// format text per window, the written one telling how many of its kind were
// held back before it. False, with `line` untouched, when this one is held
// back. The relay link and the shared-key UDP streamer each keep a throttle
// of their own, so that one link's flood never silences another's lines.
template <class... Args>
bool composeRepeatedLine(RepeatedLineThrottle &throttle, uint64_t nowMs, std::string &line, const char *format,
                         Args... args) {
    uint64_t heldBack = 0;
    if (!throttle.admit(format, nowMs, heldBack)) return false;
    char text[480];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    std::snprintf(text, sizeof(text), format, args...);
#pragma GCC diagnostic pop
    line = text;
    if (heldBack != 0) line += " (" + std::to_string(heldBack) + " more held back)";
    return true;
}
