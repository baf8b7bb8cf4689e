#pragma once

// Hexadecimal and Base64 text, byte inversion, CRC-16 and SHA-256.
// Stateless; callable from any thread. Failures show only in the result.

#include <cstddef>
#include <cstdint>
#include <string>

namespace Utils {

// Two upper-case hexadecimal digits per byte, no separator.
std::string binaryToHex(const void *data, size_t count);
// Like binaryToHex with `separator` between bytes (0 means none): "0A:FF".
std::string binaryToHexDump(const void *data, size_t count, char separator);

// True when the first `length` characters are pairs of hexadecimal digits
// (either case), optionally with one ":" between pairs: "A1B2", "a1:b2".
// At least one pair; a text that ends before `length` fails.
bool isHexString(const char *text, size_t length);

// Converts the first `length` characters into bytes, skipping the ":"
// between pairs, and returns the number of bytes written (0 when
// isHexString rejects the text). `out` needs room for length / 2 bytes.
size_t hexToBinaryWithLength(const char *text, size_t length, uint8_t *out);
// hexToBinaryWithLength over the whole text; 0 for a null or empty text.
size_t hexToBinary(const char *text, uint8_t *out);

// Standard Base64 (RFC 4648 alphabet) with "=" padding, no line breaks.
std::string base64Encode(const void *data, size_t count);

// Replaces every byte by its complement, in place; twice restores the data.
void invertBytes(void *data, size_t count);

// CRC-16/CCITT-FALSE: polynomial 0x1021, initial 0xFFFF, no reflection, no
// final xor. "123456789" gives 0x29B1; no bytes give 0xFFFF.
uint16_t crc16Ccitt(const void *data, size_t count);

// SHA-256 of the text's bytes as 64 upper-case hexadecimal digits; the empty
// text if the digest cannot be computed.
std::string sha256Hex(const std::string &text);

}  // namespace Utils
