// wideToUtf8 over arbitrary UTF-16 units (lone surrogates included): the
// result is always well-formed UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/utils_text.h"

namespace {
bool isWellFormedUtf8(const std::string &s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the length: 0xC3 >> 5 is 6, so two bytes. A stray continuation byte
        // such as 0x80 matches no pattern and gets 0.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + len > s.size()) {
            return false;
        }
        uint32_t cp = len == 1 ? c : c & (0xFF >> (len + 1));
        for (size_t k = 1; k < len; ++k) {
            auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) {
                return false;
            }
            cp = cp << 6 | (d & 0x3F);
        }
        // Smallest code point that needs each length, indexed by length. C0 80 decodes to 0 in two
        // bytes, below 0x80, so it is refused as overlong.
        static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The extra unit stays zero and ends the text, as wideToUtf8 is given no length. An odd last
    // byte is dropped.
    std::vector<char16_t> units(size / 2 + 1, 0);
    memcpy(units.data(), data, size / 2 * 2);
    std::string out = Utils::wideToUtf8(units.data());
    if (!isWellFormedUtf8(out)) {
        __builtin_trap();
    }
    return 0;
}
