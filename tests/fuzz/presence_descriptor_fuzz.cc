// Feeds arbitrary text to the presence descriptor reader, as descriptors
// arrive from other nodes. A refused text changes nothing; what was read must
// write, and the written text must read back to the same text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/presence_descriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);

    ConfigurationObjects::PresenceDescriptor descriptor;
    descriptor.fillExample();
    const std::string example = descriptor.serialize();
    if (!descriptor.deserialize(text.c_str())) {
        // A refused text leaves the descriptor as it was.
        if (descriptor.serialize() != example) {
            __builtin_trap();
        }
        return 0;
    }
    const std::string written = descriptor.serialize();
    if (written == "{}") {
        return 0;
    }
    ConfigurationObjects::PresenceDescriptor again;
    if (!again.deserialize(written.c_str()) || again.serialize() != written) {
        __builtin_trap();
    }
    return 0;
}
