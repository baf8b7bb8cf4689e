// Hex conversion over arbitrary text: never writes more than length / 2
// bytes and agrees with isHexString.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/utils_encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte picks how much of the text the length covers.
    size_t length = data[0] % (size + 4);
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    std::vector<uint8_t> whole(text.size() / 2 + 1);
    size_t n = Utils::hexToBinary(text.c_str(), whole.data());
    if (n > strlen(text.c_str()) / 2) {
        __builtin_trap();
    }
    // Exactly the room the contract promises, so ASan catches an overrun.
    std::vector<uint8_t> part(length / 2);
    bool valid = Utils::isHexString(text.c_str(), length);
    size_t m = Utils::hexToBinaryWithLength(text.c_str(), length, part.empty() ? nullptr : part.data());
    if ((m != 0) != (valid && !part.empty()) || m > length / 2) {
        __builtin_trap();
    }
    return 0;
}
