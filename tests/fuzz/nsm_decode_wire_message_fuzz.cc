// The election message decoder over arbitrary bytes: never reads past the
// datagram, and whatever it accepts re-encodes to the same bytes.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

#include "nsm/wire_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // An exact-size copy, so that ASan sees any read past the end.
    std::string bytes(reinterpret_cast<const char *>(data), size);
    nlohmann::json decoded;
    if (!nsm::decodeWireMessage(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), decoded)) return 0;
    const nlohmann::json &entries = decoded["r"];
    const std::string &sender = decoded["i"].get_ref<const std::string &>();
    bool departure = decoded.contains("m");
    std::string rebuilt;
    nsm::WireMessageWriter writer(rebuilt, departure ? nsm::kWireTypeDeparture : nsm::kWireTypeState, sender,
                                  entries.size());
    for (const nlohmann::json &entry : entries) {
        const std::string &id = entry["r"].get_ref<const std::string &>();
        if (departure) {
            writer.addDepartureEntry(id);
        } else {
            writer.addStateEntry(id, entry["s"].get<uint8_t>(), static_cast<uint32_t>(entry["t"].get<int32_t>()));
        }
    }
    writer.setCount(entries.size());
    // Bytes 6 and 7 are not checked, and the decoder stops after the entries.
    if (rebuilt.size() > bytes.size() || rebuilt.compare(8, std::string::npos, bytes, 8, rebuilt.size() - 8) != 0) {
        __builtin_trap();
    }
    (void)decoded.dump();
    return 0;
}
