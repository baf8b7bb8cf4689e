#pragma once

// The optional XML envelope of election messages: one event line that carries
// the binary message base64-encoded in the "data" attribute of an element
// "__zvtnsm", with the node's identity, location and health beside it for
// map displays. Receivers accept both the envelope and the bare message.
//
// Stateless; callable from any thread.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace nsm {

// lat, lon, ce, hae, le as text; empty texts are allowed for the last three.
struct LocationFix {
    std::string lat;
    std::string lon;
    std::string ce;
    std::string hae;
    std::string le;
};

// What one event says besides the message.
struct CotEventFields {
    std::string uid;
    std::string type;
    std::string how;
    std::string callsign;
    std::string detailJson;
    std::string healthWord;
    // Written only when hasLocation.
    bool hasLocation = false;
    LocationFix location;
    // "time" and "start" are nowUtcMs; "stale" is staleSecs later.
    int64_t nowUtcMs = 0;
    int64_t staleSecs = 0;
};

// The event line carrying `message`; empty for an empty message.
std::string buildCotEvent(const CotEventFields &fields, const std::string &message);

// The decoded message of a datagram (an event or a bare message) as compact
// JSON text, or the empty text when it carries none.
std::string unwrapCotEvent(const uint8_t *bytes, size_t length);
std::string unwrapCotEvent(const std::string &bytes);

// Attribute escape: " & < only. Text escape: & < > only.
std::string xmlEscape(const std::string &text);
std::string xmlEscapeText(const std::string &text);
// True for a name an element may carry: a letter, "_" or a non-ASCII byte
// first, then also digits, ".", "-"; no ":" (no namespaces) and not empty.
bool isXmlName(const std::string &text);

// Standard alphabet; other characters are skipped; stops at the first "=".
// True when at least one byte came out.
bool decodeBase64(const std::string &text, std::string &out);

// UTC "2026-01-31T12:00:05.250Z" for a wall-clock time in ms since 1970.
std::string formatIsoTimestampMs(int64_t utcMs);
std::string isoTimestampMs();

// Both trimmed of blanks, tabs, CR and LF, numeric (a numeric prefix is
// enough) and within -90..90 and -180..180.
bool isValidLatLon(const std::string &lat, const std::string &lon);

// A string as it is, a floating-point number with 6 significant digits, an
// integer in decimal, anything else (or a missing member) as empty text.
std::string jsonFieldAsText(const nlohmann::json &object, const char *key);

}  // namespace nsm
