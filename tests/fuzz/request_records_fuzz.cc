// Feeds arbitrary text to the readers of the blob header, file recording
// request, external codec descriptor and network device descriptor. The
// readers must never throw; the blob header must write what it read and read
// its own text back to the same text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/blob_info.h"
#include "config/external_codec_descriptor.h"
#include "config/file_recording_request.h"
#include "config/network_device_descriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);

    ConfigurationObjects::BlobInfo blob;
    if (blob.deserialize(text.c_str())) {
        const std::string written = blob.serialize();
        if (written != "{}") {
            ConfigurationObjects::BlobInfo again;
            if (!again.deserialize(written.c_str()) || again.serialize() != written) {
                __builtin_trap();
            }
        }
    }

    ConfigurationObjects::FileRecordingRequest request;
    request.deserialize(text.c_str());

    ConfigurationObjects::ExternalCodecDescriptor codec;
    codec.deserialize(text.c_str());

    ConfigurationObjects::NetworkDeviceDescriptor device;
    if (device.deserialize(text.c_str()) && device.toString().size() > 2047) {
        __builtin_trap();
    }
    return 0;
}
