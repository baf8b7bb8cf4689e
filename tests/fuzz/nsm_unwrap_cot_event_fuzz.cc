// Unwrapping an election datagram (XML event or bare message) over arbitrary
// bytes: no crash, and any result is compact JSON of a decoded message.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

#include "nsm/cot_envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string bytes(reinterpret_cast<const char *>(data), size);
    std::string json = nsm::unwrapCotEvent(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    if (json.empty()) return 0;
    nlohmann::json parsed = nlohmann::json::parse(json, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("i") || !parsed.contains("r") || parsed.dump() != json) {
        __builtin_trap();
    }
    return 0;
}
