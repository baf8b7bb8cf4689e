#pragma once

// String helpers: splitting, trimming, replacing, safe names, UTF-16 and
// UTF-8 conversion, a key=value search in free text, and decimal number
// parsing with defaults. Stateless; callable from any thread. Failures show
// only in the result (false, 0, the default or an empty text).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Utils {

// Tokens separated by runs of any of `delimiters`; never an empty token.
// With `reverse` the tokens come last first.
std::vector<std::string> split(const std::string &text, const char *delimiters, bool reverse = false);

// Removes trailing, then leading characters of the set, in place.
std::string &trim(std::string &text, const char *characters = " \t\r\n");

// Replaces every occurrence, left to right; inserted text is never
// rescanned. An empty search leaves the text as it is.
std::string replaceAll(std::string text, const std::string &search, const std::string &replacement);

// "\r\n" becomes "\n", in place.
void normalizeLineEndings(std::string &text);

// A name usable as a file or object name: every character that is not
// printable ASCII, white space, ",", "/", ";" or "\\" becomes "_", and the
// names "." and ".." become "_" and "__" so that the result never refers to
// a directory. Null gives the empty text.
std::string makeSafeName(const char *text);

// UTF-8 of a zero-terminated UTF-16 text; an unpaired surrogate becomes
// U+FFFD. Null gives the empty text.
std::string wideToUtf8(const char16_t *text);

// Copies as much of the UTF-8 text as fits in size - 1 bytes without
// cutting a multi-byte character, and writes a terminating zero after it
// when `terminate` (size counts that zero). Malformed text is copied as it
// is and still ends within the buffer. Returns `buffer`.
char *copyUtf8Truncated(char *buffer, const char *text, size_t size, bool terminate);

// Outside text (a datagram's field, a peer's header, a fetched document's
// name) made fit for a log line: every control character (below 0x20 except
// tab, and 0x7F) becomes "\\xNN", so that no stranger can start a new line
// or send a terminal escape, and a text longer than maxBytes is cut there,
// without splitting a UTF-8 character, and ends with "...[N more bytes]".
std::string logSafe(const char *text, size_t length, size_t maxBytes = 200);
std::string logSafe(const std::string &text, size_t maxBytes = 200);

// Length of the well-formed UTF-8 character (RFC 3629: no overlong forms,
// no surrogates, nothing past U+10FFFF) that begins the length bytes at
// bytes, or 0 when none does.
size_t utf8CharacterLength(const unsigned char *bytes, size_t length);

// Outside text made valid UTF-8, so that a record holding it can be written
// as JSON: each byte that does not begin a well-formed character (overlong
// forms, surrogates and values past U+10FFFF included) becomes U+FFFD.
// Valid text comes back unchanged.
std::string validUtf8(const std::string &text);

// ASCII letters compared without regard to case; other bytes must match.
bool equalsIgnoringCase(const std::string &a, const std::string &b);

// Finds `key` in `text` (case-insensitive, possibly inside a longer word),
// then "=" after optional white space, and copies at most `max` characters
// of the value to `out` (not terminated); returns the number copied. A
// quoted value runs to the same quote; a bare one to white space, "," or
// ";". `found` tells whether the key occurs at all.
size_t findKeyValueInText(const char *text, const char *key, char *out, size_t max, bool &found);

// Decimal numbers. Leading white space and "+" are accepted ("-" by the
// signed forms); anything after the digits, no digits, or a value out of
// range fails.
bool parseInt(const char *text, int32_t &out);
int32_t intFromString(const char *text, int32_t defaultValue);
bool parseUnsigned(const char *text, uint32_t &out);
uint32_t unsignedFromString(const char *text, uint32_t defaultValue);

}  // namespace Utils
