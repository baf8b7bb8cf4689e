/*
 * Feeds random payloads of several sizes to nine decoders at two engine formats, with output areas
 * from zero to 1000 values. Each decode, and each loss concealment where the decoder offers it,
 * must report no more than the capacity and leave the guard values behind it untouched. A decoder
 * is started once and kept for all size combinations, so state left by earlier random data is part
 * of the test.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "config/rtp_map_entry.h"
#include "support/fake_engine_format.h"
#include "tavrix/codecs/i_decoder.h"
#include "tavrix/codecs/rtp_payload_manager.h"

namespace {

const char *const kDecoders[] = {"ctPcm", "ctG711ulaw", "ctG711alaw", "ctGsm610", "ctG729a",
                                 "ctAmrNb12200", "ctOpus8000", "ctSpxNb8000", "ctCvsd"};

} // namespace

// Payloads far larger than the output area, and random bytes, never write
// past outCapacity (ASan and the guard values would show it).
TEST(DecoderBadInput, OutputNeverPassesCapacity) {
    for (auto format : {std::pair<int, int>{8000, 1}, std::pair<int, int>{16000, 2}}) {
        FakeEngineFormat engine(format.first, format.second);
        RtpPayloadManager manager(&engine);
        manager.setPayloadTable(ConfigurationObjects::builtInRtpMap());
        // The fixed seed repeats the same payloads on each run, so a failure can be reproduced.
        std::mt19937 random(42);
        for (const char *name : kDecoders) {
            SCOPED_TRACE(testing::Message() << name << " " << format.first << "/" << format.second);
            std::unique_ptr<IDecoder> decoder = manager.createDecoder(manager.codecIdForName(name));
            ASSERT_NE(decoder, nullptr);
            ASSERT_TRUE(decoder->start());
            // 479 is odd, so at two channels the area ends in the middle of a frame.
            for (size_t capacity : {size_t{0}, size_t{1}, size_t{100}, size_t{479}, size_t{1000}}) {
                for (size_t bytes : {size_t{1}, size_t{33}, size_t{50000}}) {
                    std::vector<uint8_t> payload(bytes);
                    for (uint8_t &b : payload) b = static_cast<uint8_t>(random());
                    // A valid GSM signature so that GSM decodes every frame.
                    for (size_t i = 0; i < bytes; i += 33) payload[i] = static_cast<uint8_t>(0xD0 | (payload[i] & 0x0F));
                    // Sixteen marked values follow the usable area; a write past capacity changes
                    // one of them.
                    std::vector<int16_t> out(capacity + 16, 0x5A5A);
                    int32_t n = decoder->decode(payload.data(), payload.size(), out.data(), capacity);
                    // The capacity is cast to a signed type so that a negative result compares as
                    // less than it.
                    EXPECT_LE(n, static_cast<int32_t>(capacity));
                    for (size_t i = capacity; i < out.size(); i++) ASSERT_EQ(out[i], 0x5A5A) << "capacity " << capacity;
                    if (decoder->supportsPlc()) {
                        // Concealment reuses the buffer right after a decode, so the guards are
                        // checked a second time.
                        n = decoder->concealLoss(out.data(), capacity);
                        EXPECT_LE(n, static_cast<int32_t>(capacity));
                        for (size_t i = capacity; i < out.size(); i++) ASSERT_EQ(out[i], 0x5A5A);
                    }
                }
            }
            decoder->stop();
        }
    }
}
