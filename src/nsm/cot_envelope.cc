/*
 * Wraps a binary election message in a one-line XML event and gets it back out of a received
 * datagram. On the way out, the message becomes base64 in one attribute, and text from the fields
 * is escaped for the place it stands in. On the way in, a datagram without the event's markers is
 * taken as the bare message, so both forms end in decodeWireMessage and come out as JSON text. The
 * remaining helpers check XML names and coordinates, format timestamps and turn JSON members into
 * text. They share no state, and input that cannot be used gives an empty or false result.
 */
#include "nsm/cot_envelope.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <sstream>

#include "config/json_text_reader.h"
#include "foundation/utils_encoding.h"
#include "foundation/utils_text.h"
#include "foundation/utils_time.h"
#include "nsm/wire_message.h"

namespace nsm {

namespace {

// The leading space lets calls be chained right after an element name. Only the value is escaped,
// so name must already be a valid attribute name.
void appendAttribute(std::string &out, const char *name, const std::string &value) {
    out += ' ';
    out += name;
    out += "=\"";
    out += xmlEscape(value);
    out += '"';
}

// Turns {"a":"x<y","n":5} into <a>x&lt;y</a>: members that are not strings are skipped, and text
// that is no JSON object adds nothing. "status" is skipped because buildCotEvent writes that
// element itself.
void appendDetailElements(std::string &out, const std::string &detailJson) {
    if (detailJson.empty()) return;
    nlohmann::json detail;
    if (!ConfigurationObjects::parseJsonText(detailJson.data(), detailJson.size(), detail) || !detail.is_object()) {
        return;
    }
    for (auto it = detail.begin(); it != detail.end(); ++it) {
        // A key that is no element name would break the event's XML.
        if (it.key() == "status" || !it.value().is_string() || !isXmlName(it.key())) continue;
        out += '<';
        out += it.key();
        out += '>';
        out += xmlEscapeText(it.value().get_ref<const std::string &>());
        out += "</";
        out += it.key();
        out += '>';
    }
}

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string buildCotEvent(const CotEventFields &fields, const std::string &message) {
    if (message.empty()) return std::string();
    std::string data = Utils::base64Encode(message.data(), message.size());
    std::string now = formatIsoTimestampMs(fields.nowUtcMs);
    std::string stale = formatIsoTimestampMs(fields.nowUtcMs + fields.staleSecs * 1000);
    std::string out;
    // An estimate that saves reallocations, not a limit; longer fields still fit.
    out.reserve(512 + data.size() + fields.detailJson.size());
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?><event version=\"2.0\"";
    appendAttribute(out, "uid", fields.uid);
    appendAttribute(out, "type", fields.type);
    appendAttribute(out, "time", now);
    appendAttribute(out, "start", now);
    appendAttribute(out, "stale", stale);
    appendAttribute(out, "how", fields.how);
    out += '>';
    if (fields.hasLocation) {
        out += "<point";
        appendAttribute(out, "lat", fields.location.lat);
        appendAttribute(out, "lon", fields.location.lon);
        appendAttribute(out, "ce", fields.location.ce);
        appendAttribute(out, "hae", fields.location.hae);
        appendAttribute(out, "le", fields.location.le);
        out += "/>";
    }
    out += "<detail>";
    if (!fields.callsign.empty()) {
        out += "<contact";
        appendAttribute(out, "callsign", fields.callsign);
        out += "/>";
    }
    out += "<status>";
    out += xmlEscapeText(fields.healthWord);
    out += "</status><__zvtnsm data=\"";
    // Needs no escaping: base64 text has no quote, ampersand or angle bracket.
    out += data;
    out += "\"/>";
    // Must follow the __zvtnsm element: unwrapCotEvent takes the first one it finds, so a detail
    // key of the same name cannot displace the message.
    appendDetailElements(out, fields.detailJson);
    out += "</detail></event>";
    return out;
}

std::string unwrapCotEvent(const uint8_t *bytes, size_t length) {
    if (bytes == nullptr || length == 0) return std::string();
    std::string_view text(reinterpret_cast<const char *>(bytes), length);
    std::string message;
    size_t element = text.find("__zvtnsm");
    // Both markers are needed; with either one absent, the whole datagram is tried as a bare
    // message.
    if (text.find("<event") != std::string_view::npos && element != std::string_view::npos) {
        static constexpr std::string_view kOpening = "data=\"";
        // Searching from the element's name passes over any data attribute that stands earlier in
        // the event.
        size_t start = text.find(kOpening, element);
        if (start == std::string_view::npos) return std::string();
        start += kOpening.size();
        if (start >= text.size()) return std::string();
        size_t end = text.find('"', start);
        if (end == std::string_view::npos) return std::string();
        if (!decodeBase64(std::string(text.substr(start, end - start)), message)) return std::string();
    } else {
        message.assign(text);
    }
    nlohmann::json decoded;
    if (!decodeWireMessage(message, decoded)) return std::string();
    return decoded.dump();
}

std::string unwrapCotEvent(const std::string &bytes) {
    return unwrapCotEvent(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

namespace {

// Replaces ", &, <, > by their entities where the flags ask for it.
std::string escapeXml(const std::string &text, bool quote, bool greater) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // One pass over the input, so the ampersand of an inserted entity is not escaped again.
        if (c == '&') {
            out += "&amp;";
        } else if (c == '<') {
            out += "&lt;";
        } else if (c == '"' && quote) {
            out += "&quot;";
        } else if (c == '>' && greater) {
            out += "&gt;";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string xmlEscape(const std::string &text) { return escapeXml(text, true, false); }

std::string xmlEscapeText(const std::string &text) { return escapeXml(text, false, true); }

bool isXmlName(const std::string &text) {
    if (text.empty()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, bytes from 0x80 up would be negative and fail the comparison
        // below.
        unsigned char c = static_cast<unsigned char>(text[i]);
        bool start = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80;
        bool later = (c >= '0' && c <= '9') || c == '.' || c == '-';
        if (!start && !(i > 0 && later)) return false;
    }
    return true;
}

// Collects six bits per character and emits a byte once eight are there. "TWE=" gives 19, 22 and
// 4: after the second, 1238 >> 4 is 77 ('M'); after the third, the low byte of 79236 >> 2 is 97
// ('a'). The two bits left over are dropped. Older bits shifted out of the accumulator have
// already been emitted.
bool decodeBase64(const std::string &text, std::string &out) {
    out.clear();
    uint32_t accumulator = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=') break;
        int value = base64Value(c);
        if (value < 0) continue;
        accumulator = (accumulator << 6) | static_cast<uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((accumulator >> bits) & 0xFF));
        }
    }
    return !out.empty();
}

std::string formatIsoTimestampMs(int64_t utcMs) {
    time_t seconds = static_cast<time_t>(utcMs / 1000);
    int milliseconds = static_cast<int>(utcMs % 1000);
    // Division truncates toward zero, so times before 1970 leave a negative remainder. For -1 ms,
    // 0 s and -1 ms become -1 s and 999 ms, which prints as 1969-12-31T23:59:59.999Z.
    if (milliseconds < 0) {
        milliseconds += 1000;
        seconds -= 1;
    }
    tm parts{};
    // Fills the local struct, where gmtime would use a buffer shared between threads.
    gmtime_r(&seconds, &parts);
    char whole[32];
    strftime(whole, sizeof(whole), "%Y-%m-%dT%H:%M:%S", &parts);
    char out[48];
    snprintf(out, sizeof(out), "%s.%03dZ", whole, milliseconds);
    return out;
}

std::string isoTimestampMs() { return formatIsoTimestampMs(Utils::utcNowMs()); }

bool isValidLatLon(const std::string &lat, const std::string &lon) {
    std::string latText = lat;
    std::string lonText = lon;
    Utils::trim(latText, " \t\r\n");
    Utils::trim(lonText, " \t\r\n");
    if (latText.empty() || lonText.empty()) return false;
    char *end = nullptr;
    double latValue = std::strtod(latText.c_str(), &end);
    // strtod leaves end at the start of the text when it finds no number there.
    if (end == latText.c_str()) return false;
    double lonValue = std::strtod(lonText.c_str(), &end);
    if (end == lonText.c_str()) return false;
    // strtod also accepts "nan" and "inf".
    if (!std::isfinite(latValue) || !std::isfinite(lonValue)) return false;
    return latValue >= -90.0 && latValue <= 90.0 && lonValue >= -180.0 && lonValue <= 180.0;
}

std::string jsonFieldAsText(const nlohmann::json &object, const char *key) {
    if (!object.is_object()) return std::string();
    auto it = object.find(key);
    if (it == object.end()) return std::string();
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_float()) {
        std::ostringstream stream;
        stream << it->get<double>();
        return stream.str();
    }
    // Must come before the signed test, which is true for unsigned values too:
    // 18446744073709551615 read as int64_t would print as -1.
    if (it->is_number_unsigned()) return std::to_string(it->get<uint64_t>());
    if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
    return std::string();
}

}  // namespace nsm
