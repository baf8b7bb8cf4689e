/*
 * Pins down the rules shared by configuration records: how JSON values convert to member types,
 * how a table of fields drives reset, reading and writing, which texts are refused, and how
 * secrets, attached documents and field descriptions behave. Three sample records with their own
 * tables stand in for real ones. A text is parsed to a JSON value, the record is reset, and its
 * table entries then fill the members. Unreadable text fails before the reset, so the record is
 * untouched, while a missing required key fails after it.
 */
#include "config/configuration_object_base.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "config/json_binding.h"
#include "config/network_address.h"
#include "support/heap_bytes.h"

namespace ConfigurationObjects {

// The fixed underlying type makes any int32_t value valid here, so the tests can hold 7 or 12345
// although no enumerator has them.
enum SampleMode : int32_t { smFirst = 0, smLast = 3 };

// A small record of every member kind the binding supports.
class SampleItem : public ConfigurationObjectBase {
public:
    std::string label;
    // This differs on purpose from the table's default of 9. A weight of 4 means the record was
    // reset but not read; 9 means its reader ran and found no usable value.
    int32_t weight = 4;
    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(SampleItem)

class SampleRecord : public ConfigurationObjectBase {
public:
    bool enabled = true;
    int32_t count = 0;
    // An initial value other than zero lets the tests tell a member that was reset from one that
    // was merely zeroed.
    uint16_t port = 66;
    float gain = 0.5f;
    double ratio = 1.75;
    SampleMode mode = smFirst;
    std::string name;
    std::vector<std::string> tags;
    SampleItem item;
    std::vector<SampleItem> items;
    std::string hidden;
    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(SampleRecord)

class StrictRecord : public ConfigurationObjectBase {
public:
    std::string id;
    std::string after;
    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(StrictRecord)

TAVRIX_RECORD_TABLE(SampleItem) {
    // A weight that is absent or of a refused type becomes 9 when the item is read, not the 4 of
    // the member's initializer.
    return {
        field("label", &SampleItem::label),
        field("weight", &SampleItem::weight).orDefault(9),
    };
}

TAVRIX_RECORD_TABLE(SampleRecord) {
    // The order matters to the field table tests: they compare entry by entry with a list in this
    // order, and take the last entry to be the hidden one.
    return {
        field("enabled", &SampleRecord::enabled),
        field("count", &SampleRecord::count).orDefault(7),
        field("port", &SampleRecord::port),
        field("gain", &SampleRecord::gain),
        field("ratio", &SampleRecord::ratio),
        field("mode", &SampleRecord::mode),
        field("name", &SampleRecord::name),
        field("tags", &SampleRecord::tags),
        field("item", &SampleRecord::item),
        field("items", &SampleRecord::items),
        field("hidden", &SampleRecord::hidden).notWritten(),
    };
}

TAVRIX_RECORD_TABLE(StrictRecord) {
    // A document without a text id fails the whole read, while after may be missing.
    return {
        field("id", &StrictRecord::id).required(),
        field("after", &StrictRecord::after),
    };
}

namespace {

// A function that returns a value cannot use ASSERT, so a bad text is recorded as a failure and
// the test goes on with whatever json holds.
Json parse(const char *text) {
    Json json;
    EXPECT_TRUE(parseJsonText(text, json)) << text;
    return json;
}

// Reads {"v": <value>} into a member of type T that starts at `initial` and
// prints the outcome; "refused" when the getter left the member alone.
template <class T> std::string readAs(const char *value, T initial) {
    // The value is pasted in as raw JSON, so a string needs its own quotes: "\"5000\"" is text,
    // while "5000" would be a number.
    const Json json = parse((std::string("{\"v\":") + value + "}").c_str());
    T member = initial;
    if (!getOptional("v", member, json)) {
        // A refusal must not write to the member. A getter that stored something and then returned
        // false gives a text that matches no row.
        return member == initial ? "refused" : "changed on refusal";
    }
    if constexpr (std::is_same_v<T, bool>) {
        return member ? "true" : "false";
    } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
        // A float is widened to double before printing, so 0.1 shows the float's true value,
        // 0.10000000149011612.
        return Json(member).dump();
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        return Json(member).dump();
    } else {
        // The cast makes a uint8_t print as a number, not a character. It also turns large 64-bit
        // unsigned values negative, so these print both ways: -1 gives "-1/18446744073709551615".
        return std::to_string(static_cast<long long>(member)) +
               (std::is_unsigned_v<T> && sizeof(T) == 8 ? "/" + std::to_string(member) : "");
    }
}

// Names the member type at run time, so that one table can mix rows for different instantiations
// of readAs.
enum class Target { Int32, Uint8, Uint16, Uint32, Uint64, Float, Double, Enum, Bool, String, StringList };

// The starting values are chosen to differ from the results the rows expect, so a member left
// alone is not mistaken for a converted one. Bool has no spare value: it starts false, and its
// accepted row reads true.
std::string readAsTarget(Target target, const char *value) {
    switch (target) {
    case Target::Int32:
        return readAs<int32_t>(value, 12345);
    case Target::Uint8:
        // The usual 12345 does not fit in eight bits, hence a smaller starting value.
        return readAs<uint8_t>(value, 123);
    case Target::Uint16:
        return readAs<uint16_t>(value, 12345);
    case Target::Uint32:
        return readAs<uint32_t>(value, 12345);
    case Target::Uint64:
        return readAs<uint64_t>(value, 12345);
    case Target::Float:
        return readAs<float>(value, 12345.0f);
    case Target::Double:
        return readAs<double>(value, 12345.0);
    case Target::Enum:
        return readAs<SampleMode>(value, static_cast<SampleMode>(12345));
    case Target::Bool:
        return readAs<bool>(value, false);
    // Text needs its own branch, because readAs ends in a cast to a number that a string cannot
    // take.
    case Target::String: {
        const Json json = parse((std::string("{\"v\":") + value + "}").c_str());
        std::string member = "before";
        return getOptional("v", member, json) ? member : "refused";
    }
    case Target::StringList:
        return readAs<std::vector<std::string>>(value, {"before"});
    }
    return "?";
}

TEST(ConversionTable, EveryTargetTypeAcceptsAndConvertsAsSpecified) {
    struct Row {
        Target target;
        const char *value;
        const char *expected;
    };
    // Whole numbers wrap to the member's width: 3000000000 - 4294967296 = -1294967296, 300 - 256 =
    // 44, 70000 - 65536 = 4464. Numbers with a fraction or exponent are cut toward zero, but
    // refused when out of range, so 300.0 fails for Uint8 where 300 passes. For Uint32, -0.5 is
    // refused although cutting it would give 0. Booleans convert for Int32, Uint8 and Float, but
    // not for Uint64, Double or Enum.
    const Row rows[] = {
        {Target::Int32, "\"5000\"", "refused"},
        {Target::Int32, "true", "1"},
        {Target::Int32, "false", "0"},
        {Target::Int32, "2.9", "2"},
        {Target::Int32, "-2.9", "-2"},
        {Target::Int32, "3000000000", "-1294967296"},
        {Target::Int32, "-2147483648", "-2147483648"},
        {Target::Int32, "18446744073709551615", "-1"},
        {Target::Int32, "1e10", "refused"},
        {Target::Int32, "-2147483649.0", "refused"},
        {Target::Int32, "2147483647.9", "2147483647"},
        {Target::Int32, "null", "refused"},
        {Target::Int32, "[1]", "refused"},
        {Target::Int32, "{}", "refused"},
        {Target::Uint8, "300", "44"},
        {Target::Uint8, "2.7", "2"},
        {Target::Uint8, "true", "1"},
        {Target::Uint8, "300.0", "refused"},
        {Target::Uint16, "70000", "4464"},
        {Target::Uint16, "-1", "65535"},
        {Target::Uint32, "-1", "4294967295"},
        {Target::Uint32, "-1.0", "refused"},
        {Target::Uint32, "-0.5", "refused"},
        {Target::Uint32, "4294967295.5", "4294967295"},
        {Target::Uint32, "4294967296.0", "refused"},
        {Target::Uint64, "true", "refused"},
        {Target::Uint64, "-1", "-1/18446744073709551615"},
        {Target::Uint64, "1.9", "1/1"},
        {Target::Uint64, "1e30", "refused"},
        {Target::Float, "0.1", "0.10000000149011612"},
        {Target::Float, "true", "1.0"},
        {Target::Float, "2", "2.0"},
        {Target::Float, "1e300", "refused"},
        {Target::Double, "true", "refused"},
        {Target::Double, "2", "2.0"},
        {Target::Double, "18446744073709551615", "1.8446744073709552e+19"},
        {Target::Enum, "true", "refused"},
        {Target::Enum, "7", "7"},
        {Target::Enum, "2.9", "2"},
        {Target::Enum, "\"smLast\"", "refused"},
        {Target::Bool, "1", "refused"},
        {Target::Bool, "\"true\"", "refused"},
        {Target::Bool, "true", "true"},
        {Target::String, "5", "refused"},
        {Target::String, "true", "refused"},
        {Target::String, "\"x\"", "x"},
        {Target::StringList, "[\"a\",1]", "refused"},
        {Target::StringList, "[\"a\",\"b\"]", "[\"a\",\"b\"]"},
        {Target::StringList, "[]", "[]"},
        {Target::StringList, "\"a\"", "refused"},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(readAsTarget(row.target, row.value), row.expected)
            << "value " << row.value << " target " << static_cast<int>(row.target);
    }

    // The default variant: a refused type gives the default.
    const Json json = parse(R"({"port":"5000"})");
    // Starting at 99 shows that the default is really stored: the text "5000" is refused and port
    // becomes 0, not 99.
    int32_t port = 99;
    getOptionalOrDefault("port", port, json, 0);
    EXPECT_EQ(port, 0);
    getOptionalOrDefault("Port", port, parse(R"({"Port":5})"), 3);
    EXPECT_EQ(port, 5);
    getOptionalOrDefault("port", port, parse(R"({"Port":5})"), 3);
    EXPECT_EQ(port, 3) << "keys are case-sensitive";

    // Arrays of records: elements that are not objects become default records.
    std::vector<SampleItem> items;
    // Neither the 5 nor the empty object is dropped, so the list has two items. Both went through
    // the item's reader, which is why their weight is 9 and not 4.
    ASSERT_TRUE(getOptional("v", items, parse(R"({"v":[5,{}]})")));
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].label, "");
    EXPECT_EQ(items[0].weight, 9) << "the element reader's default";
    EXPECT_EQ(items[1].weight, 9);
}

TEST(RecordBinding, ReaderResetsThenReadsAndWriterSortsKeys) {
    SampleRecord record;
    // The key count appears twice, with 5 and then 6, and the later one has to win. The item is
    // present but has no weight.
    ASSERT_TRUE(deserializeRecord(
        R"({"enabled":false,"count":5,"name":"n","tags":["a"],"item":{"label":"x"},"hidden":"h","count":6})",
        record));
    EXPECT_FALSE(record.enabled);
    EXPECT_EQ(record.count, 6) << "the last occurrence of a key wins";
    EXPECT_EQ(record.item.label, "x");
    EXPECT_EQ(record.item.weight, 9);
    EXPECT_EQ(record.hidden, "h");
    // Keys come out in alphabetical order, not table order. The hidden member was read as "h" but
    // is marked as not written, so it is missing here.
    EXPECT_EQ(serializeRecord(record),
              R"({"count":6,"enabled":false,"gain":0.5,"item":{"label":"x","weight":9},"items":[],"mode":0,)"
              R"("name":"n","port":66,"ratio":1.75,"tags":["a"]})");

    // A second read starts from the reset values, not from what was there.
    ASSERT_TRUE(deserializeRecord(R"({"port":1})", record));
    EXPECT_TRUE(record.enabled);
    EXPECT_EQ(record.count, 7) << "orDefault";
    EXPECT_EQ(record.name, "");
    EXPECT_TRUE(record.tags.empty());
    EXPECT_EQ(record.item.label, "") << "nested record reset by the enclosing reset";
    EXPECT_EQ(record.item.weight, 4) << "absent key: nested record keeps its reset value";
}

TEST(RecordBinding, NestedRecordUnderNonObjectValueTakesReaderDefaults) {
    // The key is present, so the nested reader runs even though the value is no object. It finds
    // no members and leaves weight at 9, unlike an absent key, which leaves 4.
    for (const char *value : {"null", "5", "[]", "\"s\""}) {
        SampleRecord record;
        record.item.label = "old";
        ASSERT_TRUE(deserializeRecord((std::string(R"({"item":)") + value + "}").c_str(), record));
        EXPECT_EQ(record.item.label, "") << value;
        EXPECT_EQ(record.item.weight, 9) << value;
    }
}

TEST(RecordBinding, FloatMembersAreWrittenWithAFractionalPart) {
    SampleRecord record;
    // A whole number read into a double is written back as 2.0, so the text still shows that the
    // member is not an integer.
    ASSERT_TRUE(deserializeRecord(R"({"ratio":2,"gain":0.1})", record));
    const std::string text = serializeRecord(record);
    EXPECT_NE(text.find("\"ratio\":2.0"), std::string::npos) << text;
    EXPECT_NE(text.find("\"gain\":0.10000000149011612"), std::string::npos) << text;
}

TEST(RecordBinding, RequiredKeyFailsTheReadAndTheEnclosingArray) {
    StrictRecord strict;
    EXPECT_FALSE(deserializeRecord(R"({"after":"a"})", strict));
    // A required key of the wrong type counts as missing.
    EXPECT_FALSE(deserializeRecord(R"({"id":5})", strict));
    EXPECT_FALSE(deserializeRecord("[]", strict));
    EXPECT_TRUE(deserializeRecord(R"({"id":"i","after":"a"})", strict));
    // The lower-level reader reports the failure by throwing, where deserializeRecord returns
    // false. The id was "i" from the successful read above, so the empty id afterwards proves that
    // the reset comes first.
    EXPECT_THROW(from_json(parse("{}"), strict), RecordReadError);
    EXPECT_EQ(strict.id, "") << "reset before the failure";

    std::vector<StrictRecord> list(1);
    list[0].id = "kept";
    // The first element reads well and the second lacks its id. The list is replaced as a whole or
    // not at all, so "a" must not appear and "kept" must stay.
    EXPECT_FALSE(getOptional("v", list, parse(R"({"v":[{"id":"a"},{}]})")));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, "kept");
}

TEST(RecordText, UnreadableTextsLeaveTheRecordUntouched) {
    SampleRecord record;
    record.name = "held";
    // Trailing text, comments, single quotes and a cut-off word are all refused before the reset,
    // so the name is still there.
    for (const char *text : {"", "{", "{} x", "// c\n{}", "{\"a\":1 /* c */}", "{'a':1}", "nul"}) {
        EXPECT_FALSE(deserializeRecord(text, record)) << text;
        EXPECT_EQ(record.name, "held") << text;
    }
    EXPECT_FALSE(deserializeRecord(nullptr, record));
    EXPECT_EQ(record.name, "held");
    for (const char *text : {"[]", "5", "\"s\"", "null", " {} "}) {
        // A successful read clears the name, so it is set again for the next text. Without that,
        // later rows could not show that a reset took place.
        record.name = "held";
        EXPECT_TRUE(deserializeRecord(text, record)) << text;
        EXPECT_EQ(record.name, "") << text;
    }
}

// Texts of a given length (a network payload, a file): nothing but white
// space may follow the value, and a NUL byte is not white space.
TEST(RecordText, SizedTextsEndWithTheirValue) {
    struct Case {
        std::string text;
        // jsonTextError's answer; empty for a text that parses.
        std::string error;
    };
    using namespace std::string_literals;
    const Case cases[] = {
        {"[1]"s, ""},
        {" [1] \n\t"s, ""},
        {"[1]\0"s, "not JSON at line 1 column 4"},
        {"[1]\0garbage"s, "not JSON at line 1 column 4"},
        {"{}\0{}"s, "not JSON at line 1 column 3"},
        {"[1]\n \0"s, "not JSON at line 2 column 2"},
        {"\0[1]"s, "not JSON at line 1 column 1"},
        {"\"a\0b\""s, "not JSON at line 1 column 3"},
        {"[1] x"s, "not JSON at line 1 column 5"},
        // The NUL is the fault, whatever follows it; what comes before it
        // is judged as any text.
        {"[1]\0"s + std::string(300, '['), "not JSON at line 1 column 4"},
        {std::string(300, '[') + "\0"s, "nested deeper than 256 levels"},
        // A number too large for a double, where it begins.
        {"[1e400]"s, "not JSON at line 1 column 2"},
        {"{\"a\":\n  -1e400}"s, "not JSON at line 2 column 3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        // The marker shows whether a failed parse wrote to its output. The pointer and size are
        // passed below so that embedded NUL bytes reach the parser.
        Json json = "untouched";
        EXPECT_EQ(parseJsonText(c.text.data(), c.text.size(), json), c.error.empty());
        if (!c.error.empty()) {
            EXPECT_EQ(json, Json("untouched"));
        }
        EXPECT_EQ(jsonTextError(c.text.data(), c.text.size()), c.error);
    }
}

TEST(RecordText, NestingDeeperThanTheLimitIsRefused) {
    // Builds that many arrays inside one another; a depth of 3 gives [[[]]].
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    Json json;
    // The limit itself is allowed, and one level more is not.
    EXPECT_TRUE(parseJsonText(nested(kMaxJsonDepth).c_str(), json));
    EXPECT_FALSE(parseJsonText(nested(kMaxJsonDepth + 1).c_str(), json));
    SampleRecord record;
    EXPECT_FALSE(deserializeRecord(nested(10000).c_str(), record));
    const std::string deepObject = "{\"tags\":" + nested(10000) + "}";
    EXPECT_FALSE(deserializeRecord(deepObject.c_str(), record));
    // Brackets inside strings do not count.
    const std::string inString = "{\"name\":\"" + std::string(1000, '[') + "\\\"\"}";
    ASSERT_TRUE(deserializeRecord(inString.c_str(), record));
    // The 1000 brackets and the one escaped quote make 1001 characters.
    EXPECT_EQ(record.name.size(), 1001u);
}

TEST(RecordText, TextsTheCodeWrapsMayNestAFewLevelsMore) {
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // Two levels too deep for a plain call, and accepted when the caller asks for exactly two
    // more. Asking for one more is not enough.
    const std::string wrapped = nested(kMaxJsonDepth + 2);
    Json json;
    EXPECT_FALSE(parseJsonText(wrapped.data(), wrapped.size(), json));
    EXPECT_TRUE(parseJsonText(wrapped.data(), wrapped.size(), json, kMaxJsonDepth + 2));
    EXPECT_FALSE(parseJsonText(wrapped.data(), wrapped.size(), json, kMaxJsonDepth + 1));
    // No caller may ask for more than the wrapper levels.
    const std::string deeper = nested(kMaxJsonDepth + kMaxJsonWrapperLevels + 1);
    // The requested 100000 is capped at the plain limit plus the wrapper levels, so a text one
    // level beyond that sum still fails.
    EXPECT_FALSE(parseJsonText(deeper.data(), deeper.size(), json, 100000));
    // The nesting alone, as the reader judges it.
    EXPECT_TRUE(jsonNestingWithinLimit(nested(kMaxJsonDepth).c_str(), 2 * kMaxJsonDepth));
    // The length given above is twice the depth, one opening and one closing bracket per level.
    EXPECT_FALSE(jsonNestingWithinLimit(wrapped.data(), wrapped.size()));
    // Just the nesting is judged here, so nine bytes that are not JSON still pass.
    EXPECT_TRUE(jsonNestingWithinLimit("[not json", 9));
    EXPECT_EQ(jsonTextError(wrapped.data(), wrapped.size()), "nested deeper than 256 levels");
}

TEST(RecordText, InvalidUtf8WritesEmptyObjectAndNonAsciiIsKept) {
    SampleRecord record;
    // The byte FF cannot occur in valid UTF-8. Both writers answer with an empty object instead of
    // throwing.
    record.name = "\xFF";
    EXPECT_EQ(serializeRecord(record), "{}");
    EXPECT_EQ(serializeRedacted(record), "{}");
    record.name = "caf\xC3\xA9";
    EXPECT_NE(serializeRecord(record).find("\"name\":\"caf\xC3\xA9\""), std::string::npos);
}

TEST(RecordText, IndentedFormUsesSpaces) {
    StrictRecord strict;
    strict.id = "i";
    // An indent of 2 puts two spaces before each member and one space after the colon, and the
    // keys remain sorted.
    EXPECT_EQ(serializeRecord(strict, 2), "{\n  \"after\": \"\",\n  \"id\": \"i\"\n}");
}

// The text of a large value streamed to a digest: the same text as
// dumpJsonText, in pieces of at most kJsonTextPieceBytes, and never the whole
// text on the heap at once (a piece is all that is held beside the value).
TEST(RecordText, StreamedTextIsTheDumpInPiecesWithoutTheWholeTextHeld) {
    Json large = Json::object();
    Json list = Json::array();
    // The 200 letters in each of 4000 entries come to 800,000 bytes, so holding the whole text
    // would stand out clearly in the heap measure. The accented letter puts multi-byte characters
    // throughout the text.
    for (int i = 0; i < 4000; ++i) {
        list.push_back(Json{{"name", "caf\xC3\xA9 " + std::to_string(i)}, {"pem", std::string(200, 'A')}});
    }
    large["list"] = std::move(list);
    struct Case {
        const char *what;
        Json value;
        int indent;
    };
    const std::vector<Case> cases = {
        {"compact, about 1 MB", large, -1},
        {"indented", large, 2},
        {"small", parse(R"({"a":[1,2.5,"x"]})"), -1},
        {"empty object", Json::object(), -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The expected text is built before the heap is measured, so its memory belongs to the
        // baseline and is not counted against the writer.
        const std::string expected = dumpJsonText(c.value, c.indent);
        std::string streamed;
        std::size_t pieces = 0;
        std::size_t largestPiece = 0;
        const std::size_t heapBefore = heapBytesInUse();
        std::size_t heapGrowth = 0;
        ASSERT_TRUE(writeJsonText(c.value, c.indent, [&](const char *data, std::size_t size) {
            // What the heap holds beyond the copy the test keeps, before
            // this piece joins it.
            const std::size_t now = heapBytesInUse();
            // The capacity is used, not the size, because it is what the growing string has
            // reserved. Taking it off leaves what the writer holds.
            const std::size_t kept = heapBefore + streamed.capacity();
            // These numbers are unsigned, so subtracting when now is below kept would wrap to a
            // huge value; such a sample counts as 0.
            heapGrowth = std::max(heapGrowth, now > kept ? now - kept : 0);
            ++pieces;
            largestPiece = std::max(largestPiece, size);
            streamed.append(data, size);
        }));
        EXPECT_EQ(streamed, expected);
        EXPECT_LE(largestPiece, kJsonTextPieceBytes);
        // This is the size divided by the piece length, rounded up. With pieces of 100 bytes, a
        // text of 250 would need (250 + 99) / 100 = 3. A writer that sent many short pieces would
        // fail here.
        EXPECT_EQ(pieces, (expected.size() + kJsonTextPieceBytes - 1) / kJsonTextPieceBytes);
        // Beside the test's own copy, the writer holds one piece and its
        // small state, far from the text's megabytes.
        EXPECT_LT(heapGrowth, 4 * kJsonTextPieceBytes) << expected.size();
    }
}

TEST(RecordText, AStreamedValueThatCannotBeWrittenFails) {
    Json bad = Json::object();
    bad["name"] = "\xFF";
    std::size_t pieces = 0;
    // The streaming writer returns false for bad UTF-8, whereas dumpJsonText turns the same value
    // into "{}". A caller that streams has to check the result.
    EXPECT_FALSE(writeJsonText(bad, -1, [&](const char *, std::size_t) { ++pieces; }));
    EXPECT_EQ(dumpJsonText(bad, -1), "{}");
    // A sink that throws ends the writing as a failure, not an exception.
    EXPECT_FALSE(writeJsonText(parse(R"({"a":1})"), -1, [](const char *, std::size_t) { throw 1; }));
}

TEST(RecordText, RedactionHidesNonEmptySecretsAtAnyDepth) {
    // The match is on key names, so "keys" keeps its value and so does a name whose value happens
    // to be "key". Secrets are found inside nested objects and lists. Empty strings stay empty, so
    // a reader can still see that no secret was set.
    Json json = parse(R"({"cryptoPassword":"0A0B","apiKey":"","inner":{"key":"k","keys":"v",)"
                      R"("list":[{"certificateKey":"c"}],"certStorePasswordHex":["p",""]},"name":"key"})");
    // The value is changed in place, so a caller that still needs the secrets has to redact a
    // copy.
    redactSecrets(json);
    EXPECT_EQ(json.dump(), R"({"apiKey":"","cryptoPassword":"***","inner":{"certStorePasswordHex":["***",""],)"
                           R"("key":"***","keys":"v","list":[{"certificateKey":"***"}]},"name":"key"})");
}

TEST(AttachedDocument, ReadWriteAndLifecycle) {
    SampleRecord record;
    readAttachedJson(parse(R"({"_attached":[1,2]})"), record);
    EXPECT_EQ(record.attachedDocument().value().dump(), "[1,2]");
    readAttachedJson(parse(R"({"other":1})"), record);
    EXPECT_EQ(record.attachedDocument().value().dump(), "[1,2]") << "absent key keeps the document";

    Json object = Json::object();
    writeAttachedJson(object, record);
    EXPECT_EQ(object.dump(), R"({"_attached":[1,2]})");
    // An attachment needs an object to hold its key, so a number is left as it was.
    Json number = 5;
    writeAttachedJson(number, record);
    EXPECT_EQ(number.dump(), "5");

    record.fillExample();
    record.name = "n";
    // A copy takes the base part along with the members: both the example mark and the attached
    // document.
    SampleRecord copy(record);
    EXPECT_TRUE(copy.isExample());
    EXPECT_EQ(copy.attachedDocument(), record.attachedDocument());

    // The two parts behave differently in a move. The name leaves the source, but the attached
    // document and the example mark are copied, so the source still has them.
    SampleRecord moved(std::move(record));
    EXPECT_EQ(moved.name, "n");
    EXPECT_EQ(record.name, ""); // NOLINT(bugprone-use-after-move): moved-from state is specified
    EXPECT_EQ(record.attachedDocument().value().dump(), "[1,2]") << "the base part is copied by a move";
    EXPECT_TRUE(record.isExample());

    SampleRecord assigned;
    // Move assignment follows the same rule as move construction: both sides end up with the
    // document.
    assigned = std::move(moved);
    EXPECT_EQ(assigned.attachedDocument().value().dump(), "[1,2]");
    EXPECT_EQ(moved.attachedDocument().value().dump(), "[1,2]");

    // Clearing resets the record's own members. Code that reuses a record must not expect the
    // attached document to be gone.
    record.clear();
    EXPECT_TRUE(record.isExample()) << "clear leaves the base part alone";
    EXPECT_FALSE(record.attachedDocument().isNull());
}

// What the configuration reference takes from a table: each key's JSON
// type and nested record, whether it is required, its range, and a writer
// of the member that works even for a key that is never written.
TEST(FieldTable, EachEntryTellsWhatItsKeyHolds) {
    struct Expected {
        const char *key;
        const char *type;
        const std::type_info *record;
    };
    // These stand in the order of the record's table, as they are compared by index. A new field
    // in the table needs a new entry at the same place.
    const Expected expected[] = {
        {"enabled", "boolean", nullptr},     {"count", "integer", nullptr},
        {"port", "integer", nullptr},        {"gain", "number", nullptr},
        {"ratio", "number", nullptr},        {"mode", "integer", nullptr},
        {"name", "string", nullptr},         {"tags", "array of strings", nullptr},
        {"item", "object", &typeid(SampleItem)}, {"items", "array of objects", &typeid(SampleItem)},
        {"hidden", "string", nullptr},
    };
    const RecordTable<SampleRecord> &table = recordTable<SampleRecord>();
    // The test stops here if the sizes differ, since the loop below would otherwise read past the
    // end of the expected list.
    ASSERT_EQ(table.size(), sizeof(expected) / sizeof(expected[0]));
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(expected[i].key);
        const FieldShape &shape = table[i].shape;
        EXPECT_STREQ(table[i].key, expected[i].key);
        EXPECT_STREQ(shape.type, expected[i].type);
        if (expected[i].record == nullptr) {
            EXPECT_EQ(shape.record, nullptr);
        } else {
            ASSERT_NE(shape.record, nullptr);
            // The type descriptions are compared by value, because one type may have several
            // type_info objects at different addresses.
            EXPECT_TRUE(*shape.record == *expected[i].record);
        }
        EXPECT_FALSE(shape.required);
        EXPECT_FALSE(shape.ranged);
        // Even the hidden entry has this writer, which the check further down relies on.
        EXPECT_TRUE(table[i].value);
    }
    EXPECT_TRUE(recordTable<StrictRecord>().front().shape.required);

    SampleRecord record;
    record.hidden = "kept";
    Json written;
    to_json(written, record);
    EXPECT_FALSE(written.contains("hidden"));
    Json value = Json::object();
    // The last entry is the hidden one. Its ordinary write is switched off, but value still puts
    // the member into the object, so its content can be shown.
    table.back().value(record, value);
    EXPECT_EQ(value, Json({{"hidden", "kept"}}));

    // Without this flag the test would pass silently if the table had no port entry, as the range
    // checks inside the loop would not run.
    bool sawPort = false;
    for (const FieldEntry<NetworkAddress> &entry : recordTable<NetworkAddress>()) {
        // The null check has to come first, since building a std::string from a null pointer is
        // undefined.
        if (entry.key != nullptr && std::string(entry.key) == "port") {
            sawPort = true;
            EXPECT_TRUE(entry.shape.ranged);
            EXPECT_EQ(entry.shape.low, 0);
            EXPECT_EQ(entry.shape.high, kMaxPort);
        }
    }
    EXPECT_TRUE(sawPort);
}

// One classification of a member's type gives both the page's type and the
// audit's words for what belongs: the two cannot say different things.
TEST(FieldTable, OneClassificationGivesThePageAndTheAuditTheirWords) {
    struct Row {
        const char *page;
        const char *audit;
    };
    const Row rows[] = {
        {binding::jsonTypeName<bool>(), binding::expectedKind<bool>()},
        {binding::jsonTypeName<uint16_t>(), binding::expectedKind<uint16_t>()},
        {binding::jsonTypeName<SampleMode>(), binding::expectedKind<SampleMode>()},
        {binding::jsonTypeName<float>(), binding::expectedKind<float>()},
        {binding::jsonTypeName<std::string>(), binding::expectedKind<std::string>()},
        {binding::jsonTypeName<SampleItem>(), binding::expectedKind<SampleItem>()},
        {binding::jsonTypeName<JsonDocument>(), binding::expectedKind<JsonDocument>()},
        {binding::jsonTypeName<std::vector<bool>>(), binding::expectedKind<std::vector<bool>>()},
        {binding::jsonTypeName<std::vector<uint16_t>>(), binding::expectedKind<std::vector<uint16_t>>()},
        {binding::jsonTypeName<std::vector<double>>(), binding::expectedKind<std::vector<double>>()},
        {binding::jsonTypeName<std::vector<std::string>>(), binding::expectedKind<std::vector<std::string>>()},
        {binding::jsonTypeName<std::vector<SampleItem>>(), binding::expectedKind<std::vector<SampleItem>>()},
    };
    // The words are not one-to-one. Integer members are "integer" on the page but "a number" to
    // the audit, the same words it uses for float. An enum counts as an integer, and a
    // JsonDocument member takes any JSON.
    const Row expected[] = {
        {"boolean", "a boolean"},
        {"integer", "a number"},
        {"integer", "a number"},
        {"number", "a number"},
        {"string", "a string"},
        {"object", "an object"},
        {"any JSON", "another type"},
        {"array of booleans", "an array of booleans"},
        {"array of integers", "an array of numbers"},
        {"array of numbers", "an array of numbers"},
        {"array of strings", "an array of strings"},
        {"array of objects", "an array of objects"},
    };
    // Both lists are walked with one index, so unequal lengths must end the test before the loop.
    ASSERT_EQ(sizeof(rows) / sizeof(rows[0]), sizeof(expected) / sizeof(expected[0]));
    for (std::size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
        EXPECT_STREQ(rows[i].page, expected[i].page) << i;
        EXPECT_STREQ(rows[i].audit, expected[i].audit) << i;
    }
}

// The marks that say nothing acts on a key reach its shape, and only there:
// reading and writing are those of the plain entry.
TEST(FieldTable, InertMarksReachTheShapeAlone) {
    const FieldEntry<SampleRecord> plain = field("name", &SampleRecord::name);
    const FieldEntry<SampleRecord> inert = field("name", &SampleRecord::name).inert();
    // This mark sets inert as well and adds a reason, while inert alone leaves the reason null.
    // Code that wants to print the reason must therefore test the pointer, not the inert flag.
    const FieldEntry<SampleRecord> warned = field("name", &SampleRecord::name).warnedWhenSet("nothing checks it");
    EXPECT_FALSE(plain.shape.inert);
    EXPECT_EQ(plain.shape.withoutEffect, nullptr);
    EXPECT_TRUE(inert.shape.inert);
    EXPECT_EQ(inert.shape.withoutEffect, nullptr);
    EXPECT_TRUE(warned.shape.inert);
    EXPECT_STREQ(warned.shape.withoutEffect, "nothing checks it");
    for (const FieldEntry<SampleRecord> *entry : {&inert, &warned}) {
        SampleRecord record;
        // The entry is used directly, without a whole record table, so what is tested is its own
        // read and write.
        ASSERT_TRUE(entry->read(record, Json({{"name", "n"}})));
        EXPECT_EQ(record.name, "n");
        Json written = Json::object();
        entry->write(record, written);
        EXPECT_EQ(written, Json({{"name", "n"}}));
    }
}

// A listed entry names a key for the reference and does nothing else: a
// table holding one reads, writes and resets exactly as without it.
TEST(FieldTable, ListedEntriesOnlyName) {
    // There are two ways to list a key. This one wraps an entry for a real member, so it can still
    // show the member's value. The next has no member behind it: its type and nested record come
    // from the template argument, and its value is empty.
    const FieldEntry<SampleRecord> member = listedOnly<SampleRecord>(field("name", &SampleRecord::name));
    const FieldEntry<SampleRecord> bare = listedKey<SampleRecord, std::vector<SampleItem>>("others");
    for (const FieldEntry<SampleRecord> *entry : {&member, &bare}) {
        // These three are empty functions, so code that runs through a table must test them before
        // a call; calling an empty std::function throws.
        EXPECT_FALSE(entry->reset);
        EXPECT_FALSE(entry->read);
        EXPECT_FALSE(entry->write);
    }
    EXPECT_STREQ(member.shape.type, "string");
    EXPECT_TRUE(member.value);
    EXPECT_STREQ(bare.key, "others");
    EXPECT_STREQ(bare.shape.type, "array of objects");
    ASSERT_NE(bare.shape.record, nullptr);
    EXPECT_TRUE(*bare.shape.record == typeid(SampleItem));
    EXPECT_FALSE(bare.value);
}

} // namespace
} // namespace ConfigurationObjects
