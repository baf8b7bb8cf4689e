// Hostile datagrams through the RTP header extension readers and
// RtpPacket::decode. The input is copied into an allocation of exactly its
// size, so any read past the datagram's end is caught; the decoder reads
// every payload byte it is handed, so a payload that runs past the packet is
// caught as well.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "media/rtp_header_extension.h"
#include "tavrix/codecs/i_decoder.h"
#include "tavrix/codecs/rtp_packet.h"

namespace {

class TouchingDecoder : public IDecoder {
public:
    bool start() override { return true; }
    void stop() override {}
    int32_t getCodecSamplingRate() override { return 8000; }
    int32_t getCodecChannels() override { return 1; }
    int32_t decode(const uint8_t *payload, uint64_t payloadBytes, int16_t *out, size_t outCapacity) override {
        size_t n = payloadBytes < outCapacity ? static_cast<size_t>(payloadBytes) : outCapacity;
        for (size_t i = 0; i < n; ++i) {
            out[i] = payload[i];
        }
        return static_cast<int32_t>(n);
    }

protected:
    const char *tag() const override { return "TouchingDecoder"; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[size > 0 ? size : 1]);
    if (size > 0) {
        memcpy(exact.get(), data, size);
    }

    HeaderExtensionInfo info;
    if (extractHeaderExtension(exact.get(), size, info) == 1 && info.valid != 1) {
        abort();
    }
    BlobHeaderInfo blob;
    if (extractBlobHeaderExtension(exact.get(), size, blob) == 2 && blob.valid != 1) {
        abort();
    }

    static std::vector<int16_t> scratch(RtpPacket::kDecodeScratchSamples);
    static TouchingDecoder decoder;
    RtpPacket packet;
    if (packet.load(exact.get(), size)) {
        packet.setDecodeScratch(scratch.data());
        size_t samples = packet.decode(&decoder);
        size_t header = packet.headerLength();
        if (samples > 0 && (header == 0 || header + samples > packet.length())) {
            abort();
        }
        while (packet.consumeDecodedAudio(7) > 0) {
        }
    }
    return 0;
}
