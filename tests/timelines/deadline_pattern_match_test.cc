#include "timelines/deadline_pattern_match.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cctype>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "foundation/utils_time.h"

namespace {

// One argument of like() or glob(), bound as SQLite's own caller would hand
// it: the bytes of a text may be any, NUL and malformed UTF-8 included.
struct MatchArgument {
    enum class Kind { kNull, kText, kBlob, kInteger };
    Kind kind = Kind::kNull;
    std::string bytes;
    int64_t integer = 0;
};

std::string describe(const MatchArgument &argument) {
    static const char *const kKinds[] = {"null", "text", "blob", "integer"};
    std::string text = kKinds[static_cast<int>(argument.kind)];
    if (argument.kind == MatchArgument::Kind::kInteger) return text + " " + std::to_string(argument.integer);
    if (argument.kind == MatchArgument::Kind::kNull) return text;
    text += " x'";
    static const char kHex[] = "0123456789abcdef";
    for (const unsigned char byte : argument.bytes) {
        text += kHex[byte >> 4];
        text += kHex[byte & 15];
    }
    return text + "'";
}

// A connection where LIKE and GLOB are ours and a plain one with SQLite's
// built-ins, each asked the same and answering "0", "1", "null" or
// "error: <message>".
class PatternMatchConnections : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(sqlite3_open(":memory:", &ours_), SQLITE_OK);
        ASSERT_EQ(sqlite3_open(":memory:", &plain_), SQLITE_OK);
        ASSERT_TRUE(DeadlinePatternMatch::install(ours_));
    }
    void TearDown() override {
        sqlite3_close(ours_);
        sqlite3_close(plain_);
    }

    static std::string answer(sqlite3 *db, const std::string &sql, const std::vector<MatchArgument> &arguments = {}) {
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            return std::string("cannot prepare: ") + sqlite3_errmsg(db);
        }
        for (size_t i = 0; i < arguments.size(); ++i) {
            const MatchArgument &argument = arguments[i];
            const int index = static_cast<int>(i) + 1;
            const int size = static_cast<int>(argument.bytes.size());
            switch (argument.kind) {
                case MatchArgument::Kind::kNull:
                    sqlite3_bind_null(statement, index);
                    break;
                case MatchArgument::Kind::kText:
                    sqlite3_bind_text(statement, index, argument.bytes.data(), size, SQLITE_TRANSIENT);
                    break;
                case MatchArgument::Kind::kBlob:
                    sqlite3_bind_blob(statement, index, argument.bytes.data(), size, SQLITE_TRANSIENT);
                    break;
                case MatchArgument::Kind::kInteger:
                    sqlite3_bind_int64(statement, index, argument.integer);
                    break;
            }
        }
        std::string result;
        if (sqlite3_step(statement) != SQLITE_ROW) {
            result = std::string("error: ") + sqlite3_errmsg(db);
        } else if (sqlite3_column_type(statement, 0) == SQLITE_NULL) {
            result = "null";
        } else {
            result = std::to_string(sqlite3_column_int64(statement, 0));
        }
        sqlite3_finalize(statement);
        return result;
    }

    sqlite3 *ours_ = nullptr;
    sqlite3 *plain_ = nullptr;
};

// Each case with SQLite's own answer, which ours must give too.
TEST_F(PatternMatchConnections, CasesAnswerAsSqliteBuiltIns) {
    const std::string longPattern = "substr(hex(zeroblob(25001)), 1, ";
    const std::map<std::string, std::string> cases = {
        // An ESCAPE that is a wildcard turns that wildcard off.
        {"'ab' LIKE 'a%%' ESCAPE '%'", "0"},
        {"'a%' LIKE 'a%%' ESCAPE '%'", "1"},
        {"'abc' LIKE 'a%' ESCAPE '%'", "0"},
        {"'%' LIKE '%' ESCAPE '%'", "0"},
        {"'_' LIKE '__' ESCAPE '_'", "1"},
        {"'a' LIKE '_' ESCAPE '_'", "0"},
        {"'xy_' LIKE '%__' ESCAPE '_'", "1"},
        {"'xy' LIKE '%__' ESCAPE '_'", "0"},
        {"'ab' LIKE '_%' ESCAPE '_'", "0"},
        {"'b%' LIKE '_%%' ESCAPE '%'", "1"},
        // Blobs never match (this SQLite's LIKE_DOESNT_MATCH_BLOBS), before
        // any other argument is looked at.
        {"CAST('ab' AS BLOB) LIKE 'a%'", "0"},
        {"CAST('ab' AS BLOB) GLOB 'a*'", "0"},
        {"'ab' LIKE CAST('a%' AS BLOB)", "0"},
        {"'ab' GLOB CAST('a*' AS BLOB)", "0"},
        {"x'3132' LIKE 12", "0"},
        {"CAST('a' AS BLOB) LIKE NULL", "0"},
        {"NULL LIKE CAST('a' AS BLOB)", "0"},
        {"CAST('a' AS BLOB) LIKE 'a' ESCAPE 'xy'", "0"},
        {"CAST('a' AS BLOB) LIKE 'a' ESCAPE NULL", "0"},
        {"'a' LIKE 'a' ESCAPE x'61'", "0"},
        {"'a' LIKE 'aa' ESCAPE x'61'", "1"},
        // NULL anywhere answers NULL, unless an earlier check fails.
        {"NULL LIKE 'a'", "null"},
        {"'a' LIKE NULL", "null"},
        {"'a' LIKE 'a' ESCAPE NULL", "null"},
        {"NULL GLOB 'a'", "null"},
        {"'a' GLOB NULL", "null"},
        {"NULL LIKE 'a' ESCAPE 'xy'", "error: ESCAPE expression must be a single character"},
        {"'a' LIKE NULL ESCAPE ''", "error: ESCAPE expression must be a single character"},
        // The escape: one character as SQLite counts them.
        {"'a' LIKE 'a' ESCAPE ''", "error: ESCAPE expression must be a single character"},
        {"'a' LIKE 'a' ESCAPE 'ab'", "error: ESCAPE expression must be a single character"},
        {"'a' LIKE 'a' ESCAPE 1.5", "error: ESCAPE expression must be a single character"},
        {"'a' LIKE 'a' ESCAPE 'é'", "1"},
        {"'%' LIKE 'é%' ESCAPE 'é'", "1"},
        {"'1' LIKE '11' ESCAPE 1", "1"},
        {"'a' LIKE 'a' ESCAPE CAST(x'ff' AS TEXT)", "1"},
        {"CAST(x'ff' AS TEXT) LIKE CAST(x'ffc0' AS TEXT) ESCAPE CAST(x'ff' AS TEXT)", "1"},
        {"'a' LIKE CAST(x'ff' AS TEXT) ESCAPE CAST(x'ff' AS TEXT)", "0"},
        {"'a' LIKE 'a' ESCAPE CAST(x'80' AS TEXT)", "1"},
        {"'a' LIKE 'a' ESCAPE CAST(x'8080' AS TEXT)", "error: ESCAPE expression must be a single character"},
        {"'a' LIKE 'a' ESCAPE CAST(x'c38080bf' AS TEXT)", "1"},
        {"'a' LIKE 'a' ESCAPE CAST(x'2100' AS TEXT)", "1"},
        {"'a' LIKE 'a' ESCAPE CAST(x'0021' AS TEXT)", "error: ESCAPE expression must be a single character"},
        // A trailing escape, an escaped wildcard, an escaped character.
        {"'a\\' LIKE 'a\\' ESCAPE '\\'", "0"},
        {"'ab' LIKE '%\\' ESCAPE '\\'", "0"},
        {"'a%' LIKE 'a\\%' ESCAPE '\\'", "1"},
        {"'ab' LIKE 'a\\%' ESCAPE '\\'", "0"},
        {"'a_' LIKE '%\\_' ESCAPE '\\'", "1"},
        {"'ab' LIKE '%\\_' ESCAPE '\\'", "0"},
        {"'ab' LIKE '\\a\\b' ESCAPE '\\'", "1"},
        {"'AB' LIKE '\\a%' ESCAPE '\\'", "1"},
        {"'a\\b' LIKE 'a\\\\b' ESCAPE '\\'", "1"},
        {"'a' LIKE 'a' ESCAPE 'a'", "0"},
        {"'a' LIKE 'aa' ESCAPE 'a'", "1"},
        {"'a\\b' LIKE 'a\\b'", "1"},
        // The pattern's length limit, before the escape is looked at.
        {"'0' LIKE " + longPattern + "50000)", "0"},
        {"'0' LIKE " + longPattern + "50001)", "error: LIKE or GLOB pattern too complex"},
        {"'0' LIKE " + longPattern + "50001) ESCAPE 'xy'", "error: LIKE or GLOB pattern too complex"},
        {"NULL LIKE " + longPattern + "50001) ESCAPE NULL", "error: LIKE or GLOB pattern too complex"},
        {"'0' GLOB " + longPattern + "50001)", "error: LIKE or GLOB pattern too complex"},
        // Case folding of ASCII letters only, in LIKE only.
        {"'ABC' LIKE 'abc'", "1"},
        {"'abc' LIKE 'A%C'", "1"},
        {"'ÉA' LIKE 'éa'", "0"},
        {"'@' LIKE '`'", "0"},
        {"'[' LIKE '{'", "0"},
        {"'abc' GLOB 'ABC'", "0"},
        {"'xAbc' LIKE '%aB_'", "1"},
        // Numbers as text.
        {"123 LIKE 12", "0"},
        {"123 LIKE '12_'", "1"},
        {"12.5 LIKE '12._'", "1"},
        {"1 LIKE 1.0", "0"},
        {"'5' GLOB 5", "1"},
        {"1e300 GLOB '1.0e+300'", "1"},
        // Malformed UTF-8 counts characters as SQLite reads them.
        {"CAST(x'ff' AS TEXT) LIKE '_'", "1"},
        {"CAST(x'c3' AS TEXT) LIKE '_'", "1"},
        {"CAST(x'c3a9a9' AS TEXT) LIKE '_'", "1"},
        {"CAST(x'8080' AS TEXT) LIKE '_'", "0"},
        {"CAST(x'80' AS TEXT) LIKE CAST(x'c280' AS TEXT)", "1"},
        {"CAST(x'c0' AS TEXT) LIKE CAST(x'efbfbd' AS TEXT)", "1"},
        {"CAST(x'eda080' AS TEXT) LIKE CAST(x'efbfbd' AS TEXT)", "1"},
        {"CAST(x'efbfbe' AS TEXT) GLOB CAST(x'ff' AS TEXT)", "1"},
        {"CAST(x'efbfbf' AS TEXT) GLOB CAST(x'ff' AS TEXT)", "1"},
        {"CAST(x'e0a080' AS TEXT) GLOB CAST(x'c0a080' AS TEXT)", "1"},
        {"CAST(x'61ff62' AS TEXT) LIKE 'a_b'", "1"},
        {"CAST(x'61ff62' AS TEXT) LIKE '%b'", "1"},
        {"CAST(x'61c362' AS TEXT) GLOB 'a?b'", "1"},
        {"CAST(x'f09f9880' AS TEXT) LIKE '_'", "1"},
        // Text and pattern end at their first NUL.
        {"CAST(x'610062' AS TEXT) LIKE 'a'", "1"},
        {"'a' LIKE CAST(x'610062' AS TEXT)", "1"},
        {"CAST(x'610062' AS TEXT) GLOB 'a*b'", "0"},
        {"CAST(x'00' AS TEXT) LIKE ''", "1"},
        // Empty values.
        {"'' LIKE ''", "1"},
        {"'' LIKE '%'", "1"},
        {"'' LIKE '_'", "0"},
        {"'a' LIKE ''", "0"},
        {"'' GLOB '*'", "1"},
        {"'' GLOB '[a]'", "0"},
        // GLOB's classes; LIKE has none.
        {"'[a]' LIKE '[a]'", "1"},
        {"'b' GLOB '[abc]'", "1"},
        {"'d' GLOB '[^abc]'", "1"},
        {"'a' GLOB '[^abc]'", "0"},
        {"']' GLOB '[]]'", "1"},
        {"']' GLOB '[]'", "0"},
        {"'x' GLOB '[^]]'", "1"},
        {"'a' GLOB '[^]'", "0"},
        {"'-' GLOB '[a-]'", "1"},
        {"'-' GLOB '[-a]'", "1"},
        {"'b' GLOB '[a-c]'", "1"},
        {"'a' GLOB '[a-c]'", "1"},
        {"'c' GLOB '[a-c]'", "1"},
        {"'d' GLOB '[a-c]'", "0"},
        {"'b' GLOB '[c-a]'", "0"},
        {"'-' GLOB '[]-a]'", "1"},
        {"'^' GLOB '[x^]'", "1"},
        {"'^' GLOB '^'", "1"},
        {"'x' GLOB '[a-c-x]'", "1"},
        {"'-' GLOB '[a-c-x]'", "1"},
        {"'é' GLOB '[à-ê]'", "1"},
        {"'a' GLOB '['", "0"},
        {"'ab' GLOB '*[b'", "0"},
        {"'abc' GLOB 'a*[c]'", "1"},
        {"'abcb' GLOB '*[b]?'", "0"},
        {"'a*' GLOB 'a[*]'", "1"},
        {"'?' GLOB '[?]'", "1"},
        {"'a' GLOB '[?]'", "0"},
        {"'a]' GLOB '*]'", "1"},
        // Runs of wildcards.
        {"'abc' LIKE '%_%_%_%'", "1"},
        {"'ab' LIKE '%_%_%_%'", "0"},
        {"'abc' GLOB '*?*?*?*'", "1"},
        {"'aXbXc' LIKE '%x%x%'", "1"},
        {"'aaab' LIKE '%a%b'", "1"},
        {"'aaab' LIKE '%a%a'", "0"},
        // The function forms, pattern first.
        {"like('a%', 'abc')", "1"},
        {"like('a|%', 'a%', '|')", "1"},
        {"glob('a*', 'abc')", "1"},
    };
    for (const auto &[expression, expected] : cases) {
        const std::string sql = "SELECT (" + expression + ");";
        SCOPED_TRACE(sql);
        EXPECT_EQ(answer(plain_, sql), expected);
        EXPECT_EQ(answer(ours_, sql), expected);
    }
}

// Random arguments over the characters that matter to LIKE and GLOB, and to
// how SQLite reads text, answered alike by ours and by SQLite's.
TEST_F(PatternMatchConnections, GeneratedArgumentsAnswerAsSqliteBuiltIns) {
    const std::vector<std::string> pieces = {
        "%", "_", "*", "?", "[", "]", "^", "-", "\\", "|", "a", "A", "b", "B", "z", "0",
        "\xC3\xA9",          // é
        "\xC3\x89",          // É
        "\xC3",              // a lead byte alone
        "\xA9",              // a continuation byte alone
        "\xFF",              // never in UTF-8
        "\xF0\x9F\x98\x80",  // four bytes
        "\xED\xA0\x80",      // a surrogate
        "\xEF\xBF\xBD",      // U+FFFD
        "\xEF\xBF\xBF",      // U+FFFF
        "\xC0\x80",          // an overlong NUL
        std::string(1, '\0'),
    };
    const std::string patternSql[] = {"SELECT like(?1, ?2);", "SELECT like(?1, ?2, ?3);", "SELECT glob(?1, ?2);"};
    // A small limit, so some patterns pass it.
    constexpr int kPatternLimit = 14;
    sqlite3_limit(ours_, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, kPatternLimit);
    sqlite3_limit(plain_, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, kPatternLimit);

    std::mt19937 random(6502);
    const auto pick = [&random](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };
    const auto piece = [&]() { return pieces[pick(pieces.size())]; };
    // Up to most pieces; now and then a GLOB class, often with a range.
    const auto makeText = [&](size_t most) {
        std::string text;
        for (size_t count = pick(most + 1); count > 0; --count) {
            if (pick(8) > 0) {
                text += piece();
                continue;
            }
            text += pick(3) == 0 ? "[^" : "[";
            for (size_t members = 1 + pick(3); members > 0; --members) {
                text += pick(2) == 0 ? piece() + "-" + piece() : piece();
            }
            text += "]";
        }
        return text;
    };
    // Usually text; now and then a blob, an integer or NULL.
    const auto makeArgument = [&](const std::string &bytes) {
        MatchArgument argument;
        const size_t kind = pick(16);
        argument.kind = kind == 0   ? MatchArgument::Kind::kNull
                        : kind == 1 ? MatchArgument::Kind::kBlob
                        : kind == 2 ? MatchArgument::Kind::kInteger
                                    : MatchArgument::Kind::kText;
        argument.bytes = bytes;
        argument.integer = static_cast<int64_t>(pick(200));
        return argument;
    };
    std::map<std::string, int> answers;
    for (int i = 0; i < 20000; ++i) {
        const size_t form = pick(3);
        const std::string pattern = makeText(6);
        // Half the texts are made from the pattern, wildcards filled in and
        // letters in either case, so that matches are common.
        std::string text;
        if (pick(2) == 0) {
            for (const char byte : pattern) {
                if (byte == '%' || byte == '*') {
                    text += makeText(2);
                } else if (byte == '_' || byte == '?') {
                    text += piece();
                } else if (std::isalpha(static_cast<unsigned char>(byte)) && pick(2) == 0) {
                    text += static_cast<char>(byte ^ 0x20);
                } else {
                    text += byte;
                }
            }
        } else {
            text = makeText(6);
        }
        std::vector<MatchArgument> arguments = {makeArgument(pattern), makeArgument(text)};
        if (form == 1) arguments.push_back(makeArgument(pick(8) == 0 ? makeText(2) : piece()));
        const std::string expected = answer(plain_, patternSql[form], arguments);
        const std::string actual = answer(ours_, patternSql[form], arguments);
        if (actual != expected) {
            std::string inputs;
            for (const MatchArgument &argument : arguments) inputs += " " + describe(argument);
            ASSERT_EQ(actual, expected) << patternSql[form] << inputs;
        }
        ++answers[expected.substr(0, 5)];
    }
    std::string summary;
    for (const auto &[kind, count] : answers) summary += kind + ": " + std::to_string(count) + "; ";
    // The arguments reach every kind of answer.
    EXPECT_GT(answers["1"], 2000) << summary;
    EXPECT_GT(answers["0"], 2000) << summary;
    EXPECT_GT(answers["null"], 500) << summary;
    EXPECT_GT(answers["error"], 500) << summary;
}

const char *const kMatchCalls[] = {"SELECT 'abc' LIKE 'a%';", "SELECT 'abc' LIKE 'a|%' ESCAPE '|';",
                                   "SELECT 'abc' GLOB 'a*';"};

// A call made once the deadline has passed fails its statement; before it,
// and outside any deadline, the calls answer.
TEST_F(PatternMatchConnections, ACallAfterTheDeadlineFailsTheStatement) {
    for (const char *sql : kMatchCalls) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(answer(ours_, sql), answer(plain_, sql));
        {
            DeadlinePatternMatch::Deadline later(Utils::steadyNowMs() + 60000);
            EXPECT_EQ(answer(ours_, sql), answer(plain_, sql));
            EXPECT_FALSE(later.passed());
        }
        DeadlinePatternMatch::Deadline passed(Utils::steadyNowMs() - 1);
        EXPECT_EQ(answer(ours_, sql), "error: interrupted");
        EXPECT_TRUE(passed.passed());
    }
}

// One call whose matching outlasts the deadline stops there: 1,000,000
// characters against a 1,000-byte pattern that fails at its last character
// take about a billion steps.
TEST_F(PatternMatchConnections, ACallThatOutlastsTheDeadlineStops) {
    sqlite3_limit(ours_, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, 1000);
    const std::string text = "replace(hex(zeroblob(500000)), '0', 'a')";
    const std::string slowCalls[] = {
        "SELECT " + text + " LIKE '%' || replace(hex(zeroblob(499)), '0', 'a') || 'b';",
        "SELECT " + text + " GLOB '*' || replace(hex(zeroblob(499)), '0', 'a') || 'b';",
    };
    for (const std::string &sql : slowCalls) {
        SCOPED_TRACE(sql);
        DeadlinePatternMatch::Deadline deadline(Utils::steadyNowMs() + 100);
        EXPECT_EQ(answer(ours_, sql), "error: interrupted");
        EXPECT_TRUE(deadline.passed());
    }
}

}  // namespace
