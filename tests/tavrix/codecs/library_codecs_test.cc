/*
 * Tests the GSM, G.729, AMR, Speex and Opus wrappers for framing rules, packet sizes, and
 * behaviour on damaged or short payloads. Most tests set the engine format and framing, start the
 * coder, push a known number of samples and compare the packets with sizes worked out from the
 * frame length. Several then decode those packets, sometimes cut or lengthened. decodeStatus tells
 * a rejected frame (1) from a payload that merely yields no audio (0).
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "support/codec_helpers.h"
#include "support/log_capture.h"
#include "support/signal_helpers.h"
#include "support/speech_like.h"
#include "tavrix/codecs/amr_nb_decoder.h"
#include "tavrix/codecs/amr_nb_encoder.h"
#include "tavrix/codecs/g729_decoder.h"
#include "tavrix/codecs/g729_encoder.h"
#include "tavrix/codecs/gsm_decoder.h"
#include "tavrix/codecs/gsm_encoder.h"
#include "tavrix/codecs/opus_codec_decoder.h"
#include "tavrix/codecs/opus_codec_encoder.h"
#include "tavrix/codecs/speex_nb_decoder.h"
#include "tavrix/codecs/speex_nb_encoder.h"

namespace {

// Matches only part of the text, for messages that end in a library error code which the tests do
// not fix.
bool hasLine(LogCapture &logs, int32_t level, const std::string &tag, const std::string &part) {
    for (const auto &line : logs.lines()) {
        if (line.level == level && line.tag == tag && line.text.find(part) != std::string::npos) return true;
    }
    return false;
}

} // namespace

TEST(Gsm, SixtyMillisecondPacketsAndDecoding) {
    GsmEncoder encoder;
    inFormat(encoder, 8000, 1);
    // GSM frames last 20 ms. 50 is not a multiple of that and falls back to 20, not to 40, while
    // 60 is accepted.
    encoder.setFramingMs(50);
    EXPECT_EQ(encoder.getFramingMs(), 20);
    encoder.setFramingMs(60);
    ASSERT_TRUE(encoder.start());
    std::vector<Packet> packets = encodeBlock(encoder, speechLike(8000, 960, -12.0));
    ASSERT_EQ(packets.size(), 2u);
    // Three frames of 33 bytes make 99 bytes and cover 3 * 160 = 480 samples.
    EXPECT_EQ(packets[0].bytes.size(), 99u);
    EXPECT_EQ(packets[0].samplesOut, 480u);

    GsmDecoder decoder;
    inFormat(decoder, 8000, 1);
    ASSERT_TRUE(decoder.start());
    std::vector<uint8_t> payload = packets[0].bytes;
    // The extra byte is less than a frame and is ignored. For the same reason the 32 byte payload
    // below gives no audio, yet does not count as a decoding error.
    payload.push_back(0);
    EXPECT_EQ(decodePayload(decoder, payload).size(), 480u);
    EXPECT_EQ(decodePayload(decoder, std::vector<uint8_t>(payload.begin(), payload.begin() + 32)).size(), 0u);
    EXPECT_EQ(decoder.decodeStatus, 0);

    // A frame without the GSM signature nibble is rejected.
    std::vector<uint8_t> broken(packets[0].bytes.begin(), packets[0].bytes.begin() + 66);
    // Byte 33 is the first byte of the second frame. The frame before it is still delivered, so
    // 160 samples come back together with the error status.
    broken[33] = 0x00;
    EXPECT_EQ(decodePayload(decoder, broken).size(), 160u);
    EXPECT_EQ(decoder.decodeStatus, 1);
}

TEST(G729, FramingPacketsAndDecoding) {
    LogCapture logs;
    G729Encoder encoder;
    inFormat(encoder, 8000, 1);
    encoder.setFramingMs(30);
    EXPECT_EQ(encoder.getFramingMs(), 20);
    char warning[96];
    // The message contains the encoder's address, so the expected text has to be built at run
    // time.
    snprintf(warning, sizeof(warning), "{%p} framingMs is not a multiple of 20 - defaulting to 20", static_cast<void *>(&encoder));
    EXPECT_TRUE(logs.has(kLogWarning, "G729Encoder", warning));
    ASSERT_TRUE(encoder.start());
    std::vector<Packet> packets = encodeBlock(encoder, speechLike(8000, 160, -12.0));
    ASSERT_EQ(packets.size(), 1u);
    // Two 10 ms frames of 10 bytes each fill the 20 ms packet.
    EXPECT_EQ(packets[0].bytes.size(), 20u);
    EXPECT_EQ(packets[0].samplesOut, 160u);

    G729Decoder decoder;
    inFormat(decoder, 8000, 1);
    ASSERT_TRUE(decoder.start());
    std::vector<uint8_t> payload = packets[0].bytes;
    // Two trailing bytes after the whole frames add no samples, and 9 bytes alone are too few for
    // even one frame.
    payload.push_back(1);
    payload.push_back(2);
    EXPECT_EQ(decodePayload(decoder, payload).size(), 160u);
    EXPECT_EQ(decodePayload(decoder, std::vector<uint8_t>(9, 0x11)).size(), 0u);
}

TEST(AmrNb, PacketLayoutPerMode) {
    struct Case {
        int mode;
        size_t bytes;
        uint8_t toc;
    };
    // Each packet is a request byte, a table of contents byte and the speech data: 1 + 1 + 31 = 33
    // for mode 7 and 1 + 1 + 12 = 14 for mode 0. The contents byte holds the mode shifted left by
    // 3 plus a quality bit of 4, so mode 7 gives 56 + 4 = 0x3C.
    for (Case c : {Case{7, 33, 0x3C}, Case{0, 14, 0x04}}) {
        SCOPED_TRACE(c.mode);
        AmrNbEncoder encoder(false, c.mode);
        inFormat(encoder, 8000, 1);
        encoder.setFramingMs(60);
        // 60 is a multiple of 20 but still becomes 20, since this encoder sends one frame per
        // packet.
        EXPECT_EQ(encoder.getFramingMs(), 20);
        ASSERT_TRUE(encoder.start());
        std::vector<Packet> packets = encodeBlock(encoder, speechLike(8000, 160, -12.0));
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(packets[0].bytes.size(), c.bytes);
        EXPECT_EQ(packets[0].bytes[0], 0xF0);
        EXPECT_EQ(packets[0].bytes[1], c.toc);
        EXPECT_EQ(packets[0].samplesOut, 160u);
    }
}

TEST(AmrNb, DecodesWithOrWithoutTheRequestByteAndRefusesShortFrames) {
    AmrNbEncoder encoder(false, 7);
    inFormat(encoder, 8000, 1);
    ASSERT_TRUE(encoder.start());
    std::vector<Packet> packets = encodeBlock(encoder, speechLike(8000, 160, -12.0));
    ASSERT_EQ(packets.size(), 1u);

    // Two decoders are needed because decoding depends on earlier frames; both must start from the
    // same fresh state for the outputs to be equal.
    AmrNbDecoder withByte, without;
    inFormat(withByte, 8000, 1);
    inFormat(without, 8000, 1);
    ASSERT_TRUE(withByte.start());
    ASSERT_TRUE(without.start());
    // Dropping the first byte leaves a payload that starts directly with the contents byte.
    std::vector<uint8_t> bare(packets[0].bytes.begin() + 1, packets[0].bytes.end());
    std::vector<int16_t> a = decodePayload(withByte, packets[0].bytes);
    std::vector<int16_t> b = decodePayload(without, bare);
    ASSERT_EQ(a.size(), 160u);
    EXPECT_EQ(a, b);

    // The contents byte promises a 33 byte packet, so 20 bytes are refused as a whole. A request
    // byte with nothing after it is refused too.
    std::vector<uint8_t> shortFrame(packets[0].bytes.begin(), packets[0].bytes.begin() + 20);
    EXPECT_EQ(decodePayload(withByte, shortFrame).size(), 0u);
    EXPECT_EQ(withByte.decodeStatus, 1);
    EXPECT_EQ(decodePayload(withByte, {0xF0}).size(), 0u);
    EXPECT_EQ(withByte.decodeStatus, 1);
}

TEST(Speex, SixtyMillisecondsInOneBitStream) {
    SpeexNbEncoder encoder(false, false, 8000);
    inFormat(encoder, 8000, 1);
    encoder.setFramingMs(60);
    ASSERT_TRUE(encoder.start());
    std::vector<Packet> packets = encodeBlock(encoder, speechLike(8000, 480, -12.0));
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].samplesOut, 480u);
    // Three 8000 bit/s frames of 20 bytes each.
    EXPECT_EQ(packets[0].bytes.size(), 60u);

    SpeexNbDecoder decoder;
    inFormat(decoder, 8000, 1);
    ASSERT_TRUE(decoder.start());
    // The payload carries no frame count, yet all three frames must be found: 3 * 160 = 480
    // samples.
    EXPECT_EQ(decodePayload(decoder, packets[0].bytes).size(), 480u);
    EXPECT_EQ(decodePayload(decoder, {}).size(), 0u);
}

TEST(Speex, FramingFollowsTheTwentyMillisecondRuleAndThePacketLimit) {
    SpeexNbEncoder encoder(false, false, 24600);
    inFormat(encoder, 8000, 1);
    encoder.setFramingMs(50);
    EXPECT_EQ(encoder.getFramingMs(), 20);
    // 400 is a multiple of 20, so only the packet size limit can bring it down to 160, which is
    // eight frames.
    encoder.setFramingMs(400);
    EXPECT_EQ(encoder.getFramingMs(), 160);
}

TEST(Opus, FramingRule) {
    LogCapture logs;
    OpusCodecEncoder encoder(16000);
    // Opus moves an unsupported 50 up to 60, whereas the GSM and Speex encoders above drop it to
    // 20.
    encoder.setFramingMs(50);
    EXPECT_EQ(encoder.getFramingMs(), 60);
    EXPECT_TRUE(logs.has(kLogWarning, "OpusCodecEncoder", "framing rate of 50ms is not supported by Opus - selected 60ms"));
    encoder.setFramingMs(120);
    EXPECT_EQ(encoder.getFramingMs(), 120);
    // Opus timestamps run on a 48 kHz clock whatever the engine rate, which is 48 ticks per
    // millisecond.
    EXPECT_EQ(encoder.getRtpTsMultiplier(), 48);
}

TEST(Opus, StereoSixteenKilohertzConsumesWholePackets) {
    OpusCodecEncoder encoder(16000);
    inFormat(encoder, 16000, 2);
    encoder.setFramingMs(60);
    ASSERT_TRUE(encoder.start());
    // 60 ms at 16000 Hz is 960 frames, or 1920 values in stereo, so this input fills three packets
    // with nothing left over.
    std::vector<int16_t> pcm = signals::tone(1000.0, -12.0, 16000, 2, 960 * 3);
    std::vector<Packet> packets = encodeBlock(encoder, pcm);
    ASSERT_EQ(packets.size(), 3u);
    for (const Packet &p : packets) {
        EXPECT_EQ(p.samplesOut, 1920u);
        // The group's timestamp step: 1920 / 2 / 2 / 8 * 48.
        EXPECT_EQ(p.samplesOut / 2 / (16000 / 8000) / 8 * encoder.getRtpTsMultiplier(), 2880u);
    }
    EXPECT_EQ(encoder.pendingSamples(), 0u);
}

TEST(Opus, ConcealmentFollowsTheLastPacket) {
    LogCapture logs;
    OpusCodecEncoder encoder(16000);
    inFormat(encoder, 16000, 1);
    encoder.setFramingMs(60);
    ASSERT_TRUE(encoder.start());
    std::vector<Packet> packets = encodeBlock(encoder, signals::tone(1000.0, -12.0, 16000, 1, 960));
    ASSERT_EQ(packets.size(), 1u);

    OpusCodecDecoder decoder;
    inFormat(decoder, 16000, 1);
    ASSERT_TRUE(decoder.start());
    EXPECT_TRUE(decoder.supportsPlc());
    std::vector<int16_t> out(40000);
    // Concealment takes its length from the last decoded packet, so before the first one there is
    // nothing to produce.
    EXPECT_EQ(decoder.concealLoss(out.data(), out.size()), 0);
    ASSERT_EQ(decodePayload(decoder, packets[0].bytes).size(), 960u);
    // An area smaller than the whole 960 sample frame is refused with a warning, not filled in
    // part.
    EXPECT_EQ(decoder.concealLoss(out.data(), 480), 0);
    EXPECT_TRUE(logs.has(kLogWarning, "OpusCodecDecoder", "PLC frame size 960 exceeds output capacity 480"));
    EXPECT_EQ(decoder.concealLoss(out.data(), 40000), 960);

    OpusCodecDecoder stereo;
    inFormat(stereo, 16000, 2);
    ASSERT_TRUE(stereo.start());
    ASSERT_EQ(decodePayload(stereo, packets[0].bytes).size(), 1920u);
    // The result counts values over both channels, so 960 concealed frames are reported as 1920.
    EXPECT_EQ(stereo.concealLoss(out.data(), 40000), 1920);
}

TEST(Opus, UnparsedBitRateStillStarts) {
    LogCapture logs;
    OpusCodecEncoder encoder(0);
    inFormat(encoder, 16000, 1);
    encoder.setFramingMs(20);
    // The library rejects a bit rate of 0. That is logged as an error, but the encoder stays
    // usable: start succeeds and the 20 ms input below still gives a packet.
    EXPECT_TRUE(encoder.start());
    EXPECT_TRUE(hasLine(logs, kLogError, "OpusCodecEncoder", "failed to create encoder - OPUS_SET_BITRATE failed err="));
    EXPECT_EQ(encodeBlock(encoder, signals::tone(1000.0, -12.0, 16000, 1, 320)).size(), 1u);
}

TEST(Opus, GarbageIsRejected) {
    OpusCodecDecoder decoder;
    inFormat(decoder, 8000, 1);
    ASSERT_TRUE(decoder.start());
    std::vector<uint8_t> garbage = {0xFF, 0xFF, 0xFF};
    std::vector<int16_t> out(100);
    // Either zero or a negative result is accepted here; the status flag is what marks the payload
    // as rejected.
    EXPECT_LE(decoder.decode(garbage.data(), garbage.size(), out.data(), out.size()), 0);
    EXPECT_EQ(decoder.decodeStatus, 1);
}

TEST(Opus, UnsupportedEngineRateFailsStart) {
    LogCapture logs;
    OpusCodecEncoder encoder(16000);
    // 44100 is not among the rates Opus accepts, so both encoder and decoder must fail to start.
    inFormat(encoder, 44100, 1);
    EXPECT_FALSE(encoder.start());
    EXPECT_TRUE(hasLine(logs, kLogError, "OpusCodecEncoder", "failed to create encoder err="));
    std::vector<uint8_t> out(100);
    uint64_t samplesOut = 5;
    // Calling encode after the failed start must return 0 and overwrite the preset 5, so callers
    // never act on an old count.
    EXPECT_EQ(encoder.encode(out.data(), out.size(), samplesOut), 0);
    EXPECT_EQ(samplesOut, 0u);
    OpusCodecDecoder decoder;
    inFormat(decoder, 44100, 1);
    EXPECT_FALSE(decoder.start());
}
