/*
 * Feeds regeneratePage a page's text with the records as the code reads them, and looks at both
 * halves of what comes back: the problems it names and the page it rewrites. The tests start from
 * a right page, then spoil it by text replacement or build it with other descriptions. Some pass
 * the rewritten page in again, to show what a second run still finds. The fixtures give the same
 * keys, types and defaults twice, as records and as page text, so a change on one side needs the
 * same change on the other.
 */
#include "reference_page.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ConfigReference {
namespace {

// Two records as the code reads them: one an operator writes, one only the
// engine writes.
std::vector<RecordKeys> codeRecords() {
    // The order of the rows counts, since a page that gives port before enabled is reported.
    // Counter's default of 0 shows nowhere on the right page, because a "fields" table has no
    // default column.
    return {
        {"Sample", {{"enabled", "boolean", "`true`"}, {"port", "integer, 0 to 65535", "`0`"}}},
        {"Counter", {{"packets", "integer", "`0`"}}},
    };
}

// Compared byte for byte with regenerated text, so blank lines, spacing and the final newline all
// matter. The description of port holds an escaped pipe, which must survive being split into cells
// and joined again without ending its cell early.
const char *const kRightPage = "# Page\n"
                               "\n"
                               "Prose stays.\n"
                               "\n"
                               "<!-- keys: Sample -->\n"
                               "###### Record `Sample`\n"
                               "\n"
                               "| Key | Type | Default | What it does |\n"
                               "| --- | --- | --- | --- |\n"
                               "| `enabled` | boolean | `true` | Turns it on. |\n"
                               "| `port` | integer, 0 to 65535 | `0` | Port \\| or none. |\n"
                               "\n"
                               "<!-- end of table -->\n"
                               "\n"
                               "<!-- fields: Counter -->\n"
                               "###### Record `Counter`\n"
                               "\n"
                               "| Field | Type | What it holds |\n"
                               "| --- | --- | --- |\n"
                               "| `packets` | integer | Packets counted. |\n"
                               "\n"
                               "<!-- end of table -->\n";

// Changes the first match only, so the text searched for must be long enough to pick out the
// intended place.
std::string replaced(std::string text, const std::string &from, const std::string &to) {
    const std::size_t at = text.find(from);
    // A search text that no longer occurs fails the test here; otherwise a case would run on an
    // unspoiled page and its later failure would mislead.
    EXPECT_NE(at, std::string::npos) << from;
    // The expectation above does not stop the test, and replace() throws std::out_of_range when
    // given npos.
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Ends each line with a newline, so an empty list gives an empty string and a single problem
// compares as its text plus "\n".
std::string joined(const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &line : lines) text += line + "\n";
    return text;
}

TEST(ReferencePage, APageThatMatchesTheCodeIsLeftAsItIs) {
    const PageOutcome outcome = regeneratePage(kRightPage, codeRecords());
    EXPECT_TRUE(outcome.problems.empty()) << joined(outcome.problems);
    // The --write mode of the tool replaces the file only when the text differs, so this equality
    // is what leaves a right page untouched on disk.
    EXPECT_EQ(outcome.text, kRightPage);
}

// Each way the page can differ from the code: what the check must say, and
// what the regenerated page then holds.
struct PageCase {
    const char *name;
    std::string page;
    // Matched as a substring of the joined problems, so a case may raise further problems and
    // still pass.
    const char *problem;    // a line the check must give
    const char *regenerated; // text the regenerated page must hold ("" none)
    const char *gone;        // text it must no longer hold ("" none)
};

TEST(ReferencePage, EachDifferenceIsNamedAndRegenerated) {
    // Must equal the port row of kRightPage exactly, newline included, because the cases cut it
    // out or insert beside it by searching for it.
    const std::string row = "| `port` | integer, 0 to 65535 | `0` | Port \\| or none. |\n";
    // Where the code knows the answer, the page is mended: a missing port row returns with an
    // empty description, and a stale type or default is corrected while "Turns it on." stays. The
    // out-of-order case cuts the port row and puts it back before enabled. The case without a
    // table cuts from the "fields" marker to the end of the page, and Counter then turns up under
    // a heading for records not yet placed. The table for Gone is named but kept, so its text is
    // not lost.
    const PageCase cases[] = {
        {"a key the code reads is missing", replaced(kRightPage, row, ""),
         "Sample: `port` is read by the code but not on the page", "| `port` | integer, 0 to 65535 | `0` |  |", ""},
        {"a key the code no longer reads", replaced(kRightPage, row, row + "| `old` | string | `\"\"` | Gone. |\n"),
         "Sample: the page gives `old`, which the code no longer reads", "", "`old`"},
        {"a stale type", replaced(kRightPage, "| `enabled` | boolean |", "| `enabled` | string |"),
         "Sample: `enabled`: the page gives the type \"string\", the code reads boolean",
         "| `enabled` | boolean | `true` | Turns it on. |", ""},
        {"a stale default", replaced(kRightPage, "| `true` |", "| `false` |"),
         "Sample: `enabled`: the page gives the default \"`false`\", the code's is `true`",
         "| `enabled` | boolean | `true` | Turns it on. |", ""},
        {"a key without a description", replaced(kRightPage, "| Packets counted. |", "|  |"),
         "Counter: `packets` has no description", "", ""},
        {"rows out of the code's order",
         replaced(replaced(kRightPage, row, ""), "| `enabled`", row.substr(0, row.size() - 1) + "\n| `enabled`"),
         "Sample: the rows are not in the order the code reads the keys", "Turns it on. |\n| `port`", ""},
        {"a record without a table",
         replaced(kRightPage, kRightPage + std::string(kRightPage).find("\n<!-- fields"), "\n"),
         "Counter: no table on the page; the code reads `packets`", "## Records not yet placed", ""},
        {"a table of no record", std::string(kRightPage) + "\n<!-- keys: Gone -->\n| `x` | string | `\"\"` | X. |\n<!-- end of table -->\n",
         "the page has a table for Gone, a record the code does not have; no record reads its keys `x`",
         "<!-- keys: Gone -->", ""},
        {"a table without its end marker", replaced(kRightPage, "<!-- end of table -->\n\n<!-- fields", "\n<!-- fields"),
         "the table of Sample has no end marker", "", ""},
    };
    for (const PageCase &c : cases) {
        SCOPED_TRACE(c.name);
        const PageOutcome outcome = regeneratePage(c.page, codeRecords());
        const std::string problems = joined(outcome.problems);
        EXPECT_NE(problems.find(c.problem), std::string::npos) << problems;
        // An empty string means nothing to look for. The skip matters most for the test of gone
        // text below: find("") gives 0, never npos, so that expectation would always fail.
        if (*c.regenerated != '\0') {
            EXPECT_NE(outcome.text.find(c.regenerated), std::string::npos) << outcome.text;
        }
        if (*c.gone != '\0') {
            EXPECT_EQ(outcome.text.find(c.gone), std::string::npos) << outcome.text;
        }
        // Text outside the tables must come through in every case, even when a table lacks its end
        // marker.
        EXPECT_NE(outcome.text.find("Prose stays."), std::string::npos);
    }
}

// What regeneration cannot do (a description, a table to place) is still
// named on the regenerated page, so the check keeps failing until a person
// has done it; everything else is mended.
TEST(ReferencePage, RegeneratingMendsAllButWhatOnlyAPersonCanWrite) {
    const std::string row = "| `port` | integer, 0 to 65535 | `0` | Port \\| or none. |\n";
    // Spoils three things at once: port is missing, old is unknown to the code, and the default of
    // enabled reads 1 instead of true. That makes the three problems expected of the first pass;
    // the description port now lacks is reported only by the second.
    const std::string stale =
        replaced(replaced(kRightPage, row, "| `old` | string | `\"\"` | Gone. |\n"), "| `true` |", "| `1` |");
    const PageOutcome first = regeneratePage(stale, codeRecords());
    EXPECT_EQ(first.problems.size(), 3u) << joined(first.problems);
    const PageOutcome second = regeneratePage(first.text, codeRecords());
    // Compares the whole list, so nothing else may be left over from the first pass.
    EXPECT_EQ(joined(second.problems), "Sample: `port` has no description\n");
    // The empty last cell is how regeneration leaves a new row. Filling it in by hand gives back
    // the right page exactly, which shows the two passes disturbed nothing else.
    const PageOutcome described =
        regeneratePage(replaced(second.text, "| `0` |  |", "| `0` | Port \\| or none. |"), codeRecords());
    EXPECT_TRUE(described.problems.empty()) << joined(described.problems);
    EXPECT_EQ(described.text, kRightPage);
}

// A record with one key the code marks inert (written back) and one inert
// key it only reads, beside one that acts.
std::vector<RecordKeys> inertRecords() {
    KeyRow acting{"rate", "integer", "`5`"};
    KeyRow inert{"gate", "boolean", "`false`"};
    inert.inert = true;
    KeyRow readOnly{"budget", "integer", "`0`"};
    readOnly.inert = true;
    // This flag alone picks the sentence: budget gets "Read; nothing acts on it.", while gate,
    // which leaves it at its default, gets "Read and written back; nothing acts on it."
    readOnly.written = false;
    return {{"Knobs", {acting, inert, readOnly}}};
}

// Only the descriptions vary. Keys, types, defaults and row order are fixed to match inertRecords,
// so any problem reported comes from a description.
std::string knobsPage(const std::string &rate, const std::string &gate, const std::string &budget) {
    return "<!-- keys: Knobs -->\n"
           "###### Record `Knobs`\n"
           "\n"
           "| Key | Type | Default | What it does |\n"
           "| --- | --- | --- | --- |\n"
           "| `rate` | integer | `5` | " + rate + " |\n"
           "| `gate` | boolean | `false` | " + gate + " |\n"
           "| `budget` | integer | `0` | " + budget + " |\n"
           "\n"
           "<!-- end of table -->\n";
}

// The sentence that says nothing acts on a key comes from the code's mark:
// the check refuses a page that leaves it out or gives it to a key that
// acts, and regenerating writes it (or takes it away) keeping the rest.
TEST(ReferencePage, TheInertSentenceFollowsTheMark) {
    const std::string rightRate = "Packets a second.";
    // The sentence comes first and the hand-written text follows after a space; budget has no text
    // of its own, so its sentence stands alone.
    const std::string rightGate = "Read and written back; nothing acts on it. Kept for old documents.";
    const std::string rightBudget = "Read; nothing acts on it.";
    const std::string right = knobsPage(rightRate, rightGate, rightBudget);
    {
        const PageOutcome outcome = regeneratePage(right, inertRecords());
        EXPECT_TRUE(outcome.problems.empty()) << joined(outcome.problems);
        EXPECT_EQ(outcome.text, right);
    }
    struct Case {
        const char *name;
        std::string page;
        const char *problem;
    };
    // Each case spoils one description. For gate the sentence is put before "Kept for old
    // documents."; for budget the wrong sentence is exchanged, not added to; for rate it is taken
    // off the front, leaving "Packets a second."
    const Case cases[] = {
        {"an inert key described as acting", knobsPage(rightRate, "Kept for old documents.", rightBudget),
         "Knobs: `gate`: nothing acts on it, but the page does not say so (its description starts \"Read and written "
         "back; nothing acts on it.\")"},
        {"a key only read, described as written back",
         knobsPage(rightRate, rightGate, "Read and written back; nothing acts on it."),
         "Knobs: `budget`: nothing acts on it, but the page does not say so (its description starts \"Read; nothing "
         "acts on it.\")"},
        {"an acting key described as inert", knobsPage("Read and written back; nothing acts on it. " + rightRate,
                                                        rightGate, rightBudget),
         "Knobs: `rate`: the page says nothing acts on it, but the code does not mark it inert"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const PageOutcome outcome = regeneratePage(c.page, inertRecords());
        const std::string problems = joined(outcome.problems);
        EXPECT_NE(problems.find(c.problem), std::string::npos) << problems;
        // One expected page serves all the cases, since the code's marks and the hand-written text
        // together settle the result.
        EXPECT_EQ(outcome.text, right) << "regenerating gives the page the code's sentence";
        EXPECT_TRUE(regeneratePage(outcome.text, inertRecords()).problems.empty());
    }
}

// The index and the codec table are the code's whole: a stale one is named
// and written anew; without the codecs, a codec block is left as it stands.
TEST(ReferencePage, GeneratedBlocksAreTheCodesWhole) {
    // The fields fill the table's columns in order: the "encoder" number, the codec's name and the
    // RTP payload type.
    const std::vector<CodecRow> codecs = {{1, "ctG711ulaw", 0}, {21, "ctOpus8000", 118}};
    // Counter stands before Sample here although codeRecords lists Sample first, so the index does
    // not follow the order of the records.
    const std::string index = "<!-- index of records -->\n"
                              "[`Counter`](#record-counter), [`Sample`](#record-sample)\n"
                              "<!-- end of table -->\n";
    const std::string table = "<!-- codecs -->\n"
                              "| \"encoder\" | Codec | RTP payload type |\n"
                              "| --- | --- | --- |\n"
                              "| 1 | `ctG711ulaw` | 0 |\n"
                              "| 21 | `ctOpus8000` | 118 |\n"
                              "\n"
                              "<!-- end of table -->\n";
    const std::string right = std::string(kRightPage) + "\n" + index + "\n" + table;
    EXPECT_TRUE(regeneratePage(right, codeRecords(), codecs).problems.empty())
        << joined(regeneratePage(right, codeRecords(), codecs).problems);

    // Drops one entry from the index and changes one codec number, so both blocks are stale while
    // the record tables stay right.
    const std::string stale = replaced(replaced(right, "[`Counter`](#record-counter), ", ""), "| 21 |", "| 22 |");
    const PageOutcome outcome = regeneratePage(stale, codeRecords(), codecs);
    const std::string problems = joined(outcome.problems);
    EXPECT_NE(problems.find("the index of records is not the code's"), std::string::npos) << problems;
    EXPECT_NE(problems.find("the table of built-in codecs is not the code's"), std::string::npos) << problems;
    // Both blocks are restored in place, with the text around them unchanged.
    EXPECT_EQ(outcome.text, right);

    // Leaving out the codecs argument means there is nothing to compare the block with, so the
    // wrong 22 must stay.
    const PageOutcome unchecked = regeneratePage(stale, codeRecords());
    EXPECT_NE(unchecked.text.find("| 22 |"), std::string::npos) << "no codecs given: the block stands";
}

} // namespace
} // namespace ConfigReference
