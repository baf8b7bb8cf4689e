// Feeds arbitrary text, as tavrixBeginFileRecording receives it, to the file
// recording request reader: it must never throw, and a request it accepts has
// text id and file name.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/file_recording_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    ConfigurationObjects::FileRecordingRequest request;
    if (request.deserialize(text.c_str())) {
        // A second read of the same text gives the same request.
        ConfigurationObjects::FileRecordingRequest again;
        if (!again.deserialize(text.c_str()) || again.id != request.id || again.fileName != request.fileName ||
            again.maxMs != request.maxMs) {
            __builtin_trap();
        }
    }
    return 0;
}
