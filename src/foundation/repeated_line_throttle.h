#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

// Holds back log lines that a flood of bad datagrams would write once per
// packet: at most one line per cause per window, and the line that is
// written tells how many of its cause were held back before it. A cause is
// the address of the line's format text, so the table stays as small as the
// set of lines that use it. Any thread.
class RepeatedLineThrottle {
public:
    static constexpr uint64_t kDefaultWindowMs = 5000;
    // A composed line's text is cut to this many bytes, less one.
    static constexpr size_t kLineBytes = 480;

    explicit RepeatedLineThrottle(uint64_t windowMs = kDefaultWindowMs) : windowMs_(windowMs) {}

    // true when a line of this cause may be written at nowMs (monotonic
    // milliseconds); heldBack then gets how many lines of the cause were
    // held back since the last one written. false counts the line as held
    // back.
    bool admit(const void *cause, uint64_t nowMs, uint64_t &heldBack);
    // The line to write for format (the cause) and its arguments at nowMs:
    // the formatted text, followed by " (N more held back)" when lines of
    // the cause were held back before it. false when this one is held back.
    bool compose(uint64_t nowMs, std::string &line, const char *format, va_list args);
    // Forgets every cause, so that the next line of each is written.
    void clear();
    // text, followed by " (N more held back)" when heldBack is not 0.
    static std::string withHeldBack(const char *text, uint64_t heldBack);

private:
    struct Cause {
        uint64_t lastWrittenMs = 0;
        uint64_t heldBack = 0;
    };
    const uint64_t windowMs_;
    std::mutex mutex_;
    std::map<const void *, Cause> causes_;
};

// The throttle behind TaggedLog's held-back lines, shared by the whole
// process. A test that installs a logger to read lines clears it, so that
// lines an earlier test wrote do not hold back the ones it looks for.
RepeatedLineThrottle &processLineThrottle();

// The text of a line that input from outside could otherwise write once per
// packet, through `throttle` at nowMs: the formatted line, followed by " (N
// more held back)" when lines of its format were held back before it. False,
// with `line` untouched, when this one is held back. A writer whose flood
// must never silence another's lines keeps a throttle of its own.
template <class... Args>
bool composeRepeatedLine(RepeatedLineThrottle &throttle, uint64_t nowMs, std::string &line, const char *format,
                         Args... args) {
    uint64_t heldBack = 0;
    if (!throttle.admit(format, nowMs, heldBack)) return false;
    char text[RepeatedLineThrottle::kLineBytes];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    std::snprintf(text, sizeof(text), format, args...);
#pragma GCC diagnostic pop
    line = RepeatedLineThrottle::withHeldBack(text, heldBack);
    return true;
}
