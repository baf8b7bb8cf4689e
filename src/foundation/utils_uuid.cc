#include "foundation/utils_uuid.h"

#include <errno.h>
#include <sys/random.h>

#include <cstring>

#include "foundation/i_logger.h"
#include "foundation/utils_encoding.h"

namespace Utils {

namespace {

// Fills the 16 bytes from the kernel's generator; false when it fails.
bool randomBytes(uint8_t *out) {
    size_t got = 0;
    while (got < kUuidSize) {
        ssize_t n = getrandom(out + got, kUuidSize - got, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::string generateUuid() {
    // A failed generator must not hand out the zero id (callers treat it as
    // "no id"), so try again a few times before giving up loudly.
    uint8_t bytes[kUuidSize];
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (randomBytes(bytes)) {
            bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
            bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
            std::string text;
            uuidToString(bytes, text);
            return text;
        }
    }
    if (ILogger *log = processLog()) {
        log->fatal("Utils", "cannot generate an identifier: the system random generator failed (errno %d)", errno);
    }
    return std::string();
}

bool uuidToString(const uint8_t *uuid, std::string &out) {
    if (uuid == nullptr) {
        out.clear();
        return false;
    }
    std::string hex = binaryToHex(uuid, kUuidSize);
    out.clear();
    out.reserve(kUuidTextLength);
    out += '{';
    out.append(hex, 0, 8);
    out += '-';
    out.append(hex, 8, 4);
    out += '-';
    out.append(hex, 12, 4);
    out += '-';
    out.append(hex, 16, 4);
    out += '-';
    out.append(hex, 20, 12);
    out += '}';
    for (char &c : out) {
        if (c >= 'A' && c <= 'F') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return true;
}

bool uuidToText(const uint8_t *uuid, std::string &out) { return uuidToString(uuid, out); }

bool parseUuid(const char *text, uint8_t *out) {
    if (out == nullptr) {
        return false;
    }
    bool ok = false;
    if (text != nullptr) {
        size_t length = strnlen(text, kUuidTextLength + 1);
        const char *body = nullptr;
        if (length == 36 && text[0] != '{') {
            body = text;
        } else if (length == 38) {
            if (text[0] != '{') {
                body = text;
            } else if (text[37] == '}') {
                body = text + 1;
            }
        }
        if (body != nullptr) {
            struct Group {
                size_t offset;
                size_t digits;
            };
            static const Group kGroups[] = {{0, 8}, {9, 4}, {14, 4}, {19, 4}, {24, 12}};
            ok = true;
            uint8_t *next = out;
            for (const Group &g : kGroups) {
                size_t n = hexToBinaryWithLength(body + g.offset, g.digits, next);
                if (n != g.digits / 2) {
                    ok = false;
                    break;
                }
                next += n;
            }
        }
    }
    if (!ok) {
        memset(out, 0, kUuidSize);
    }
    return ok;
}

bool isNullUuid(const uint8_t *uuid) {
    if (uuid == nullptr) {
        return true;
    }
    for (size_t i = 0; i < kUuidSize; ++i) {
        if (uuid[i] != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace Utils

int uuidCompare(const uint8_t *a, const uint8_t *b) {
    if (a == nullptr || b == nullptr) {
        return (a != nullptr) - (b != nullptr);  // a missing id sorts first
    }
    return memcmp(a, b, Utils::kUuidSize);
}
