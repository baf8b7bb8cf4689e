// findKeyValueInText over arbitrary key and text: copies at most `max`
// bytes and never past the text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/utils_text.h"

// Splits each input into an output capacity, a key ended by a newline and a text, then traps if
// the lookup's count breaks its limits.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) {
        return 0;
    }
    size_t max = data[0] % 64;
    std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    size_t cut = rest.find('\n');
    std::string key = cut == std::string::npos ? std::string() : rest.substr(0, cut);
    std::string text = cut == std::string::npos ? rest : rest.substr(cut + 1);
    std::vector<char> out(max);
    bool found = false;
    // A first byte of 64 makes max 0, and the lookup then gets a null buffer.
    size_t n = Utils::findKeyValueInText(text.c_str(), key.c_str(), out.empty() ? nullptr : out.data(), max, found);
    // Measured with strlen, not text.size(), because a zero byte inside the text ends the C string
    // passed in.
    if (n > max || n > strlen(text.c_str()) || (n > 0 && !found)) {
        __builtin_trap();
    }
    return 0;
}
