// Feeds arbitrary text to the record readers and writes back what was read.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/advanced_tx_params.h"
#include "config/bridge.h"
#include "config/bridging_configuration.h"
#include "config/group.h"
#include "config/json_binding.h"
#include "config/status_upload_configuration.h"
#include "config/zuvanpoint.h"
#include "config/zuvanpoint_cluster.h"

namespace {

// What was read must write, and what was written must read back to the same
// text.
template <class R> void writeAndReread(const R &record) {
    const std::string written = ConfigurationObjects::serializeRecord(record);
    (void)ConfigurationObjects::serializeRedacted(record, 2);
    // A record with nothing to write is exempt from the re-read; only its two serialisations are
    // exercised.
    if (written == "{}") {
        return;
    }
    R again;
    // The comparison is between the first and second written texts, not with the input, whose
    // spacing or member order may rightly differ. The trap kills the process, which the fuzzer
    // records as a crash.
    if (!ConfigurationObjects::deserializeRecord(written.c_str(), again) ||
        ConfigurationObjects::serializeRecord(again) != written) {
        __builtin_trap();
    }
}

// Text the reader refuses is an ordinary outcome and ends here without a check.
template <class R> void readAndWrite(const char *text) {
    R record;
    if (ConfigurationObjects::deserializeRecord(text, record)) {
        writeAndReread(record);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The input has no terminating zero, so it is copied into a string that has one. The readers
    // get c_str(), so a zero byte inside the input ends the text early.
    const std::string text(reinterpret_cast<const char *>(data), size);
    ConfigurationObjects::BridgingConfiguration configuration;
    // Bridges and groups found inside a whole document are checked one by one.
    if (configuration.deserialize(text.c_str())) {
        for (const auto &bridge : configuration.bridges) {
            writeAndReread(bridge);
        }
        for (const auto &group : configuration.groups) {
            writeAndReread(group);
        }
    }
    // The same text goes to each reader in turn, and a refusal by one does not stop the rest.
    readAndWrite<ConfigurationObjects::Group>(text.c_str());
    readAndWrite<ConfigurationObjects::Bridge>(text.c_str());
    // These parameters are first read by a function of their own, so they bypass readAndWrite, but
    // the re-read uses the general reader.
    ConfigurationObjects::AdvancedTxParams params;
    if (ConfigurationObjects::deserializeAdvancedTxParams(text.c_str(), params)) {
        writeAndReread(params);
    }
    readAndWrite<ConfigurationObjects::Zuvanpoint>(text.c_str());
    readAndWrite<ConfigurationObjects::ZuvanpointCluster>(text.c_str());
    readAndWrite<ConfigurationObjects::StatusUploadConfiguration>(text.c_str());
    return 0;
}
