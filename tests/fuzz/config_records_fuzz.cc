// Feeds arbitrary text to the record readers and writes back what was read.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/bridge.h"
#include "config/json_binding.h"
#include "config/status_upload_configuration.h"
#include "config/zuvanpoint.h"
#include "config/zuvanpoint_cluster.h"

namespace {

template <class R> void readAndWrite(const char *text) {
    R record;
    if (ConfigurationObjects::deserializeRecord(text, record)) {
        const std::string written = ConfigurationObjects::serializeRecord(record);
        (void)ConfigurationObjects::serializeRedacted(record, 2);
        R again;
        // What was written must read back.
        if (!ConfigurationObjects::deserializeRecord(written.c_str(), again) &&
            written != "{}") {
            __builtin_trap();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    readAndWrite<ConfigurationObjects::Bridge>(text.c_str());
    readAndWrite<ConfigurationObjects::Zuvanpoint>(text.c_str());
    readAndWrite<ConfigurationObjects::ZuvanpointCluster>(text.c_str());
    readAndWrite<ConfigurationObjects::StatusUploadConfiguration>(text.c_str());
    return 0;
}
