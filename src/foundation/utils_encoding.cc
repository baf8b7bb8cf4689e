/*
 * Turns bytes into hexadecimal or Base64 text and hexadecimal text back into bytes, complements
 * buffers, and computes a CRC-16 and a SHA-256 digest. Hexadecimal output comes from one routine,
 * which the plain form and the digest use without a separator. Hexadecimal input is checked as a
 * whole before the first byte is stored, so a rejected text leaves the output buffer untouched.
 */
#include "foundation/utils_encoding.h"

#include <openssl/evp.h>

#include <cstring>

namespace Utils {

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

// Gives 0 to 15, or -1 for any other character. The terminating zero is one of those, which is
// what stops isHexString inside a short text.
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

std::string binaryToHex(const void *data, size_t count) { return binaryToHexDump(data, count, 0); }

std::string binaryToHexDump(const void *data, size_t count, char separator) {
    std::string text;
    if (data == nullptr || count == 0) {
        return text;
    }
    // One more than needed when there is a separator, as the first byte has none: two bytes
    // reserve 6 and use 5.
    text.reserve(count * (separator != 0 ? 3 : 2));
    const auto *bytes = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < count; ++i) {
        if (i > 0 && separator != 0) {
            text.push_back(separator);
        }
        text.push_back(kHexDigits[bytes[i] >> 4]);
        text.push_back(kHexDigits[bytes[i] & 0x0F]);
    }
    return text;
}

bool isHexString(const char *text, size_t length) {
    if (text == nullptr || text[0] == '\0' || length == 0) {
        return false;
    }
    size_t offset = 0;
    while (true) {
        // A pair must lie wholly within `length`; a terminating zero inside
        // it is not a digit, so a short text fails here.
        if (offset + 2 > length || hexValue(text[offset]) < 0 || hexValue(text[offset + 1]) < 0) {
            return false;
        }
        offset += 2;
        if (offset == length) {
            return true;
        }
        // After a colon the loop demands a whole pair again, so a trailing or doubled colon fails:
        // in "A1:" the offset becomes 3, and 3 + 2 exceeds the length 3.
        if (text[offset] == ':') {
            offset += 1;
        }
    }
}

size_t hexToBinaryWithLength(const char *text, size_t length, uint8_t *out) {
    if (out == nullptr || !isHexString(text, length)) {
        return 0;
    }
    size_t written = 0;
    size_t offset = 0;
    // The text has passed isHexString, so hexValue cannot give -1 here. For "a1:b2" the offset
    // goes 0, 2, 3, 5 and two bytes are written.
    while (offset + 2 <= length) {
        out[written++] = static_cast<uint8_t>(hexValue(text[offset]) << 4 | hexValue(text[offset + 1]));
        offset += 2;
        if (offset < length && text[offset] == ':') {
            offset += 1;
        }
    }
    return written;
}

size_t hexToBinary(const char *text, uint8_t *out) {
    if (text == nullptr || text[0] == '\0') {
        return 0;
    }
    return hexToBinaryWithLength(text, strlen(text), out);
}

std::string base64Encode(const void *data, size_t count) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    if (data == nullptr || count == 0) {
        return text;
    }
    const auto *bytes = static_cast<const uint8_t *>(data);
    // Each started group of three bytes gives four characters: 4 bytes reserve (4 + 2) / 3 * 4 =
    // 8.
    text.reserve((count + 2) / 3 * 4);
    for (size_t i = 0; i < count; i += 3) {
        size_t held = count - i < 3 ? count - i : 3;
        // Bytes fill the 24 bits from the top, and missing ones stay zero. The single byte 0x4D
        // gives 0x4D0000, whose first two six-bit values are 19 and 16, hence "TQ==".
        uint32_t group = static_cast<uint32_t>(bytes[i]) << 16;
        if (held > 1) {
            group |= static_cast<uint32_t>(bytes[i + 1]) << 8;
        }
        if (held > 2) {
            group |= bytes[i + 2];
        }
        text.push_back(kAlphabet[(group >> 18) & 0x3F]);
        text.push_back(kAlphabet[(group >> 12) & 0x3F]);
        text.push_back(held > 1 ? kAlphabet[(group >> 6) & 0x3F] : '=');
        text.push_back(held > 2 ? kAlphabet[group & 0x3F] : '=');
    }
    return text;
}

void invertBytes(void *data, size_t count) {
    if (data == nullptr) {
        return;
    }
    auto *bytes = static_cast<uint8_t *>(data);
    size_t i = 0;
    // Eight words per step; memcpy keeps unaligned buffers legal.
    for (; i + 64 <= count; i += 64) {
        uint64_t words[8];
        memcpy(words, bytes + i, sizeof(words));
        for (uint64_t &w : words) {
            w = ~w;
        }
        memcpy(bytes + i, words, sizeof(words));
    }
    // Takes what is left below 64 bytes: of 70 bytes, one block goes above and 6 go here.
    for (; i < count; ++i) {
        bytes[i] = static_cast<uint8_t>(~bytes[i]);
    }
}

uint16_t crc16Ccitt(const void *data, size_t count) {
    uint16_t crc = 0xFFFF;
    if (data == nullptr) {
        return crc;
    }
    const auto *bytes = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < count; ++i) {
        // The byte enters at the high end because the register shifts left, highest bit first.
        crc ^= static_cast<uint16_t>(bytes[i] << 8);
        for (int bit = 0; bit < 8; ++bit) {
            // The top bit is tested before the shift drops it; the cast cuts the widened result
            // back to 16 bits.
            crc = (crc & 0x8000) != 0 ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
        }
    }
    return crc;
}

std::string sha256Hex(const std::string &text) {
    // Room for the largest digest OpenSSL has; for SHA-256 the call sets size to 32.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
        return std::string();
    }
    return binaryToHex(digest, size);
}

}  // namespace Utils
