// Feeds arbitrary text to the group and transmit-parameter readers; what was
// read must write, and what was written must read back to the same text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/advanced_tx_params.h"
#include "config/group.h"
#include "config/group_stats.h"
#include "config/json_binding.h"

namespace {

template <class R> void writeAndReread(const R &record) {
    const std::string written = ConfigurationObjects::serializeRecord(record);
    (void)ConfigurationObjects::serializeRedacted(record, 2);
    if (written == "{}") {
        return;
    }
    R again;
    if (!ConfigurationObjects::deserializeRecord(written.c_str(), again) ||
        ConfigurationObjects::serializeRecord(again) != written) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);

    ConfigurationObjects::Group group;
    if (group.deserialize(text.c_str())) {
        writeAndReread(group);
    }

    ConfigurationObjects::AdvancedTxParams params;
    if (ConfigurationObjects::deserializeAdvancedTxParams(text.c_str(), params)) {
        writeAndReread(params);
    }

    ConfigurationObjects::GroupStats stats;
    if (stats.deserialize(text.c_str())) {
        writeAndReread(stats);
        (void)stats.serializeReport();
    }
    return 0;
}
