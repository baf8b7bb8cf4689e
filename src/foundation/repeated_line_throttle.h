#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

// Holds back log lines that a flood of bad datagrams would write once per
// packet: at most one line per kind per window, and the line that is
// written tells how many of its kind were held back before it. A kind is
// the writer's tag and the text of the line's format, with an explicit kind
// text where one generic format serves several kinds; never the format's
// address, since the linker merges equal literals of different components.
// Formats and kind texts come from the code (or this node's own bounded
// tables), never from outside, so the table stays small. The throttle is
// asked before a line is formatted: a held-back line is formatted only when
// no line of its kind was for kHeldTextGapMs, so that a flood costs a look-up
// per line and at most one formatting per kHeldTextGapMs, while a line that
// comes alone keeps its text. When a kind goes quiet with lines held back,
// its last formatted line is written late with the count of the others (see
// flushQuiet). Any thread.
class RepeatedLineThrottle {
public:
    static constexpr uint64_t kDefaultWindowMs = 5000;
    // A composed line's text is cut to this many bytes, less one.
    static constexpr size_t kLineBytes = 480;
    // A held-back line is formatted (kept for the quiet line) only when none
    // of its kind was formatted for this long.
    static constexpr uint64_t kHeldTextGapMs = 100;

    // Monotonic milliseconds; read under the throttle's lock, so that two
    // threads never judge one kind with times out of order.
    using Clock = std::function<uint64_t()>;
    struct Line {
        int32_t level;
        std::string tag;
        std::string text;
    };
    // Called after the lock is released, once per line to write.
    using Sink = std::function<void(const Line &)>;
    // Writes the text of a line into text: at most size bytes, its
    // terminating zero included. Called only for a line that is written or
    // kept (see kHeldTextGapMs), under the throttle's lock, so it must not
    // log. It refers to the caller's callable (which outlives the offer), so
    // that offering a line allocates nothing.
    class ComposeText {
    public:
        // Implicit, so that a caller passes its lambda as it is.
        template <class Compose>
        ComposeText(const Compose &compose)
            : callable_(&compose), call_([](const void *callable, char *text, size_t size) {
                  (*static_cast<const Compose *>(callable))(text, size);
              }) {}
        void operator()(char *text, size_t size) const { call_(callable_, text, size); }

    private:
        const void *callable_;
        void (*call_)(const void *callable, char *text, size_t size);
    };

    explicit RepeatedLineThrottle(uint64_t windowMs = kDefaultWindowMs) : windowMs_(windowMs) {}

    // Offers the line that format and args make, of kind (tag, format text,
    // and kind when not null). Through write go: the line, when its
    // kind had none written for a window, followed by " (N more held back)"
    // when N of its kind were held back before it; and the held-back counts
    // of kinds that went quiet, as flushQuiet writes them. args are read
    // only for a line that is formatted.
    void offer(int32_t level, const char *tag, const char *kind, const Clock &now, const Sink &write,
               const char *format, va_list args) __attribute__((format(printf, 7, 0)));
    // The same for a line that compose writes, of kind (tag, format, kind):
    // format names the line's kind and is not read as a format here.
    void offerComposed(int32_t level, const char *tag, const char *kind, const char *format, const Clock &now,
                       const Sink &write, ComposeText compose);
    // Writes, for each kind with lines held back and none written for a
    // window, its last formatted line followed by " (N more held back)" for
    // the N others held back: the last held-back line formatted, or, when
    // none was, the line written before them. Cheap when nothing is due:
    // callers run it from every line and from periodic housekeeping, so that
    // a flood's count shows up within a window or so after the flood stops.
    void flushQuiet(const Clock &now, const Sink &write);
    // Forgets every kind, so that the next line of each is written.
    void clear();
    // text, followed by " (N more held back)" when heldBack is not 0.
    static std::string withHeldBack(const char *text, uint64_t heldBack);

private:
    // What tells kinds apart. The table's keys own their texts; a line's
    // look-up compares views of its literals, so that a held-back line
    // allocates nothing.
    template <class Text> struct KindKey {
        Text tag;
        Text format;
        Text kind;
    };
    struct KindOrder {
        using is_transparent = void;
        template <class Text> static auto view(const KindKey<Text> &key) {
            return std::tuple<std::string_view, std::string_view, std::string_view>(key.tag, key.format, key.kind);
        }
        template <class A, class B> bool operator()(const KindKey<A> &a, const KindKey<B> &b) const {
            return view(a) < view(b);
        }
    };
    struct Kind {
        int32_t level = 0;
        uint64_t lastWrittenMs = 0;
        uint64_t heldBack = 0;
        // The kind's last formatted line, when, and whether it was held back
        // (not yet written).
        std::string lastText;
        uint64_t lastTextMs = 0;
        bool lastTextHeld = false;
    };
    using KindTable = std::map<KindKey<std::string>, Kind, KindOrder>;
    // Moves the lines of quiet kinds into due; under the lock.
    void takeQuiet(uint64_t nowMs, std::vector<Line> &due);
    // Composes a line of entry at nowMs as its last text; under the lock.
    static const std::string &composeText(Kind &entry, uint64_t nowMs, bool held, const ComposeText &compose);

    const uint64_t windowMs_;
    std::mutex mutex_;
    KindTable kinds_;
    // Earliest time a kind with held-back lines goes quiet; max when none.
    uint64_t nextQuietMs_ = UINT64_MAX;
};

// The throttle behind TaggedLog's held-back lines, shared by the whole
// process. A test that installs a logger to read lines clears it, so that
// lines an earlier test wrote do not hold back the ones it looks for.
RepeatedLineThrottle &processLineThrottle();

// Offers a line to throttle as RepeatedLineThrottle::offer says, from a
// C-style argument list.
void offerRepeatedLine(RepeatedLineThrottle &throttle, int32_t level, const char *tag, const char *kind,
                       const RepeatedLineThrottle::Clock &now, const RepeatedLineThrottle::Sink &write,
                       const char *format, ...) __attribute__((format(printf, 7, 8)));

// Writes a throttled line through the process logger at its level.
void writeToProcessLog(const RepeatedLineThrottle::Line &line);

// Writes, through the process logger, the held-back counts of the process
// throttle's kinds that went quiet. Periodic housekeeping calls it, so that
// the count a flood leaves is written even when no other line follows.
void flushProcessLineThrottle();
