#include "config/packet_capturer.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(PacketCapturer) {
    return {
        field("enabled", &PacketCapturer::enabled).orDefault(false),
        field("maxMb", &PacketCapturer::maxMb).orDefault(10),
        field("filePrefix", &PacketCapturer::filePrefix).orDefault(""),
    };
}

} // namespace ConfigurationObjects
