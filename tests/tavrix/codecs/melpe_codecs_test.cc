/*
 * Checks how the MELPe encoder and decoder cut audio into rate frames, at the rates 2400, 1200 and
 * 600. An encoder gets its rate in the constructor, then its input format and block count, and
 * start derives the framing and buffer times from them. PCM goes in through addPcm or encodeBlock,
 * and packets come out holding whole rate frames, with leftover samples kept pending. The decoder
 * takes such payloads and writes whole frames within the given capacity. LogCapture is created
 * before the codecs where messages matter, since start, stop and dropped data are checked through
 * the log.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/codec_helpers.h"
#include "support/log_capture.h"
#include "support/speech_like.h"
#include "tavrix/codecs/melpe_decoder.h"
#include "tavrix/codecs/melpe_encoder.h"

namespace {

// The text must hold exactly one %p conversion, which receives the object address; a result longer
// than 127 characters is cut.
std::string bound(const char *text, const void *object) {
    char line[128];
    snprintf(line, sizeof(line), text, object);
    return line;
}

// Level and tag must match exactly, while the text need just contain the part. Returning a count
// lets a test demand exactly one warning, or none.
size_t linesWith(LogCapture &logs, int32_t level, const std::string &tag, const std::string &part) {
    size_t n = 0;
    for (const auto &line : logs.lines()) {
        if (line.level == level && line.tag == tag && line.text.find(part) != std::string::npos) ++n;
    }
    return n;
}

} // namespace

TEST(MelpeEncoder, OneRateFramePerPacketAt2400) {
    LogCapture logs;
    MelpeEncoder encoder(2400);
    inFormat(encoder, 8000, 1);
    EXPECT_EQ(encoder.getBlockCount(), 1);
    EXPECT_EQ(encoder.getFramingMs(), 0);
    EXPECT_EQ(encoder.getBufferMs(), 50);
    encoder.setFramingMs(60); // whatever the owner asks for is replaced
    ASSERT_TRUE(encoder.start());
    EXPECT_TRUE(logs.has(kLogDebug, "MelpeEncoder", bound("{%p} created encoder", &encoder)));
    // A rate frame lasts 180 / 8000 s = 22.5 ms. The integer getters drop the half millisecond,
    // and the smoothing time keeps it.
    EXPECT_EQ(encoder.getFramingMs(), 22);
    EXPECT_EQ(encoder.getBufferMs(), 22);
    EXPECT_DOUBLE_EQ(encoder.getSmoothingTxMs(), 22.5);
    EXPECT_EQ(encoder.getRtpTsMultiplier(), 8);

    // 640 samples make three frames of 180 and leave 100, which stay pending instead of being
    // padded into a fourth packet.
    std::vector<Packet> packets = encodeBlock(encoder, speechLike(8000, 3 * 180 + 100, -18.0));
    ASSERT_EQ(packets.size(), 3u);
    for (const Packet &p : packets) {
        EXPECT_EQ(p.bytes.size(), 7u);
        EXPECT_EQ(p.samplesOut, 180u);
    }
    EXPECT_EQ(encoder.pendingSamples(), 100u);

    // The decoder turns them back into 180 samples each.
    MelpeDecoder decoder(2400);
    inFormat(decoder, 8000, 1);
    ASSERT_TRUE(decoder.start());
    EXPECT_TRUE(logs.has(kLogDebug, "MelpeDecoder", bound("{%p} created decoder", &decoder)));
    for (const Packet &p : packets) EXPECT_EQ(decodePayload(decoder, p.bytes).size(), 180u);

    encoder.stop();
    decoder.stop();
    EXPECT_TRUE(logs.has(kLogDebug, "MelpeEncoder", bound("{%p} destroyed encoder", &encoder)));
    EXPECT_TRUE(logs.has(kLogDebug, "MelpeDecoder", bound("{%p} destroyed decoder", &decoder)));
    EXPECT_EQ(encodeBlock(encoder, speechLike(8000, 180, -18.0)).size(), 0u) << "a stopped encoder codes nothing";
}

TEST(MelpeEncoder, TwoRateFramesAt1200FromSixteenKilohertzStereo) {
    MelpeEncoder encoder(1200);
    inFormat(encoder, 16000, 2);
    encoder.setBlockCount(2);
    ASSERT_TRUE(encoder.start());
    // One frame at 1200 lasts 67.5 ms, so two last 135 ms. That is 16000 x 2 x 0.135 = 4320
    // interleaved engine samples, but 8000 x 0.135 = 1080 mono samples for the codec.
    EXPECT_EQ(encoder.getFramingMs(), 135);
    EXPECT_DOUBLE_EQ(encoder.getSmoothingTxMs(), 135.0);
    EXPECT_EQ(encoder.packetEngineSamples(), 4320u);
    EXPECT_EQ(encoder.packetCodecSamples(), 1080u);

    // Ten packets' worth of engine audio: the converter holds back its
    // filter delay, so the last packet may wait for more.
    std::vector<int16_t> mono = speechLike(16000, 10 * 2160, -18.0);
    std::vector<int16_t> stereo;
    // Doubling each sample turns 2160 mono samples into the 4320 that one packet needs.
    for (int16_t s : mono) stereo.insert(stereo.end(), {s, s});
    std::vector<Packet> packets = encodeBlock(encoder, stereo);
    ASSERT_GE(packets.size(), 9u);
    ASSERT_LE(packets.size(), 10u);
    for (const Packet &p : packets) {
        // Two rate frames of 11 bytes each.
        EXPECT_EQ(p.bytes.size(), 22u);
        EXPECT_EQ(p.samplesOut, 1080u) << "8 kHz samples coded, not engine samples";
    }
}

TEST(MelpeEncoder, BlockCountsAreKeptWithinTheEncodeArea) {
    struct Case {
        int32_t rate;
        uint16_t asked;
        uint16_t kept;
        uint16_t framingMs;
        bool warned;
    };
    // A frame takes 7 bytes at 2400 and 600 and 11 bytes at 1200, so 4096 bytes hold 585 or 372 of
    // them. The framing is the kept count times the frame time, rounded down: 585 x 22.5 = 13162.5
    // gives 13162. A count of 0 becomes 1 without a warning, and at 600 the pair 585 and 586 marks
    // the exact edge.
    const Case cases[] = {
        {2400, 0, 1, 22, false},     {2400, 2, 2, 45, false},      {2400, 3, 3, 67, false},
        {2400, 1000, 585, 13162, true}, {1200, 1, 1, 67, false},   {1200, 1000, 372, 25110, true},
        {600, 1, 1, 90, false},      {600, 585, 585, 52650, false}, {600, 586, 585, 52650, true},
    };
    for (const Case &c : cases) {
        LogCapture logs;
        MelpeEncoder encoder(c.rate);
        inFormat(encoder, 8000, 1);
        encoder.setBlockCount(c.asked);
        ASSERT_TRUE(encoder.start()) << c.rate;
        EXPECT_EQ(encoder.getBlockCount(), c.kept) << c.rate << " " << c.asked;
        EXPECT_EQ(encoder.getFramingMs(), c.framingMs) << c.rate << " " << c.asked;
        EXPECT_EQ(linesWith(logs, kLogWarning, "MelpeEncoder", "exceeds the 4096-byte packet limit"), c.warned ? 1u : 0u)
            << c.rate << " " << c.asked;
    }
    LogCapture logs;
    MelpeEncoder encoder(2400);
    inFormat(encoder, 8000, 1);
    encoder.setBlockCount(1000);
    ASSERT_TRUE(encoder.start());
    // The message names the time that was asked for, 1000 x 22.5 = 22500 ms, next to the one
    // selected.
    EXPECT_TRUE(logs.has(kLogWarning, "MelpeEncoder",
                         bound("{%p} framing of 22500ms exceeds the 4096-byte packet limit - selected 13162ms", &encoder)));
    // Exactly one packet's worth of input, coded to 585 x 7 = 4095 bytes, one below the limit.
    std::vector<Packet> packets = encodeBlock(encoder, speechLike(8000, 585 * 180, -18.0));
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].bytes.size(), 4095u);
    EXPECT_EQ(packets[0].samplesOut, 585u * 180u);
}

TEST(MelpeEncoder, APacketLargerThanTheOutputIsDropped) {
    LogCapture logs;
    MelpeEncoder encoder(2400);
    inFormat(encoder, 8000, 1);
    encoder.setBlockCount(2);
    ASSERT_TRUE(encoder.start());
    std::vector<int16_t> pcm = speechLike(8000, 360, -18.0);
    encoder.addPcm(pcm.data(), pcm.size(), 0);
    // Two frames need 14 bytes, one more than there is room for.
    uint8_t out[13];
    // Starts at a nonzero value so that the 0 below proves encode resets it on failure. The
    // pending count of 0 shows that the samples are consumed with the dropped packet, so the next
    // call does not meet the same one again.
    uint64_t samplesOut = 7;
    EXPECT_EQ(encoder.encode(out, sizeof(out), samplesOut), 0);
    EXPECT_EQ(samplesOut, 0u);
    EXPECT_EQ(encoder.pendingSamples(), 0u);
    EXPECT_EQ(linesWith(logs, kLogWarning, "MelpeEncoder", "packet of 14 bytes exceeds output capacity 13 - dropped"), 1u);
}

TEST(MelpeCodecs, RatesWithoutFrameSizesRefuseToStartAndKeepNothing) {
    for (int32_t rate : {4800, 0, -2400}) {
        LogCapture logs;
        MelpeEncoder encoder(rate);
        inFormat(encoder, 8000, 1);
        EXPECT_FALSE(encoder.start()) << rate;
        EXPECT_TRUE(logs.has(kLogError, "MelpeEncoder", "failed to create encoder")) << rate;
        std::vector<int16_t> pcm = speechLike(8000, 4000, -18.0);
        encoder.addPcm(pcm.data(), pcm.size(), 1);
        EXPECT_EQ(encoder.pendingSamples(), 0u) << "the capture chain feeds it anyway";
        EXPECT_EQ(encodeBlock(encoder, pcm).size(), 0u);

        MelpeDecoder decoder(rate);
        inFormat(decoder, 8000, 1);
        EXPECT_FALSE(decoder.start()) << rate;
        EXPECT_TRUE(logs.has(kLogError, "MelpeDecoder", "failed to create decoder")) << rate;
        // 70 bytes would be ten frames at 2400, so the empty result comes from the refused start
        // and not from a short payload.
        EXPECT_EQ(decodePayload(decoder, std::vector<uint8_t>(70, 0x55)).size(), 0u);
    }
}

TEST(MelpeDecoder, WholeRateFramesOnlyAndWithinTheOutputCapacity) {
    LogCapture logs;
    MelpeDecoder decoder(2400);
    inFormat(decoder, 8000, 1);
    ASSERT_TRUE(decoder.start());
    struct Case {
        size_t bytes;
        size_t capacity;
        size_t samples;
    };
    // 15 bytes hold two 7-byte frames and one spare byte, which is ignored: 360 samples. 70 bytes
    // hold ten frames, but a capacity of 1000 takes five whole ones, 900 samples, and 179 is one
    // sample short of a single frame.
    const Case cases[] = {{15, 40000, 360}, {6, 40000, 0}, {0, 40000, 0}, {70, 1000, 900}, {70, 179, 0}};
    for (const Case &c : cases) {
        // The 64 extra samples keep a known pattern, so a write past the capacity shows up.
        std::vector<int16_t> out(c.capacity + 64, 0x5A5A);
        const int32_t n = decoder.decode(std::vector<uint8_t>(c.bytes, 0xA5).data(), c.bytes, out.data(), c.capacity);
        EXPECT_EQ(n, static_cast<int32_t>(c.samples)) << c.bytes << " " << c.capacity;
        EXPECT_EQ(decoder.decodeStatus, 0);
        for (size_t i = c.capacity; i < out.size(); ++i) ASSERT_EQ(out[i], 0x5A5A) << "written past the capacity";
    }
    EXPECT_TRUE(logs.has(kLogDebug, "MelpeDecoder",
                         bound("{%p} 5 of 10 rate-frames do not fit output capacity 1000 - dropped", &decoder)));

    // At 16 kHz stereo each 8 kHz sample becomes four.
    MelpeDecoder wide(600);
    inFormat(wide, 16000, 2);
    ASSERT_TRUE(wide.start());
    std::vector<int16_t> out(40000);
    // 70000 bytes are 10000 frames, far more audio than the output holds, so this checks that the
    // converted path also stops at the capacity.
    const int32_t n = wide.decode(std::vector<uint8_t>(70000, 0x3C).data(), 70000, out.data(), out.size());
    EXPECT_GT(n, 0);
    EXPECT_LE(n, 40000);
}
