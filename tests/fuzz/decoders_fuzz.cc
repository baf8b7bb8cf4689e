// Every decoder over arbitrary payloads, in both engine formats and at an
// output capacity taken from the input: no decoder may crash, read past the
// payload or write past the capacity (guard values behind it must survive).
// Decoders live across inputs so that their state is fuzzed too; every
// concealment-capable decoder also conceals after each payload.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "config/rtp_map_entry.h"
#include "foundation/i_logger.h"
#include "tavrix/codecs/i_decoder.h"
#include "tavrix/codecs/i_engine_audio_format.h"
#include "tavrix/codecs/rtp_payload_manager.h"

namespace {

class Format : public IEngineAudioFormat {
public:
    Format(int32_t rate, int32_t channels) : rate_(rate), channels_(channels) {}
    int32_t engineRate() override { return rate_; }
    int32_t engineChannels() override { return channels_; }

private:
    int32_t rate_;
    int32_t channels_;
};

const char *const kNames[] = {"ctPcm", "ctG711ulaw", "ctG711alaw", "ctGsm610", "ctG729a",
                              "ctAmrNb12200", "ctOpus8000", "ctSpxNb8000", "ctCvsd"};
constexpr size_t kNameCount = sizeof(kNames) / sizeof(kNames[0]);

struct Decoders {
    Format narrow{8000, 1};
    Format wide{16000, 2};
    std::unique_ptr<IDecoder> decoders[2][kNameCount];

    Decoders() {
        Format *formats[2] = {&narrow, &wide};
        for (int f = 0; f < 2; f++) {
            RtpPayloadManager manager(formats[f]);
            manager.setPayloadTable(ConfigurationObjects::builtInRtpMap());
            for (size_t i = 0; i < kNameCount; i++) {
                decoders[f][i] = manager.createDecoder(manager.codecIdForName(kNames[i]));
                if (!decoders[f][i] || !decoders[f][i]->start()) __builtin_trap();
            }
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Decoders all;
    if (size < 3) return 0;
    IDecoder &decoder = *all.decoders[data[0] & 1][(data[0] >> 1) % kNameCount];
    const size_t capacity = static_cast<size_t>(data[1]) * 16 + data[2];
    std::vector<uint8_t> payload(data + 3, data + size);
    std::vector<int16_t> out(capacity + 8, 0x5A5A);
    int32_t n = decoder.decode(payload.data(), payload.size(), out.data(), capacity);
    if (n > static_cast<int32_t>(capacity)) __builtin_trap();
    if (decoder.supportsPlc()) {
        n = decoder.concealLoss(out.data(), capacity);
        if (n > static_cast<int32_t>(capacity)) __builtin_trap();
    }
    for (size_t i = capacity; i < out.size(); i++) {
        if (out[i] != 0x5A5A) __builtin_trap();
    }
    return 0;
}
