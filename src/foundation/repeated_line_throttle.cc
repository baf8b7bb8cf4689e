/*
 * Decides under one mutex which offered lines are written now and which are only counted, then
 * hands the chosen ones to the sink after unlocking. An offer looks its kind up, composes text
 * when the window or the text gap allows it, and finally collects other kinds whose window ran out
 * with lines still counted. flushQuiet does that last step alone, so counts also come out when no
 * line arrives. The functions at the end bind this to one process-wide throttle and the process
 * logger.
 */
#include "foundation/repeated_line_throttle.h"

#include <cstdio>
#include <vector>

#include "foundation/i_logger.h"
#include "foundation/utils_time.h"

namespace {

std::string_view orEmpty(const char *text) { return text != nullptr ? std::string_view(text) : std::string_view(); }

void writeAll(const std::vector<RepeatedLineThrottle::Line> &lines, const RepeatedLineThrottle::Sink &write) {
    for (const RepeatedLineThrottle::Line &line : lines) write(line);
}

}  // namespace

void RepeatedLineThrottle::offer(int32_t level, const char *tag, const char *kind, const Clock &now,
                                 const Sink &write, const char *format, va_list args) {
    // offerComposed runs compose at most once per offer, which args relies on: a va_list cannot be
    // read a second time without a copy.
    offerComposed(level, tag, kind, format, now, write,
                  [&](char *text, size_t size) { std::vsnprintf(text, size, format, args); });
}

void RepeatedLineThrottle::offerComposed(int32_t level, const char *tag, const char *kind, const char *format,
                                         const Clock &now, const Sink &write, ComposeText compose) {
    // A null tag, format or kind counts as the empty text, so null and "" name the same kind. The
    // key only views the caller's texts; owning copies are made for a new kind alone.
    const KindKey<std::string_view> key{orEmpty(tag), orEmpty(format), orEmpty(kind)};
    std::vector<Line> lines;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const uint64_t nowMs = now();
        auto found = kinds_.find(key);
        if (found == kinds_.end()) {
            found = kinds_
                        .emplace(KindKey<std::string>{std::string(key.tag), std::string(key.format),
                                                      std::string(key.kind)},
                                 Kind{level, nowMs, 0, {}, 0, false})
                        .first;
            lines.push_back(Line{level, found->first.tag, composeText(found->second, nowMs, false, compose)});
        } else {
            Kind &entry = found->second;
            // A time before the last line written (a clock set back) is
            // still inside its window.
            if (nowMs >= entry.lastWrittenMs && nowMs - entry.lastWrittenMs >= windowMs_) {
                const std::string &text = composeText(entry, nowMs, false, compose);
                // The count must go into the text before it is zeroed below. With the default
                // window, a line written at 1000 and two held by 1200 make the next one, at 6000
                // or later, end in " (2 more held back)".
                lines.push_back(Line{level, found->first.tag, withHeldBack(text.c_str(), entry.heldBack)});
                entry.heldBack = 0;
                entry.lastWrittenMs = nowMs;
            } else {
                ++entry.heldBack;
                entry.level = level;
                // The kind's latest word, for its quiet line, unless a flood
                // repeats it: then the one of kHeldTextGapMs ago stands in.
                if (nowMs >= entry.lastTextMs && nowMs - entry.lastTextMs >= kHeldTextGapMs) {
                    composeText(entry, nowMs, true, compose);
                }
                const uint64_t quietMs = entry.lastWrittenMs + windowMs_;
                if (quietMs < nextQuietMs_) nextQuietMs_ = quietMs;
            }
        }
        takeQuiet(nowMs, lines);
    }
    // The mutex is not recursive, so a sink that offers a line to this same throttle would
    // deadlock if it ran under the lock.
    writeAll(lines, write);
}

const std::string &RepeatedLineThrottle::composeText(Kind &entry, uint64_t nowMs, bool held,
                                                     const ComposeText &compose) {
    // On the stack, then into the kind's storage, which its next lines reuse.
    char text[kLineBytes];
    // Leaves an empty text, not stack garbage, when compose writes nothing.
    text[0] = '\0';
    compose(text, sizeof(text));
    text[sizeof(text) - 1] = '\0';
    entry.lastText.assign(text);
    entry.lastTextMs = nowMs;
    entry.lastTextHeld = held;
    return entry.lastText;
}

void RepeatedLineThrottle::flushQuiet(const Clock &now, const Sink &write) {
    std::vector<Line> lines;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        takeQuiet(now(), lines);
    }
    writeAll(lines, write);
}

void RepeatedLineThrottle::takeQuiet(uint64_t nowMs, std::vector<Line> &due) {
    // nextQuietMs_ may be too early, since a kind written meanwhile has zeroed its count, but it
    // is not later than a due kind. Too early costs one scan, which works the value out afresh.
    if (nowMs < nextQuietMs_) return;
    nextQuietMs_ = UINT64_MAX;
    for (auto &[key, entry] : kinds_) {
        if (entry.heldBack == 0) continue;
        const uint64_t quietMs = entry.lastWrittenMs + windowMs_;
        if (nowMs < quietMs) {
            if (quietMs < nextQuietMs_) nextQuietMs_ = quietMs;
            continue;
        }
        // A held-back text is one of the held; the written one is none.
        const uint64_t others = entry.lastTextHeld ? entry.heldBack - 1 : entry.heldBack;
        due.push_back(Line{entry.level, key.tag, withHeldBack(entry.lastText.c_str(), others)});
        entry.heldBack = 0;
        entry.lastTextHeld = false;
        // The late line opens a new window: after one at 6000, a line of this kind at 7000 is held
        // back again.
        entry.lastWrittenMs = nowMs;
    }
}

std::string RepeatedLineThrottle::withHeldBack(const char *text, uint64_t heldBack) {
    std::string line = text;
    if (heldBack != 0) line += " (" + std::to_string(heldBack) + " more held back)";
    return line;
}

void RepeatedLineThrottle::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    kinds_.clear();
    nextQuietMs_ = UINT64_MAX;
}

RepeatedLineThrottle &processLineThrottle() {
    static RepeatedLineThrottle throttle;
    return throttle;
}

void offerRepeatedLine(RepeatedLineThrottle &throttle, int32_t level, const char *tag, const char *kind,
                       const RepeatedLineThrottle::Clock &now, const RepeatedLineThrottle::Sink &write,
                       const char *format, ...) {
    va_list args;
    va_start(args, format);
    throttle.offer(level, tag, kind, now, write, format, args);
    va_end(args);
}

void writeToProcessLog(const RepeatedLineThrottle::Line &line) {
    ILogger *logger = processLog();
    // This check comes after the throttle's decision, so a line dropped here has still used up its
    // kind's window.
    if (logger == nullptr || !logger->isLoggable(line.level)) return;
    switch (line.level) {
        case kLogDebug: logger->debug(line.tag.c_str(), "%s", line.text.c_str()); break;
        case kLogInfo: logger->info(line.tag.c_str(), "%s", line.text.c_str()); break;
        case kLogWarning: logger->warning(line.tag.c_str(), "%s", line.text.c_str()); break;
        case kLogFatal: logger->fatal(line.tag.c_str(), "%s", line.text.c_str()); break;
        default: logger->error(line.tag.c_str(), "%s", line.text.c_str()); break;
    }
}

void flushProcessLineThrottle() {
    // The time is compared with those stored by offers, so offers to this throttle must use the
    // same clock.
    processLineThrottle().flushQuiet([] { return static_cast<uint64_t>(Utils::steadyNowMs()); }, writeToProcessLog);
}
