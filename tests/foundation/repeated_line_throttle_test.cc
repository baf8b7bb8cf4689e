#include "foundation/repeated_line_throttle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/i_logger.h"

namespace {

// A throttle on a manual clock that keeps what it writes.
struct ThrottleRig {
    RepeatedLineThrottle throttle{1000};
    uint64_t nowMs = 50000;
    std::vector<RepeatedLineThrottle::Line> written;

    RepeatedLineThrottle::Clock clock() {
        return [this] { return nowMs; };
    }
    RepeatedLineThrottle::Sink sink() {
        return [this](const RepeatedLineThrottle::Line &line) { written.push_back(line); };
    }
    void offer(const char *tag, const char *kind, const char *format, int value) {
        offerRepeatedLine(throttle, kLogWarning, tag, kind, clock(), sink(), format, value);
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto &line : written) out.push_back(line.tag + ": " + line.text);
        return out;
    }
};

// Two copies of one text in separate storage, as two components' equal
// literals may or may not be after linking.
char gFormatCopyA[] = "no data in packet %d";
char gFormatCopyB[] = "no data in packet %d";

// A kind is the tag and the text of the format (or the explicit kind), never
// where the format lies in memory.
TEST(RepeatedLineThrottle, KindIsTagAndTextNotAddress) {
    struct Case {
        const char *name;
        const char *secondTag;
        const char *firstKind;
        const char *secondKind;
        const char *secondFormat;
        bool secondWritten;
    };
    const Case cases[] = {
        {"equal text elsewhere in memory", "Disc", nullptr, nullptr, gFormatCopyB, false},
        {"same literal under another tag", "Nsm", nullptr, nullptr, gFormatCopyA, true},
        {"generic format, other kind", "Disc", "kind one", "kind two", gFormatCopyA, true},
        {"generic format, same kind", "Disc", "kind one", "kind one", gFormatCopyB, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ThrottleRig rig;
        rig.offer("Disc", c.firstKind, gFormatCopyA, 1);
        rig.offer(c.secondTag, c.secondKind, c.secondFormat, 2);
        EXPECT_EQ(rig.written.size(), c.secondWritten ? 2u : 1u);
    }
}

// The count a flood leaves is written once the kind has been quiet for a
// window: from the next line of any kind, or from a periodic flush. Lines
// that come apart keep their text, the last of them is written with it.
TEST(RepeatedLineThrottle, QuietKindWritesItsLastLineWithTheCount) {
    for (const bool byOtherLine : {false, true}) {
        SCOPED_TRACE(byOtherLine ? "other kind's line" : "periodic flush");
        ThrottleRig rig;
        for (int i = 0; i < 5; ++i) {
            rig.offer("Disc", nullptr, "bad notice %d", i);
            rig.nowMs += RepeatedLineThrottle::kHeldTextGapMs;
        }
        rig.throttle.flushQuiet(rig.clock(), rig.sink());
        ASSERT_EQ(rig.texts(), std::vector<std::string>{"Disc: bad notice 0"});
        rig.nowMs += 1000;
        if (byOtherLine) {
            rig.offer("Nsm", nullptr, "peer %d departed", 7);
        } else {
            rig.throttle.flushQuiet(rig.clock(), rig.sink());
        }
        std::vector<std::string> expected{"Disc: bad notice 0", "Disc: bad notice 4 (3 more held back)"};
        if (byOtherLine) expected.insert(expected.begin() + 1, "Nsm: peer 7 departed");
        EXPECT_EQ(rig.texts(), expected);
        EXPECT_EQ(rig.written.back().level, kLogWarning);
        // Written once: the next flush has nothing left.
        rig.nowMs += 5000;
        rig.throttle.flushQuiet(rig.clock(), rig.sink());
        EXPECT_EQ(rig.written.size(), expected.size());
    }
}

// The throttle is asked before a line is formatted: a line held back while
// its kind floods costs no formatting ("%n" stores how much of a line was
// formatted, and only where it was). One that comes kHeldTextGapMs after the
// kind's last formatted line is formatted, and its kind's quiet line writes
// it; with none such, the quiet line repeats the line written.
TEST(RepeatedLineThrottle, HeldBackLinesOfAFloodAreNotFormatted) {
    ThrottleRig rig;
    std::vector<int> formatted(6, -1);
    auto offer = [&rig, &formatted](int i) {
        offerRepeatedLine(rig.throttle, kLogWarning, "Disc", nullptr, rig.clock(), rig.sink(), "bad notice %d%n", i,
                          &formatted[static_cast<size_t>(i)]);
    };
    for (int i = 0; i < 4; ++i) offer(i);
    EXPECT_EQ(formatted, (std::vector<int>{12, -1, -1, -1, -1, -1}));
    rig.nowMs += RepeatedLineThrottle::kHeldTextGapMs;
    offer(4);
    offer(5);
    EXPECT_EQ(formatted, (std::vector<int>{12, -1, -1, -1, 12, -1}));
    rig.nowMs += 1000;
    rig.throttle.flushQuiet(rig.clock(), rig.sink());
    EXPECT_EQ(formatted, (std::vector<int>{12, -1, -1, -1, 12, -1}));

    ThrottleRig flood;
    for (int i = 0; i < 1000; ++i) {
        offerRepeatedLine(flood.throttle, kLogWarning, "Disc", nullptr, flood.clock(), flood.sink(), "bad notice %d",
                          i);
    }
    flood.nowMs += 1000;
    flood.throttle.flushQuiet(flood.clock(), flood.sink());
    EXPECT_EQ(rig.texts(), (std::vector<std::string>{"Disc: bad notice 0", "Disc: bad notice 4 (4 more held back)"}));
    EXPECT_EQ(flood.texts(),
              (std::vector<std::string>{"Disc: bad notice 0", "Disc: bad notice 0 (999 more held back)"}));
}

// A flood that goes on still writes one line per window, with the count.
TEST(RepeatedLineThrottle, OngoingFloodWritesOneLinePerWindow) {
    ThrottleRig rig;
    for (int i = 0; i < 3000; ++i) {
        rig.offer("Disc", nullptr, "bad notice %d", i);
        rig.nowMs += 1;
    }
    EXPECT_EQ(rig.texts(), (std::vector<std::string>{"Disc: bad notice 0", "Disc: bad notice 1000 (999 more held back)",
                                                     "Disc: bad notice 2000 (999 more held back)"}));
}

// A time earlier than the kind's last written line (two threads' readings
// out of order) counts as inside the window, not as a new window.
TEST(RepeatedLineThrottle, EarlierTimeIsInsideTheWindow) {
    ThrottleRig rig;
    rig.offer("Disc", nullptr, "bad notice %d", 1);
    rig.nowMs -= 1;
    rig.offer("Disc", nullptr, "bad notice %d", 2);
    EXPECT_EQ(rig.texts(), std::vector<std::string>{"Disc: bad notice 1"});
}

}  // namespace
