// parseUuid over arbitrary text: never reads past the terminator, leaves
// either a complete id that prints back to an equivalent text, or zeros.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "foundation/utils_uuid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    uint8_t out[16];
    memset(out, 0xA5, sizeof(out));
    if (Utils::parseUuid(text.c_str(), out)) {
        std::string printed;
        uint8_t again[16];
        if (!Utils::uuidToString(out, printed) || printed.size() != 38 || !Utils::parseUuid(printed.c_str(), again) ||
            memcmp(out, again, 16) != 0) {
            __builtin_trap();
        }
    } else if (!Utils::isNullUuid(out)) {
        __builtin_trap();
    }
    return 0;
}
