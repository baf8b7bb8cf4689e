/*
 * Sends a 1 kHz tone through an encoder and decoder pair made by the payload manager and checks
 * that the tone survives. The manager takes its engine rate and channel count from the format
 * object, so the same codecs run once at 8000 Hz mono and once, with conversion, at 16000 Hz
 * stereo. The checks compare strength at chosen frequencies and overall level, not single samples,
 * because lossy coders change the waveform.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/rtp_map_entry.h"
#include "support/codec_helpers.h"
#include "support/fake_engine_format.h"
#include "support/signal_helpers.h"
#include "tavrix/codecs/rtp_payload_manager.h"

namespace {

// CVSD and AMR are not held to the input level, so levelKept is false for them and only the
// spectrum is checked.
struct Case {
    const char *name;
    bool levelKept;
    // How far the tone must stand above every other quarter-kHz bin.
    double margin;
};

// One second of a -12 dBFS 1 kHz tone through encoder and decoder in 20 ms
// blocks.
std::vector<int16_t> roundTrip(RtpPayloadManager &manager, const std::string &name, int rate, int channels) {
    uint32_t id = manager.codecIdForName(name);
    std::unique_ptr<IEncoder> encoder = manager.createEncoder(id, false);
    std::unique_ptr<IDecoder> decoder = manager.createDecoder(id);
    EXPECT_TRUE(encoder && decoder) << name;
    // ASSERT macros work only in functions that return void. A missing coder is therefore recorded
    // with EXPECT, and the empty result then fails the caller's size check.
    if (!encoder || !decoder) return {};
    encoder->setFramingMs(20);
    EXPECT_TRUE(encoder->start());
    EXPECT_TRUE(decoder->start());
    std::vector<int16_t> out;
    double phase = 0.0;
    for (int block = 0; block < 50; block++) {
        // Each 20 ms block holds exactly 20 cycles of the tone, so blocks join without a jump that
        // would add other frequencies.
        std::vector<int16_t> pcm = signals::tone(1000.0, -12.0, rate, channels, static_cast<size_t>(rate / 50), phase);
        for (const Packet &packet : encodeBlock(*encoder, pcm)) {
            std::vector<int16_t> decoded = decodePayload(*decoder, packet.bytes);
            out.insert(out.end(), decoded.begin(), decoded.end());
        }
    }
    encoder->stop();
    decoder->stop();
    return out;
}

} // namespace

TEST(CodecRoundTrip, ToneComesBackAtOneKilohertz) {
    FakeEngineFormat format(8000, 1);
    RtpPayloadManager manager(&format);
    manager.setPayloadTable(ConfigurationObjects::builtInRtpMap());
    // One bit per sample leaves CVSD's harmonics strong: the tone only has
    // to stay the peak.
    const Case cases[] = {{"ctPcm", true, 10.0},      {"ctG711ulaw", true, 10.0}, {"ctG711alaw", true, 10.0},
                          {"ctCvsd", false, 2.0},     {"ctGsm610", true, 10.0},   {"ctOpus8000", true, 10.0},
                          {"ctAmrNb12200", false, 10.0}, {"ctSpxNb8000", true, 10.0}, {"ctG729a", true, 10.0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int16_t> out = roundTrip(manager, c.name, 8000, 1);
        // One second is 8000 values; the lower bound leaves room for what coders and converters
        // hold back.
        ASSERT_GE(out.size(), 6000u);
        // Skip the coders' start-up.
        const size_t begin = 2000, end = out.size();
        const double atTone = signals::powerAt(out, begin, end, 1000.0, 8000);
        for (double hz = 250.0; hz < 4000.0; hz += 250.0) {
            if (hz == 1000.0) continue;
            EXPECT_GT(atTone, c.margin * signals::powerAt(out, begin, end, hz, 8000)) << hz << " Hz";
        }
        if (c.levelKept) {
            // A sine's RMS lies about 3 dB under its peak, so a -12 dBFS tone reads as -15.
            EXPECT_NEAR(signals::rmsDbfs(out, begin, end), -15.0, 3.0);
        }
    }
}

TEST(CodecRoundTrip, SixteenKilohertzStereoEngine) {
    FakeEngineFormat format(16000, 2);
    RtpPayloadManager manager(&format);
    manager.setPayloadTable(ConfigurationObjects::builtInRtpMap());
    for (const char *name : {"ctG711ulaw", "ctGsm610", "ctOpus16000", "ctG729a", "ctPcm"}) {
        SCOPED_TRACE(name);
        std::vector<int16_t> out = roundTrip(manager, name, 16000, 2);
        ASSERT_GE(out.size(), 24000u);
        std::vector<int16_t> left, right;
        for (size_t i = 0; i + 1 < out.size(); i += 2) {
            left.push_back(out[i]);
            right.push_back(out[i + 1]);
        }
        // Both output channels must be identical, whether or not the codec itself works in mono.
        EXPECT_EQ(left, right);
        // Skipping 4000 values of one channel leaves out the first quarter second.
        EXPECT_NEAR(signals::rmsDbfs(left, 4000, left.size()), -15.0, 3.0);
        EXPECT_GT(signals::powerAt(left, 4000, left.size(), 1000.0, 16000),
                  10.0 * signals::powerAt(left, 4000, left.size(), 3000.0, 16000));
    }
}
