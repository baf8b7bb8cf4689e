/*
 * Covers G.711 from single values up to packets. The first tests fix known codes and expansions
 * for both laws, then the block converters are compared with those per-value functions over their
 * whole input range. The encoder and decoder tests build on this: constructor argument 0 gives
 * u-law and 1 gives A-law, the engine format is set before start, and input gathers in the encoder
 * until a full packet is available.
 */
#include "tavrix/codecs/g711.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/codec_helpers.h"
#include "support/signal_helpers.h"
#include "tavrix/codecs/g711_decoder.h"
#include "tavrix/codecs/g711_encoder.h"

TEST(G711, UlawCodesAndExpansions) {
    // Sign is carried in the top bit: 1000 gives 0xCE and -1000 gives 0x4E.
    const std::pair<int16_t, uint8_t> codes[] = {{0, 0xFF},     {1, 0xFF},     {-1, 0x7E},     {1000, 0xCE},
                                                 {-1000, 0x4E}, {32767, 0x80}, {-32768, 0x00}};
    for (auto c : codes) EXPECT_EQ(linearToUlaw(c.first), c.second) << c.first;
    // Coding is lossy: 1000 becomes 0xCE, which expands to 988. Codes 0xFF and 0x7F both expand to
    // 0.
    const std::pair<uint8_t, int16_t> expansions[] = {{0xFF, 0}, {0x7F, 0}, {0xCE, 988}, {0x80, 32124}, {0x00, -32124}};
    for (auto e : expansions) EXPECT_EQ(ulawToLinear(e.first), e.second) << int(e.first);
}

TEST(G711, AlawCodesAndExpansions) {
    const std::pair<int16_t, uint8_t> codes[] = {{0, 0xD5},     {-1, 0x55},    {1000, 0xFA},
                                                 {-1000, 0x7A}, {32767, 0xAA}, {-32768, 0x2A}};
    for (auto c : codes) EXPECT_EQ(linearToAlaw(c.first), c.second) << c.first;
    // A-law has no code for exact zero: 0 is coded as 0xD5 and comes back as 8, while 0x55 gives
    // -8.
    const std::pair<uint8_t, int16_t> expansions[] = {{0xD5, 8}, {0x55, -8}, {0xFA, 1008}, {0xAA, 32256}, {0x2A, -32256}};
    for (auto e : expansions) EXPECT_EQ(alawToLinear(e.first), e.second) << int(e.first);
}

TEST(G711, BlockConvertersMatchThePerValueFunctions) {
    std::vector<int16_t> all(65536);
    // The index passes through uint16_t so that the upper half maps to negative samples; 65535
    // becomes -1.
    for (int i = 0; i < 65536; i++) all[static_cast<size_t>(i)] = static_cast<int16_t>(static_cast<uint16_t>(i));
    std::vector<uint8_t> a(65536), u(65536);
    encodeAlawBlock(65536, all.data(), a.data());
    encodeUlawBlock(65536, all.data(), u.data());
    for (size_t i = 0; i < all.size(); i++) {
        ASSERT_EQ(a[i], linearToAlaw(all[i])) << i;
        ASSERT_EQ(u[i], linearToUlaw(all[i])) << i;
    }
    std::vector<uint8_t> codes(256);
    for (int i = 0; i < 256; i++) codes[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    std::vector<int16_t> da(256), du(256);
    decodeAlawBlock(256, codes.data(), da.data());
    decodeUlawBlock(256, codes.data(), du.data());
    for (int i = 0; i < 256; i++) {
        ASSERT_EQ(da[static_cast<size_t>(i)], alawToLinear(static_cast<uint8_t>(i)));
        ASSERT_EQ(du[static_cast<size_t>(i)], ulawToLinear(static_cast<uint8_t>(i)));
    }
    int16_t untouched = 77;
    // Zero and negative counts must write nothing, so the marker keeps its value.
    decodeUlawBlock(0, codes.data(), &untouched);
    decodeUlawBlock(-5, codes.data(), &untouched);
    EXPECT_EQ(untouched, 77);
}

TEST(G711Encoder, PacketsAt8000Mono) {
    G711Encoder encoder(0);
    inFormat(encoder, 8000, 1);
    encoder.setFramingMs(20);
    ASSERT_TRUE(encoder.start());
    // At 8 samples per ms a 20 ms packet takes 160, so 480 values fill exactly three.
    std::vector<int16_t> pcm(480, 1000);
    std::vector<Packet> packets = encodeBlock(encoder, pcm);
    ASSERT_EQ(packets.size(), 3u);
    for (const Packet &p : packets) {
        EXPECT_EQ(p.bytes.size(), 160u);
        EXPECT_EQ(p.samplesOut, 160u);
        EXPECT_EQ(p.bytes[0], 0xCE);
    }
    // 240 values fill one packet and leave 80 waiting, which reset then discards.
    EXPECT_EQ(encodeBlock(encoder, pcm.data(), 240).size(), 1u);
    EXPECT_EQ(encoder.pendingSamples(), 80u);
    encoder.reset();
    EXPECT_EQ(encoder.pendingSamples(), 0u);
}

TEST(G711Encoder, FramingRoundsDownToTensAndZeroYieldsNothing) {
    G711Encoder encoder(1);
    inFormat(encoder, 8000, 1);
    // 25 is rounded down to 20, and the smoothing and buffer times follow the rounded value.
    encoder.setFramingMs(25);
    EXPECT_EQ(encoder.getFramingMs(), 20);
    EXPECT_EQ(encoder.getSmoothingTxMs(), 20.0);
    EXPECT_EQ(encoder.getBufferMs(), 20);
    // Only 160 of the 200 values fit the packet; the other 40 stay pending.
    std::vector<int16_t> pcm(200, -1000);
    std::vector<Packet> packets = encodeBlock(encoder, pcm);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].bytes.size(), 160u);
    EXPECT_EQ(packets[0].bytes[0], 0x7A);

    // With zero framing no packet is formed, however much input waits, and the buffer time returns
    // to 50 ms.
    encoder.setFramingMs(0);
    EXPECT_EQ(encodeBlock(encoder, pcm).size(), 0u);
    EXPECT_EQ(encoder.getBufferMs(), 50);
}

TEST(G711Encoder, StereoSixteenKilohertzLosesNoBlock) {
    G711Encoder encoder(0);
    inFormat(encoder, 16000, 2);
    encoder.setFramingMs(20);
    ASSERT_TRUE(encoder.start());
    double phase = 0.0;
    size_t packetsAfterFirst = 0;
    for (int block = 0; block < 100; block++) {
        std::vector<int16_t> pcm = signals::tone(1000.0, -12.0, 16000, 2, 320, phase);
        std::vector<Packet> packets = encodeBlock(encoder, pcm);
        if (block == 0) {
            // The rate converter may hold back some of the first block, so it may fall short of a
            // packet. From then on each 20 ms input must give exactly one packet, or audio is
            // being lost.
            EXPECT_LE(packets.size(), 1u);
            continue;
        }
        ASSERT_EQ(packets.size(), 1u) << "block " << block;
        EXPECT_EQ(packets[0].bytes.size(), 160u);
        EXPECT_EQ(packets[0].samplesOut, 160u);
        packetsAfterFirst++;
    }
    EXPECT_EQ(packetsAfterFirst, 99u);
}

TEST(G711Encoder, FramingIsCappedToThePacketArea) {
    G711Encoder encoder(0);
    inFormat(encoder, 8000, 1);
    encoder.setFramingMs(1000);
    // At one byte per sample, 510 ms makes a packet of 4080 bytes, which is the largest framing
    // allowed.
    EXPECT_EQ(encoder.getFramingMs(), 510);
    std::vector<uint8_t> small(100);
    std::vector<int16_t> pcm(4080, 0);
    encoder.addPcm(pcm.data(), pcm.size(), 0);
    uint64_t samplesOut = 1;
    // The 100 byte area cannot hold the 4080 byte packet. The encoder returns 0, clears samplesOut
    // and drops the waiting samples instead of keeping them for another try.
    EXPECT_EQ(encoder.encode(small.data(), small.size(), samplesOut), 0);
    EXPECT_EQ(samplesOut, 0u);
    EXPECT_EQ(encoder.pendingSamples(), 0u);
}

TEST(G711Decoder, DecodesConvertsAndCutsAtCapacity) {
    G711Decoder decoder(0);
    inFormat(decoder, 8000, 1);
    ASSERT_TRUE(decoder.start());
    std::vector<uint8_t> payload(160, 0x80);
    std::vector<int16_t> pcm = decodePayload(decoder, payload);
    ASSERT_EQ(pcm.size(), 160u);
    EXPECT_EQ(pcm[0], 32124);
    EXPECT_EQ(decoder.decodeStatus, 0);
    EXPECT_EQ(decodePayload(decoder, {}).size(), 0u);

    std::vector<uint8_t> huge(50000, 0x55);
    std::vector<int16_t> out(1001, 0x1234);
    // One byte expands to one sample here, so 50000 bytes would overrun the area. Output stops at
    // 1000 values and the marker behind them survives.
    EXPECT_EQ(decoder.decode(huge.data(), huge.size(), out.data(), 1000), 1000);
    EXPECT_EQ(out[1000], 0x1234);

    G711Decoder stereo(1);
    inFormat(stereo, 16000, 2);
    ASSERT_TRUE(stereo.start());
    std::vector<uint8_t> tone(160);
    std::vector<int16_t> source = signals::tone(1000.0, -12.0, 8000, 1, 160);
    encodeAlawBlock(160, source.data(), tone.data());
    size_t total = 0;
    // Repeating the packet causes no jump in the source tone, since 160 samples at 8000 Hz hold 20
    // whole cycles.
    for (int i = 0; i < 10; i++) total += decodePayload(stereo, tone).size();
    // Ten packets of 20 ms at 16 kHz stereo, less the converter's delay.
    EXPECT_GT(total, 5600u);
    EXPECT_LE(total, 6400u);
}
