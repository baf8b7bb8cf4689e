#include "foundation/repeated_line_throttle.h"

#include <cstdio>

bool RepeatedLineThrottle::admit(const void *cause, uint64_t nowMs, uint64_t &heldBack) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = causes_.find(cause);
    if (found == causes_.end()) {
        causes_.emplace(cause, Cause{nowMs, 0});
        heldBack = 0;
        return true;
    }
    Cause &entry = found->second;
    if (nowMs - entry.lastWrittenMs < windowMs_) {
        ++entry.heldBack;
        return false;
    }
    heldBack = entry.heldBack;
    entry.heldBack = 0;
    entry.lastWrittenMs = nowMs;
    return true;
}

bool RepeatedLineThrottle::compose(uint64_t nowMs, std::string &line, const char *format, va_list args) {
    uint64_t heldBack = 0;
    if (!admit(format, nowMs, heldBack)) return false;
    char text[kLineBytes];
    std::vsnprintf(text, sizeof(text), format, args);
    line = withHeldBack(text, heldBack);
    return true;
}

std::string RepeatedLineThrottle::withHeldBack(const char *text, uint64_t heldBack) {
    std::string line = text;
    if (heldBack != 0) line += " (" + std::to_string(heldBack) + " more held back)";
    return line;
}

void RepeatedLineThrottle::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    causes_.clear();
}

RepeatedLineThrottle &processLineThrottle() {
    static RepeatedLineThrottle throttle;
    return throttle;
}
