#pragma once

// 16-byte identifiers and their text form: "{", 8-4-4-4-12 lower-case
// hexadecimal digits taken from the bytes in memory order, "}" (38 chars).
// Parsing and printing are exact inverses. Callable from any thread.

#include <cstdint>
#include <string>

namespace Utils {

constexpr size_t kUuidSize = 16;
constexpr size_t kUuidTextLength = 38;

// A new random (version 4) identifier in text form. Never the all-zero id:
// when the system generator fails the result is the empty text and a fatal
// line is logged.
std::string generateUuid();

// Writes the 38-character text of the 16 bytes to `out`; true.
bool uuidToString(const uint8_t *uuid, std::string &out);
// The same as uuidToString.
bool uuidToText(const uint8_t *uuid, std::string &out);

// Accepts 36 characters, or 38 in braces; the characters between the digit
// groups are not examined. On failure all 16 bytes of `out` are zeroed, so a
// failed parse never leaves a partial id.
bool parseUuid(const char *text, uint8_t *out);

bool isNullUuid(const uint8_t *uuid);

}  // namespace Utils

// Byte-wise comparison of two 16-byte ids (negative, zero, positive): the
// ordering of maps keyed by identifier.
int uuidCompare(const uint8_t *a, const uint8_t *b);
