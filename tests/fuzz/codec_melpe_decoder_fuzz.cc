// MelpeDecoder::decode over payloads of 0 to 70,000 bytes, at 8000 Hz mono
// and 16000 Hz stereo, at each rate (and one without frame sizes): no crash,
// no write past the output capacity (guard values behind it must survive),
// never more samples than the capacity. Each input gets a new decoder, so
// that an input does the same whatever ran before it; the decoder's state is
// fuzzed across the frames of the payload.
//
// Input: [flags][length: 3 bytes, big-endian, modulo 70,001][capacity byte]
// [bytes...]. flags bit 0: 16000 Hz stereo; bits 1-2: 2400, 1200, 600 or
// 4800 bit/s. The capacity is (capacity byte & 3) rate-frames' worth of
// output plus (capacity byte >> 2) samples, so that every input tests the cut
// at the capacity (whole frames, a partial frame that must not be written)
// while decoding at most three frames: with the inbound processor's 40000 an
// input decodes up to 222 frames, the corpus drifts there for the coverage of
// the repeated synthesis, and the fuzzer manages about a hundred inputs a
// second. The synthesis is fuzzed frame by frame by the codec-level targets;
// the full capacity with a 70,000-byte payload is a unit test.
// The payload is the bytes repeated to the length (zeros when there are
// none), so that short inputs reach long payloads.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "melpe/coder.h"
#include "tavrix/codecs/melpe_decoder.h"

namespace {

constexpr int32_t kRates[4] = {2400, 1200, 600, 4800};
constexpr size_t kMaxPayload = 70000;

std::unique_ptr<MelpeDecoder> makeDecoder(bool wide, int r) {
    auto decoder = std::make_unique<MelpeDecoder>(kRates[r]);
    const int32_t rate = wide ? 16000 : 8000;
    const int32_t channels = wide ? 2 : 1;
    decoder->setSamplingRate(rate);
    decoder->setChannels(channels);
    decoder->setEngineFormat(rate, channels);
    // The rate without frame sizes refuses to start.
    if (decoder->start() != (r < 3)) __builtin_trap();
    return decoder;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 5) return 0;
    std::unique_ptr<MelpeDecoder> made = makeDecoder((data[0] & 1) != 0, (data[0] >> 1) & 3);
    MelpeDecoder &decoder = *made;
    const size_t length = ((size_t(data[1]) << 16) | (size_t(data[2]) << 8) | data[3]) % (kMaxPayload + 1);
    // Engine samples per rate-frame: 8 kHz mono samples times 1 or 4.
    const size_t frameSamples = size_t(melpe::melpeFrameSamples(kRates[(data[0] >> 1) & 3])) * ((data[0] & 1) ? 4 : 1);
    const size_t capacity = frameSamples * (data[4] & 3) + (data[4] >> 2);
    const uint8_t *bytes = data + 5;
    const size_t count = size - 5;
    std::vector<uint8_t> payload(length, 0);
    for (size_t at = 0; count > 0 && at < length; at += count) {
        std::memcpy(payload.data() + at, bytes, std::min(count, length - at));
    }
    std::vector<int16_t> out(capacity + 8, 0x5A5A);
    const int32_t n = decoder.decode(payload.data(), payload.size(), out.data(), capacity);
    if (n < 0 || n > static_cast<int32_t>(capacity)) __builtin_trap();
    for (size_t i = capacity; i < out.size(); i++) {
        if (out[i] != 0x5A5A) __builtin_trap();
    }
    return 0;
}
