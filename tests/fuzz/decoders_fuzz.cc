// Every decoder over arbitrary payloads, in both engine formats and at an
// output capacity taken from the input: no decoder may crash, read past the
// payload or write past the capacity (guard values behind it must survive).
// Each input gets a new decoder, so that an input does the same whatever ran
// before it; the decoder's state is fuzzed within the input: every
// concealment-capable decoder conceals after the payload, and the payload is
// then decoded once more on the state the first round left.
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

// One payload manager per engine format, made once: the built-in payload
// table is read at its set-up, which costs more than a decoder.
struct Managers {
    Format narrow{8000, 1};
    Format wide{16000, 2};
    RtpPayloadManager narrowManager{&narrow};
    RtpPayloadManager wideManager{&wide};

    Managers() {
        narrowManager.setPayloadTable(ConfigurationObjects::builtInRtpMap());
        wideManager.setPayloadTable(ConfigurationObjects::builtInRtpMap());
    }
    RtpPayloadManager &forFormat(int f) { return f == 0 ? narrowManager : wideManager; }
};

// Decodes into `capacity` samples; traps on a count past it or a changed guard.
void decodeChecked(IDecoder &decoder, const std::vector<uint8_t> &payload, size_t capacity) {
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
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Managers managers;
    if (size < 3) return 0;
    RtpPayloadManager &manager = managers.forFormat(data[0] & 1);
    std::unique_ptr<IDecoder> decoder = manager.createDecoder(manager.codecIdForName(kNames[(data[0] >> 1) % kNameCount]));
    if (!decoder || !decoder->start()) __builtin_trap();
    const size_t capacity = static_cast<size_t>(data[1]) * 16 + data[2];
    std::vector<uint8_t> payload(data + 3, data + size);
    decodeChecked(*decoder, payload, capacity);
    decodeChecked(*decoder, payload, capacity);
    return 0;
}
