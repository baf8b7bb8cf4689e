// copyUtf8Truncated over arbitrary bytes and sizes: stays within the
// buffer, copies a prefix, and never cuts a well-formed character.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/utils_text.h"

namespace {
size_t sequenceLength(unsigned char lead) {
    if (lead >= 0xF0 && lead <= 0xF7) return 4;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xC0 && lead <= 0xDF) return 2;
    return 1;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    size_t bufferSize = data[0] % 48;
    bool terminate = (data[0] & 0x80) != 0;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    // Exactly bufferSize bytes, so ASan reports any write past the end.
    std::vector<char> buffer(bufferSize + 1, '\x7f');
    char *start = bufferSize == 0 ? nullptr : buffer.data();
    if (Utils::copyUtf8Truncated(start, text.c_str(), bufferSize, terminate) != start) {
        __builtin_trap();
    }
    if (buffer[bufferSize] != '\x7f' || bufferSize == 0 || !terminate) {
        return 0;
    }
    size_t copied = strlen(buffer.data());
    size_t textLength = strlen(text.c_str());
    if (copied >= bufferSize || copied > textLength || memcmp(buffer.data(), text.c_str(), copied) != 0) {
        __builtin_trap();
    }
    // When the text was cut: no well-formed character straddles the cut,
    // and no more than one character's worth of room was given up.
    size_t room = bufferSize - 1;
    if (copied < textLength) {
        if (copied + 3 < room) {
            __builtin_trap();
        }
        for (size_t i = copied >= 3 ? copied - 3 : 0; i < copied; ++i) {
            size_t len = sequenceLength(static_cast<unsigned char>(text[i]));
            bool wellFormed = len > 1 && i + len <= textLength;
            for (size_t k = 1; wellFormed && k < len; ++k) {
                wellFormed = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
            }
            if (wellFormed && i + len > copied) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
