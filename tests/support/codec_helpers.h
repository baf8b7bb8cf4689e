#pragma once

#include <cstdint>
#include <vector>

#include "tavrix/codecs/i_decoder.h"
#include "tavrix/codecs/i_encoder.h"

// Sets a codec up as the payload manager does: entity and engine format.
template <typename Codec>
Codec &inFormat(Codec &codec, int rate, int channels) {
    codec.setSamplingRate(rate);
    codec.setChannels(channels);
    codec.setEngineFormat(rate, channels);
    return codec;
}

struct Packet {
    std::vector<uint8_t> bytes;
    uint64_t samplesOut;
};

// addPcm, then encode until it returns 0, as the audio input does.
inline std::vector<Packet> encodeBlock(IEncoder &encoder, const int16_t *pcm, size_t n) {
    std::vector<Packet> packets;
    encoder.addPcm(pcm, n, 0);
    for (;;) {
        std::vector<uint8_t> out(IEncoder::kMaxPacketBytes);
        uint64_t samplesOut = 99999;
        int64_t bytes = encoder.encode(out.data(), out.size(), samplesOut);
        if (bytes <= 0) {
            EXPECT_EQ(samplesOut, 0u);
            break;
        }
        out.resize(static_cast<size_t>(bytes));
        packets.push_back({out, samplesOut});
    }
    return packets;
}

inline std::vector<Packet> encodeBlock(IEncoder &encoder, const std::vector<int16_t> &pcm) {
    return encodeBlock(encoder, pcm.data(), pcm.size());
}

// Decodes one payload into a 40000-sample buffer (the inbound processor's).
inline std::vector<int16_t> decodePayload(IDecoder &decoder, const std::vector<uint8_t> &payload,
                                          size_t capacity = 40000) {
    std::vector<int16_t> out(capacity);
    int32_t n = decoder.decode(payload.data(), payload.size(), out.data(), capacity);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}
