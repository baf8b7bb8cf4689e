#include "timelines/deadline_pattern_match.h"

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>

#include "foundation/utils_time.h"

// The matcher here answers as SQLite's own like() and glob() do for every
// input, malformed UTF-8 and wildcards used as the escape included, which
// sqlite3_strlike and sqlite3_strglob cannot: they take no ESCAPE that turns
// a wildcard off. The differential test against a plain connection's
// built-ins holds it to that.

namespace {

thread_local DeadlinePatternMatch::Deadline *tCurrentDeadline = nullptr;

// Connections that have the functions. An entry leaves when SQLite drops the
// functions, at the latest when the connection closes, so a new connection
// at the same address installs them again. Never destroyed: a raw
// statement's thread still ending at exit closes its connection after the
// process's statics are gone. SQLite calls forgetConnection with the
// connection's mutex held, so this lock is never held while SQLite takes that
// mutex.
std::mutex &installedMutex() {
    static std::mutex *instance = new std::mutex;
    return *instance;
}

std::set<sqlite3 *> &installed() {
    static std::set<sqlite3 *> *instance = new std::set<sqlite3 *>;
    return *instance;
}

void forgetConnection(void *db) {
    std::lock_guard<std::mutex> lock(installedMutex());
    installed().erase(static_cast<sqlite3 *>(db));
}

// How the linked library was built: with LIKE_DOESNT_MATCH_BLOBS a blob text
// or pattern never matches, with CASE_SENSITIVE_LIKE LIKE folds no case.
bool blobsNeverMatch() {
    static const bool never = sqlite3_compileoption_used("LIKE_DOESNT_MATCH_BLOBS") != 0;
    return never;
}

bool likeFoldsCase() {
    static const bool folds = sqlite3_compileoption_used("CASE_SENSITIVE_LIKE") == 0;
    return folds;
}

// The next character at cursor, as SQLite reads text for LIKE and GLOB, and
// 0 at the terminating NUL (where cursor stays). A byte below 0xC0 is a
// character of its own, a stray continuation byte too. A byte from 0xC0
// takes every continuation byte after it, however many; what that makes is
// U+FFFD when it is below 0x80, a surrogate, U+FFFE or U+FFFF.
uint32_t readCharacter(const unsigned char *&cursor) {
    const uint32_t lead = *cursor;
    if (lead == 0) return 0;
    ++cursor;
    if (lead < 0xC0) return lead;
    // The bits below the lead byte's leading ones.
    uint32_t value = lead;
    for (uint32_t bit = 0x80; (lead & bit) != 0; bit >>= 1) value &= ~bit;
    while ((*cursor & 0xC0) == 0x80) value = (value << 6) + (*cursor++ & 0x3Fu);
    if (value < 0x80 || (value & 0xFFFFF800u) == 0xD800 || (value & 0xFFFFFFFEu) == 0xFFFE) return 0xFFFD;
    return value;
}

// Characters of an ESCAPE text up to its first NUL, counted as SQLite counts
// them: a byte from 0xC0 with the continuation bytes after it is one, any
// other byte is one.
size_t escapeCharacterCount(const unsigned char *text) {
    size_t count = 0;
    while (*text != 0) {
        if (*text++ >= 0xC0) {
            while ((*text & 0xC0) == 0x80) ++text;
        }
        ++count;
    }
    return count;
}

// What one call matches with. A wildcard set to 0 is off: LIKE's ESCAPE
// turns off the wildcard it names.
struct PatternRules {
    uint32_t anyRun = 0;  // '%' or '*'
    uint32_t anyOne = 0;  // '_' or '?'
    uint32_t escape = 0;  // LIKE's ESCAPE character, 0 without one
    bool classes = false;  // GLOB's [...]
    bool foldCase = false;  // LIKE: ASCII letters match either case
};

enum class MatchResult { kMatch, kNoMatch, kDeadlinePassed };

// Matches a whole NUL-terminated text against a NUL-terminated pattern.
// Every element of a pattern but a run wildcard takes exactly one character,
// so backtracking only ever needs to give the last run one more character:
// at most text characters times pattern elements steps, no recursion, and
// the deadline looked at every kStepsPerDeadlineLook steps. Skipping to what
// must follow a run only ever moves forward, once over the text in a call.
class PatternMatcher {
public:
    explicit PatternMatcher(const PatternRules &rules) : rules_(rules) {}

    MatchResult match(const unsigned char *pattern, const unsigned char *text) {
        const unsigned char *runPattern = nullptr;  // just past the last run wildcard
        const unsigned char *runText = nullptr;     // where the text after it is tried
        uint32_t runWanted = 0;                     // what must follow the run, when known
        for (uint32_t step = 1;; ++step) {
            if (step % kStepsPerDeadlineLook == 0 && tCurrentDeadline != nullptr && tCurrentDeadline->passNow()) {
                return MatchResult::kDeadlinePassed;
            }
            const unsigned char *textAfter = text;
            const uint32_t character = readCharacter(textAfter);
            const Element element = readElement(pattern, character);
            if (element == Element::kRun) {
                runPattern = pattern;
                runWanted = plainCharacterAt(pattern);
                skipTo(text, runWanted);
                runText = text;
                continue;
            }
            if (element == Element::kNever) return MatchResult::kNoMatch;
            if (element == Element::kEnd && character == 0) return MatchResult::kMatch;
            if (element == Element::kTakes) {
                text = textAfter;
                continue;
            }
            // Give the last run one more character and try again past it.
            if (runPattern == nullptr || readCharacter(runText) == 0) return MatchResult::kNoMatch;
            skipTo(runText, runWanted);
            pattern = runPattern;
            text = runText;
        }
    }

private:
    static constexpr uint32_t kStepsPerDeadlineLook = 1024;

    enum class Element {
        kEnd,     // the pattern's end
        kRun,     // a run wildcard, matching any characters
        kTakes,   // one that matches the character
        kRefuses, // one that does not, or the text's end
        kNever,   // an escape at the end or an unclosed class: nothing matches
    };

    // Reads the pattern's next element, moving pattern past it, and tells
    // whether it matches character (0 for the text's end).
    Element readElement(const unsigned char *&pattern, uint32_t character) const {
        uint32_t next = readCharacter(pattern);
        if (next == 0) return Element::kEnd;
        if (next == rules_.anyRun) return Element::kRun;
        // An escaped character is always taken as itself.
        const bool wildcard = next == rules_.anyOne;
        if (next == rules_.escape) {
            next = readCharacter(pattern);
            if (next == 0) return Element::kNever;
        } else if (rules_.classes && next == '[') {
            bool member = false;
            if (!readClass(pattern, character, member)) return Element::kNever;
            return character != 0 && member ? Element::kTakes : Element::kRefuses;
        }
        if (character == 0) return Element::kRefuses;
        return wildcard || sameCharacter(next, character) ? Element::kTakes : Element::kRefuses;
    }

    // The character the element at pattern asks for when it is a plain one
    // (no wildcard, no class), else 0.
    uint32_t plainCharacterAt(const unsigned char *pattern) const {
        const uint32_t next = readCharacter(pattern);
        if (next == 0 || next == rules_.anyRun || next == rules_.anyOne || (rules_.classes && next == '[')) return 0;
        return next == rules_.escape ? readCharacter(pattern) : next;
    }

    // Moves text on to the first character that may be wanted, or to its end
    // (nothing when wanted is 0). An ASCII byte always starts a character,
    // and only ASCII matches ASCII, so ASCII is looked for byte by byte.
    void skipTo(const unsigned char *&text, uint32_t wanted) const {
        if (wanted == 0) return;
        if (wanted < 0x80) {
            const uint32_t other = rules_.foldCase ? otherCaseAscii(wanted) : wanted;
            while (*text != 0 && *text != wanted && *text != other) ++text;
            return;
        }
        while (*text != 0) {
            const unsigned char *after = text;
            if (readCharacter(after) == wanted) return;
            text = after;
        }
    }

    bool sameCharacter(uint32_t fromPattern, uint32_t fromText) const {
        if (fromPattern == fromText) return true;
        return rules_.foldCase && fromPattern < 0x80 && fromText < 0x80 &&
               lowerAscii(fromPattern) == lowerAscii(fromText);
    }

    static uint32_t lowerAscii(uint32_t character) {
        return character >= 'A' && character <= 'Z' ? character + ('a' - 'A') : character;
    }

    static uint32_t otherCaseAscii(uint32_t character) {
        if (character >= 'a' && character <= 'z') return character - ('a' - 'A');
        return lowerAscii(character);
    }

    // Reads a GLOB class after its '[' up to and past its ']', telling in
    // member whether character is in it; false when no ']' closes it. A '^'
    // first inverts it; a ']' first (after any '^') is a member; a '-'
    // between two members makes a range of them, elsewhere it is a member.
    static bool readClass(const unsigned char *&pattern, uint32_t character, bool &member) {
        bool inverted = false;
        bool seen = false;
        uint32_t next = readCharacter(pattern);
        if (next == '^') {
            inverted = true;
            next = readCharacter(pattern);
        }
        if (next == ']') {
            seen = character == ']';
            next = readCharacter(pattern);
        }
        uint32_t rangeStart = 0;  // the member before, while it may start a range
        while (next != 0 && next != ']') {
            if (next == '-' && rangeStart != 0 && *pattern != ']' && *pattern != 0) {
                const uint32_t rangeEnd = readCharacter(pattern);
                seen = seen || (character >= rangeStart && character <= rangeEnd);
                rangeStart = 0;
            } else {
                seen = seen || character == next;
                rangeStart = next;
            }
            next = readCharacter(pattern);
        }
        member = seen != inverted;
        return next == ']';
    }

    PatternRules rules_;
};

// False, with the statement failed, once this thread's deadline has passed.
bool withinDeadline(sqlite3_context *context) {
    if (tCurrentDeadline == nullptr || !tCurrentDeadline->passNow()) return true;
    sqlite3_result_error(context, "interrupted", -1);
    return false;
}

// The checks SQLite's own functions make, in their order, before matching:
// a blob text or pattern answers 0, a pattern past the connection's limit
// fails. Pattern first, then the text, as SQLite hands them: like(P, X) is
// X LIKE P.
bool readyToMatch(sqlite3_context *context, sqlite3_value **argv) {
    if (!withinDeadline(context)) return false;
    if (blobsNeverMatch() &&
        (sqlite3_value_type(argv[0]) == SQLITE_BLOB || sqlite3_value_type(argv[1]) == SQLITE_BLOB)) {
        sqlite3_result_int(context, 0);
        return false;
    }
    const int limit = sqlite3_limit(sqlite3_context_db_handle(context), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1);
    if (sqlite3_value_bytes(argv[0]) <= limit) return true;
    sqlite3_result_error(context, "LIKE or GLOB pattern too complex", -1);
    return false;
}

// Matches the text (argument 1) against the pattern (argument 0); NULL when
// either is NULL. Pattern and text end at their first NUL, as SQLite reads
// them.
void answerMatch(sqlite3_context *context, sqlite3_value **argv, const PatternRules &rules) {
    const unsigned char *pattern = sqlite3_value_text(argv[0]);
    const unsigned char *text = sqlite3_value_text(argv[1]);
    if (pattern == nullptr || text == nullptr) return;
    switch (PatternMatcher(rules).match(pattern, text)) {
        case MatchResult::kMatch:
            sqlite3_result_int(context, 1);
            break;
        case MatchResult::kNoMatch:
            sqlite3_result_int(context, 0);
            break;
        case MatchResult::kDeadlinePassed:
            sqlite3_result_error(context, "interrupted", -1);
            break;
    }
}

void like(sqlite3_context *context, int argc, sqlite3_value **argv) {
    if (!readyToMatch(context, argv)) return;
    PatternRules rules;
    rules.anyRun = '%';
    rules.anyOne = '_';
    rules.foldCase = likeFoldsCase();
    if (argc == 3) {
        const unsigned char *escape = sqlite3_value_text(argv[2]);
        if (escape == nullptr) return;
        if (escapeCharacterCount(escape) != 1) {
            sqlite3_result_error(context, "ESCAPE expression must be a single character", -1);
            return;
        }
        rules.escape = readCharacter(escape);
        if (rules.escape == rules.anyRun) rules.anyRun = 0;
        if (rules.escape == rules.anyOne) rules.anyOne = 0;
    }
    answerMatch(context, argv, rules);
}

void glob(sqlite3_context *context, int, sqlite3_value **argv) {
    if (!readyToMatch(context, argv)) return;
    PatternRules rules;
    rules.anyRun = '*';
    rules.anyOne = '?';
    rules.classes = true;
    answerMatch(context, argv, rules);
}

}  // namespace

bool DeadlinePatternMatch::install(sqlite3 *db) {
    {
        std::lock_guard<std::mutex> lock(installedMutex());
        if (installed().count(db) > 0) return true;
    }
    constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
    // Only the first carries the destructor: SQLite calls it when that one
    // goes, which is when the connection closes, or at once when SQLite
    // refuses it.
    const bool made =
        sqlite3_create_function_v2(db, "like", 2, kFlags, db, like, nullptr, nullptr, forgetConnection) == SQLITE_OK &&
        sqlite3_create_function_v2(db, "like", 3, kFlags, db, like, nullptr, nullptr, nullptr) == SQLITE_OK &&
        sqlite3_create_function_v2(db, "glob", 2, kFlags, db, glob, nullptr, nullptr, nullptr) == SQLITE_OK;
    if (made) {
        std::lock_guard<std::mutex> lock(installedMutex());
        installed().insert(db);
    }
    return made;
}

DeadlinePatternMatch::Deadline::Deadline(int64_t deadlineMs) : deadlineMs_(deadlineMs), previous_(tCurrentDeadline) {
    tCurrentDeadline = this;
}

DeadlinePatternMatch::Deadline::~Deadline() { tCurrentDeadline = previous_; }

bool DeadlinePatternMatch::Deadline::passNow() {
    if (!passed_ && Utils::steadyNowMs() >= deadlineMs_) passed_ = true;
    return passed_;
}
