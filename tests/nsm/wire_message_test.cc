/*
 * Pins the message format from both directions: the writer must produce exact byte strings, and
 * the decoder must turn the same strings into JSON or refuse them. Byte lists stay integers until
 * bytesOf turns them into the strings the codec takes. One parameterized test runs the whole
 * decode table, and the UTF-8 validator is also checked directly at its boundary values.
 */
#include "nsm/wire_message.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

// Appends byte by byte, so zero bytes inside a message are kept; a string built from a C literal
// would stop at the first.
std::string bytesOf(const std::vector<int> &values) {
    std::string out;
    for (int value : values) out.push_back(static_cast<char>(value));
    return out;
}

// Four magic bytes, version 1, type 1, two zero bytes, the node id as length 5 and its bytes, the
// entry count 1, then the entry: id length 1, 0x62 for "b", 3, and 100 as four big-endian bytes.
const std::vector<int> kNorthStateB = {0x5A, 0x56, 0x4E, 0x53, 0x01, 0x01, 0x00, 0x00, 0x05, 0x6E, 0x6F,
                                       0x72, 0x74, 0x68, 0x01, 0x01, 0x62, 0x03, 0x00, 0x00, 0x00, 0x64};
const std::vector<int> kNorthDepartsB = {0x5A, 0x56, 0x4E, 0x53, 0x01, 0x02, 0x00, 0x00, 0x05,
                                         0x6E, 0x6F, 0x72, 0x74, 0x68, 0x01, 0x01, 0x62};

TEST(WireMessageTest, WriterProducesTheKnownBytes) {
    std::string state;
    nsm::WireMessageWriter writer(state, nsm::kWireTypeState, "north", 1);
    writer.addStateEntry("b", 3, 100);
    // The count byte precedes the entries (offset 14 here) but is set after them, so the buffer is
    // complete only once this has run.
    writer.setCount(1);
    EXPECT_EQ(state, bytesOf(kNorthStateB));

    std::string departure;
    nsm::WireMessageWriter departureWriter(departure, nsm::kWireTypeDeparture, "north", 1);
    departureWriter.addDepartureEntry("b");
    departureWriter.setCount(1);
    EXPECT_EQ(departure, bytesOf(kNorthDepartsB));
}

struct DecodeCase {
    const char *name;
    std::vector<int> bytes;
    bool ok;
    const char *json;
};

class WireDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(WireDecodeTest, DecodesOrRefuses) {
    const DecodeCase &c = GetParam();
    nlohmann::json out;
    ASSERT_EQ(nsm::decodeWireMessage(bytesOf(c.bytes), out), c.ok);
    if (c.ok) {
        // nlohmann::json keeps object keys sorted, so the expected text lists them alphabetically,
        // without spaces.
        EXPECT_EQ(out.dump(), c.json);
    }
}

std::vector<int> withTail(std::vector<int> bytes, const std::vector<int> &tail) {
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
}

// Stops after a zero id length, before the count byte, so cases must append the count and entries
// themselves.
const std::vector<int> kEmptyNode = {0x5A, 0x56, 0x4E, 0x53, 0x01, 0x01, 0x00, 0x00, 0x00};

// Refused cases stay close to a decodable message: badMagic ends in 0x54 instead of 0x53, and
// secondEntryMissing counts two entries but carries one. 0xFFFFFFFE reads as -2, so the token is
// signed. 0xED 0xA0 0x80 would be the surrogate U+D800. Case names become test names, so they must
// be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, WireDecodeTest,
    ::testing::Values(
        DecodeCase{"state", kNorthStateB, true, R"({"i":"north","r":[{"r":"b","s":3,"t":100}]})"},
        DecodeCase{"departure", kNorthDepartsB, true, R"({"i":"north","m":1,"r":[{"r":"b"}]})"},
        DecodeCase{"noCountByte", kEmptyNode, false, ""},
        DecodeCase{"countZero", withTail(kEmptyNode, {0x00}), true, R"({"i":"","r":[]})"},
        DecodeCase{"negativeToken", withTail(kEmptyNode, {0x01, 0x01, 0x62, 0x02, 0xFF, 0xFF, 0xFF, 0xFE}), true,
                   R"({"i":"","r":[{"r":"b","s":2,"t":-2}]})"},
        DecodeCase{"overlongNodeId", {0x5A, 0x56, 0x4E, 0x53, 0x01, 0x01, 0x00, 0x00, 0x02, 0xC0, 0x80, 0x00}, false,
                   ""},
        DecodeCase{"badMagic", withTail({0x5A, 0x56, 0x4E, 0x54, 0x01, 0x01, 0x00, 0x00, 0x00}, {0x00}), false, ""},
        DecodeCase{"badVersion", withTail({0x5A, 0x56, 0x4E, 0x53, 0x02, 0x01, 0x00, 0x00, 0x00}, {0x00}), false, ""},
        DecodeCase{"unknownType", withTail({0x5A, 0x56, 0x4E, 0x53, 0x01, 0x03, 0x00, 0x00, 0x00}, {0x00}), false, ""},
        DecodeCase{"nodeIdPastEnd", {0x5A, 0x56, 0x4E, 0x53, 0x01, 0x01, 0x00, 0x00, 0x05, 0x6E}, false, ""},
        DecodeCase{"truncatedToken", withTail(kEmptyNode, {0x01, 0x01, 0x62, 0x03, 0x00, 0x00}), false, ""},
        DecodeCase{"secondEntryMissing", withTail(kEmptyNode, {0x02, 0x01, 0x62, 0x03, 0x00, 0x00, 0x00, 0x01}), false,
                   ""},
        DecodeCase{"surrogateInId", withTail(kEmptyNode, {0x01, 0x03, 0xED, 0xA0, 0x80, 0x03, 0, 0, 0, 1}), false,
                   ""},
        DecodeCase{"fourByteId", withTail(kEmptyNode, {0x01, 0x04, 0xF0, 0x9F, 0x98, 0x80, 0x03, 0, 0, 0, 1}), true,
                   "{\"i\":\"\",\"r\":[{\"r\":\"\xF0\x9F\x98\x80\",\"s\":3,\"t\":1}]}"}),
    [](const ::testing::TestParamInfo<DecodeCase> &info) { return std::string(info.param.name); });

// The overlong pairs hold values that fit a shorter form: 0xC1 0xBF would be U+007F, and 0xE0 0x9F
// 0x80 would be U+07C0.
TEST(WireMessageTest, Utf8RulesAtTheEdges) {
    struct Case {
        std::vector<int> bytes;
        bool valid;
    } cases[] = {
        {{}, true},
        {{0x7F}, true},
        {{0xC2, 0x80}, true},
        {{0xC1, 0xBF}, false},              // overlong two-byte
        {{0xE0, 0x9F, 0x80}, false},        // overlong three-byte
        {{0xEF, 0xBF, 0xBF}, true},
        {{0xF4, 0x8F, 0xBF, 0xBF}, true},   // U+10FFFF
        {{0xF4, 0x90, 0x80, 0x80}, false},  // above U+10FFFF
        {{0xF5, 0x80, 0x80, 0x80}, false},
        {{0xE2, 0x82}, false},              // cut short
        {{0x80}, false},                    // lone continuation
    };
    for (const Case &c : cases) {
        std::string bytes = bytesOf(c.bytes);
        EXPECT_EQ(nsm::isValidUtf8(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()), c.valid)
            << ::testing::PrintToString(c.bytes);
    }
}

}  // namespace
