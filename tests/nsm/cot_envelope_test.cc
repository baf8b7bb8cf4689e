/*
 * Checks the XML event that carries an nsm wire message. buildCotEvent() puts the message as
 * base64 into the data attribute of a __zvtnsm element, and unwrapCotEvent() turns such an event,
 * or a bare message, into JSON text. The first tests pin the event's exact text and what the
 * detail JSON may add to it; the later ones feed in broken envelopes and try the escaping, base64,
 * coordinate and JSON helpers. Bad input is expected to show as an empty string or false.
 */
#include "nsm/cot_envelope.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/utils_encoding.h"
#include "nsm/wire_message.h"
#include "support/deep_json.h"

namespace {

// The writer works on `message` itself, so the entry and the count must both be written before the
// return. One entry is added, hence setCount(1).
std::string northStateMessage() {
    std::string message;
    nsm::WireMessageWriter writer(message, nsm::kWireTypeState, "north", 1);
    writer.addStateEntry("b", 3, 100);
    writer.setCount(1);
    return message;
}

// 2026-01-31T12:00:05.250Z
constexpr int64_t kNoonMs = 1769860805250LL;

TEST(CotEnvelopeTest, EventLineIsExactAndUnwrapsToTheMessage) {
    nsm::CotEventFields fields;
    fields.uid = "n1";
    fields.type = "t";
    fields.how = "h";
    fields.callsign = "A\"B";
    // Of these three only `a` becomes an element: `status` yields to healthWord, and `n`, a
    // number, adds nothing.
    fields.detailJson = R"({"status":"x","a":"1<2","n":1})";
    fields.healthWord = "Operational";
    fields.nowUtcMs = kNoonMs;
    // Added to nowUtcMs for the stale time: 12:00:05.250 and 3 seconds give 12:00:08.250.
    fields.staleSecs = 3;
    std::string message = northStateMessage();
    std::string event = nsm::buildCotEvent(fields, message);
    std::string data = Utils::base64Encode(message.data(), message.size());
    EXPECT_EQ(event,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><event version=\"2.0\" uid=\"n1\" type=\"t\" "
              "time=\"2026-01-31T12:00:05.250Z\" start=\"2026-01-31T12:00:05.250Z\" "
              "stale=\"2026-01-31T12:00:08.250Z\" how=\"h\"><detail><contact callsign=\"A&quot;B\"/>"
              "<status>Operational</status><__zvtnsm data=\"" +
                  data + "\"/><a>1&lt;2</a></detail></event>");
    EXPECT_EQ(nsm::unwrapCotEvent(event), R"({"i":"north","r":[{"r":"b","s":3,"t":100}]})");
    // Without an envelope the input is decoded as the message itself, so both forms give the same
    // JSON.
    EXPECT_EQ(nsm::unwrapCotEvent(message), R"({"i":"north","r":[{"r":"b","s":3,"t":100}]})");
    EXPECT_EQ(nsm::buildCotEvent(fields, ""), "");
}

TEST(CotEnvelopeTest, PointAndOddDetailKeys) {
    nsm::CotEventFields fields;
    fields.hasLocation = true;
    // The fourth value comes out as hae. Empty values still print, as empty attributes, rather
    // than being left out.
    fields.location = {"1.5", "-2", "", "10", ""};
    // A key that cannot be an XML element name, with a space in it or a digit in front, is skipped
    // without spoiling the rest.
    fields.detailJson = R"({"x y":"skipped","ok":"&","1a":"skipped"})";
    fields.healthWord = "Down";
    std::string event = nsm::buildCotEvent(fields, northStateMessage());
    EXPECT_NE(event.find("<point lat=\"1.5\" lon=\"-2\" ce=\"\" hae=\"10\" le=\"\"/><detail><status>Down</status>"),
              std::string::npos);
    EXPECT_NE(event.find("<ok>&amp;</ok></detail>"), std::string::npos);
    EXPECT_EQ(event.find("skipped"), std::string::npos);
    // The callsign was left unset, so there is no contact element at all.
    EXPECT_EQ(event.find("contact"), std::string::npos);
}

// The detail text comes from the operator's file: nested deeper than the
// JSON limit it is read as text that is not JSON, and the event has no
// detail elements of its own.
TEST(CotEnvelopeTest, DetailNestedDeeperThanTheLimitAddsNothing) {
    for (DeepJsonShape shape : {DeepJsonShape::arrays, DeepJsonShape::objects}) {
        for (size_t depth : {size_t{256}, size_t{257}, size_t{100000}}) {
            nsm::CotEventFields fields;
            // The shallow `ok` member is the probe: past the limit it vanishes too, because the
            // whole text is refused and not just its deep member.
            fields.detailJson = withDeepMember(R"({"ok":"yes"})", depth, shape);
            const std::string event = nsm::buildCotEvent(fields, northStateMessage());
            EXPECT_EQ(event.find("<ok>yes</ok>") != std::string::npos, depth <= 256)
                << shapeName(shape) << " " << depth;
        }
    }
}

TEST(CotEnvelopeTest, UnwrapRefusesBrokenEnvelopes) {
    const char *cases[] = {
        "<event><__zvtnsm/></event>",                 // no data attribute
        "<event><__zvtnsm data=\"",                    // nothing after it
        "<event><__zvtnsm data=\"WlZOUwEBAAAA",       // no closing quote
        "<event><__zvtnsm data=\"!!!\"/></event>",     // nothing decodes
        "<event><__zvtnsm data=\"WlZOUwEBAAAA\"/>",   // decodes, but no count byte
        "<event>no marker</event>",                    // taken as a bare message
        "",
    };
    // A refusal gives the same empty string as empty input does, so callers cannot tell the two
    // apart.
    for (const char *text : cases) EXPECT_EQ(nsm::unwrapCotEvent(std::string(text)), "") << text;
    // The same message with its count byte is found among other elements.
    EXPECT_EQ(nsm::unwrapCotEvent(std::string("<event><x data=\"Zm9v\"/><__zvtnsm data=\"WlZOUwEBAAAAAA==\"/>")),
              R"({"i":"","r":[]})");
}

TEST(CotEnvelopeTest, EscapesAndBase64) {
    // The attribute form escapes the double quote and leaves `>` alone; the text form does the
    // reverse. Neither touches the apostrophe.
    EXPECT_EQ(nsm::xmlEscape("a\"&<>'"), "a&quot;&amp;&lt;>'");
    EXPECT_EQ(nsm::xmlEscapeText("a\"&<>'"), "a\"&amp;&lt;&gt;'");
    std::string out;
    // The line break is skipped and decoding ends at the padding: `Zm9v` gives foo, `YmE=` gives
    // ba, and junk is ignored.
    EXPECT_TRUE(nsm::decodeBase64("Zm9v\nYmE=junk", out));
    EXPECT_EQ(out, "fooba");
    // Padding in front leaves nothing decoded, which counts as failure, as empty input does.
    EXPECT_FALSE(nsm::decodeBase64("=Zm9v", out));
    EXPECT_FALSE(nsm::decodeBase64("", out));
}

TEST(CotEnvelopeTest, LatLonValidity) {
    // The limits 90 and 180 are themselves valid, surrounding white space is ignored, and a
    // leading number is enough, so 12abc passes as 12.
    struct Case {
        const char *lat;
        const char *lon;
        bool valid;
    } cases[] = {
        {"45.5", "-122.6", true}, {" 90\r\n", "\t180", true}, {"12abc", "3", true}, {"91", "0", false},
        {"0", "-180.5", false},   {"", "0", false},           {"x", "0", false},    {"nan", "0", false},
    };
    for (const Case &c : cases) EXPECT_EQ(nsm::isValidLatLon(c.lat, c.lon), c.valid) << c.lat << " " << c.lon;
}

TEST(CotEnvelopeTest, JsonFieldsAsText) {
    nlohmann::json object = {{"s", "x"}, {"f", 1.23456789}, {"i", -4}, {"b", true}};
    EXPECT_EQ(nsm::jsonFieldAsText(object, "s"), "x");
    // Floats keep six significant digits, so 1.23456789 is rounded to 1.23457.
    EXPECT_EQ(nsm::jsonFieldAsText(object, "f"), "1.23457");
    EXPECT_EQ(nsm::jsonFieldAsText(object, "i"), "-4");
    // A boolean reads the same as a missing field.
    EXPECT_EQ(nsm::jsonFieldAsText(object, "b"), "");
    EXPECT_EQ(nsm::jsonFieldAsText(object, "missing"), "");
}

}  // namespace
