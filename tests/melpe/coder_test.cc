/*
 * Runs the 2400 bit/s encoder and decoder as a whole and also checks some decoding steps alone.
 * Small wrappers own an initialised state each, so a test can carry one stream through many frames
 * or start afresh. Speech tests go from samples to bytes and back, while the damage tests pack
 * chosen indices, alter bits and compare the decoder's output or its internal frame. Both states
 * remember earlier frames, so two decoders can be compared only after the same history. Guard
 * values around the output buffers show writes beyond a frame.
 */
#include "melpe/coder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "heldout_clip.h"
#include "round_trip_quality.h"
#include "index_records.h"
#include "round_trip_quality.h"
#include "melpe/channel_frame.h"
#include "melpe/decoder_state.h"
#include "melpe/encoder_state.h"
#include "melpe/tables.h"

namespace melpe {
namespace {

using Bytes = std::array<uint8_t, 7>;

// Owns one encoder stream. Its state carries over between calls, so frames must be passed in
// order.
struct Encoder {
  Encoder() { melpeEncoderInit(state.get()); }
  Bytes encode(const int16_t* pcm, int32_t bypass = 0) {
    // The encoder may change the speech it is given when bypass is 0, so it works on a copy and
    // the caller's clip stays intact for later comparison.
    std::array<int16_t, 180> copy;
    std::copy(pcm, pcm + 180, copy.begin());
    Bytes out{};
    melpeEncode(state.get(), copy.data(), bypass, kRate2400, out.data());
    return out;
  }
  std::unique_ptr<MelpeEncoderState> state = std::make_unique<MelpeEncoderState>();
};

// Owns one decoder stream and leaves its state open to the tests, which read the decoded frame and
// the synthesis memory from it.
struct Decoder {
  Decoder() { melpeDecoderInit(state.get()); }
  // Decodes into a buffer with a guard zone and checks that exactly 180
  // samples were written.
  std::array<int16_t, 180> decode(const Bytes& in, int32_t bypass = 0) {
    // The 20 samples beyond the frame are the guard zone, filled with a fixed pattern that must
    // survive the call.
    std::array<int16_t, 200> out;
    out.fill(0x5A5A);
    melpeDecode(state.get(), out.data(), bypass, 180, kRate2400, in.data());
    for (int i = 180; i < 200; ++i) EXPECT_EQ(out[i], 0x5A5A) << "written past the frame at " << i;
    std::array<int16_t, 180> frame;
    std::copy(out.begin(), out.begin() + 180, frame.begin());
    return frame;
  }
  std::unique_ptr<MelpeDecoderState> state = std::make_unique<MelpeDecoderState>();
};

// Sets logical bits [first, first + count) of a channel frame to value,
// least significant bit first, through the transmission order.
void setLogicalField(Bytes& frame, int first, int count, int value) {
  for (int b = 0; b < count; ++b) {
    const int logical = first + b;
    for (int i = 0; i < 54; ++i) {
      if (Tables::bitOrder2400[i] != logical) continue;
      const uint8_t mask = static_cast<uint8_t>(1u << (i % 8));
      frame[i / 8] = static_cast<uint8_t>(((value >> b) & 1) != 0 ? frame[i / 8] | mask : frame[i / 8] & ~mask);
    }
  }
}

// Finds where the logical bit is transmitted and inverts it, so a second call with the same bit
// restores the frame.
void flipLogicalBit(Bytes& frame, int logical) {
  for (int i = 0; i < 54; ++i) {
    if (Tables::bitOrder2400[i] == logical) frame[i / 8] = static_cast<uint8_t>(frame[i / 8] ^ (1u << (i % 8)));
  }
}

// Starts from sync 0 each time, so equal indices always give equal bytes. Frames made this way do
// not alternate their sync bit as an encoder's stream does.
Bytes packed(MelpeQuantIndices indices) {
  int16_t sync = 0;
  Bytes out{};
  melpePack2400(indices, sync, out.data());
  return out;
}

// A voiced frame with a coded first gain, a first LSF stage and a Fourier
// index of its own.
MelpeQuantIndices voicedIndices() {
  MelpeQuantIndices q = voicedRecord();
  q.gainIndex[0] = 3;
  q.msvqIndex[0] = 5;
  q.fsIndex = 7;
  return q;
}

TEST(MelpeCoder, FrameFunctions) {
  struct Case {
    int32_t rate;
    int32_t bytes;
    int32_t samples;
    double ms;
  };
  // The durations follow from 8 samples per millisecond: 180 / 8 = 22.5 and 540 / 8 = 67.5. These
  // values are exact in a double, so plain equality is enough. Unsupported rates, negative ones
  // included, give zero.
  const Case cases[] = {{2400, 7, 180, 22.5}, {1200, 11, 540, 67.5}, {600, 7, 720, 90.0},
                        {0, 0, 0, 0.0},       {4800, 0, 0, 0.0},     {-2400, 0, 0, 0.0}};
  for (const Case& c : cases) {
    EXPECT_EQ(melpeFrameBytes(c.rate), c.bytes) << c.rate;
    EXPECT_EQ(melpeFrameSamples(c.rate), c.samples) << c.rate;
    EXPECT_EQ(melpeFrameDurationMs(c.rate), c.ms) << c.rate;
  }
  int32_t size = 0;
  melpeEncoderStateSize(&size);
  EXPECT_EQ(size, static_cast<int32_t>(sizeof(MelpeEncoderState)));
  melpeDecoderStateSize(&size);
  EXPECT_EQ(size, static_cast<int32_t>(sizeof(MelpeDecoderState)));
}

// Speech through the coder: 7 bytes per 180 samples, a spectrum closer to
// the input's than the input's own 1 kHz low-pass, and the speech level kept.
TEST(MelpeCoder, HeldOutSpeechRoundTrip) {
  const std::vector<int16_t> clip = readHeldoutClip();
  ASSERT_EQ(clip.size(), 40000u) << MELPE_HELDOUT_CLIP;
  Encoder encoder;
  Decoder decoder;
  std::vector<int16_t> output;
  int16_t sync = 0;
  // Whole frames are coded and a shorter tail is left out: 40000 samples make 222 frames, or 39960
  // samples, and 40 remain.
  for (size_t at = 0; at + 180 <= clip.size(); at += 180) {
    const Bytes bytes = encoder.encode(clip.data() + at);
    EXPECT_EQ(bytes[6] & 0xC0, 0);
    // Follows the encoder's sync bit, which is 1 in the first frame and then alternates.
    sync ^= 1;
    EXPECT_EQ((bytes[6] >> 5) & 1, sync);
    const auto frame = decoder.decode(bytes);
    output.insert(output.end(), frame.begin(), frame.end());
  }
  expectCodedSpeechQuality(clip, output, 1000, "2400 bit/s");
}

TEST(MelpeCoder, ErasedFrameRepeatsThePrevious) {
  for (int code : {3, 96}) {
    Decoder decoder;
    decoder.decode(packed(voicedIndices()));
    decoder.decode(packed(voicedIndices()));
    // Copied before the damaged frame is decoded, because that call updates the decoder's memory.
    const MelpeFrameParameters previous = decoder.state->synthesis.previous;
    Bytes erased = packed(voicedIndices());
    // Puts an erasure code into the seven pitch bits starting at logical bit 9. The other fields
    // stay valid, so the repeat can be triggered by the pitch code alone.
    setLogicalField(erased, 9, 7, code);
    decoder.decode(erased);
    const MelpeFrameParameters& repeated = decoder.state->frames[0];
    EXPECT_EQ(repeated.pitch, previous.pitch) << code;
    // Both gains of the repeated frame take the previous frame's second gain, the level at which
    // that frame ended.
    EXPECT_EQ(repeated.gain[0], previous.gain[1]) << code;
    EXPECT_EQ(repeated.gain[1], previous.gain[1]) << code;
    for (int i = 0; i < 10; ++i) EXPECT_EQ(repeated.lsf[i], previous.lsf[i]) << code;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(repeated.bpvc[i], previous.bpvc[i]) << code;
    EXPECT_EQ(decoder.state->synthesis.erased, 1);
  }
}

// The index holds four high bands with the first in its top bit: 9 is binary 1001 and voices bands
// 1 and 4. Read that way, index 1 would voice band 4 alone, but it decodes to no high band at all.
// With the unvoiced flag set, the index is ignored and band 0 is cleared too.
TEST(MelpeCoder, VoicingIndexOneHasNoHighBands) {
  int16_t bpvc[5];
  melpeDecodeVoicing(0, 1, bpvc);
  EXPECT_EQ(bpvc[0], 16384);
  for (int i = 1; i < 5; ++i) EXPECT_EQ(bpvc[i], 0);
  melpeDecodeVoicing(0, 9, bpvc);
  EXPECT_EQ(bpvc[1], 16384);
  EXPECT_EQ(bpvc[2], 0);
  EXPECT_EQ(bpvc[4], 16384);
  melpeDecodeVoicing(1, 15, bpvc);
  for (int16_t b : bpvc) EXPECT_EQ(b, 0);

  // Repeats the special case through a packed frame, to show that the whole decoder applies it as
  // well.
  MelpeQuantIndices q = voicedIndices();
  q.bpvcIndex[0] = 1;
  Decoder decoder;
  decoder.decode(packed(q));
  const int16_t expected[5] = {16384, 0, 0, 0, 0};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(decoder.state->frames[0].bpvc[i], expected[i]);
}

TEST(MelpeCoder, GainDecoding) {
  // Levels are in units of 1/256 dB, so 40 dB is 10240 and a 5 dB step is 1280.
  int16_t previous = 10240;  // 40 dB
  int16_t error = 0;
  int16_t gain[2];
  const int16_t interpolated[2] = {0, 15};
  // The decoder's levels are exact (the encoder's plain quantiser steps by
  // a truncated step and lands a few units lower: 10855, 19703).
  melpeDecodeGains(previous, error, interpolated, gain);
  EXPECT_EQ(gain[1], 10859);
  // A first gain index of 0 means interpolation: the result is the mean of the previous level and
  // the new second gain, 10240 / 2 + 10859 / 2 = 10549.
  EXPECT_EQ(gain[0], 5120 + 5429);
  EXPECT_EQ(error, 0);
  // An interpolated frame that jumps by more than 5 dB: the second gain is a
  // bit error once, then believed.
  const int16_t jump[2] = {0, 31};
  melpeDecodeGains(previous, error, jump, gain);
  // The call before this left 10859 as the previous level. A jump to 19711 is far more than 1280
  // units, so the old level is held and the error flag is set.
  EXPECT_EQ(gain[1], 10859);
  EXPECT_EQ(error, 1);
  melpeDecodeGains(previous, error, jump, gain);
  // With the flag already set the same jump is accepted. The flag stays at 1 until a frame with a
  // coded first gain clears it, as the next call shows.
  EXPECT_EQ(gain[1], 19711);
  EXPECT_EQ(error, 1);
  previous = 10240;
  const int16_t coded[2] = {2, 15};
  melpeDecodeGains(previous, error, coded, gain);
  EXPECT_EQ(error, 0);
  // The coded first gain has to stay within 1536 units, or 6 dB, of the range spanned by the two
  // neighbouring levels.
  EXPECT_GE(gain[0], 10240 - 1536);
  EXPECT_LE(gain[0], 10855 + 1536);
}

// Single bit errors in the protected fields of an unvoiced frame are
// corrected: the output samples do not change.
TEST(MelpeCoder, ProtectedBitErrorsDecodeToTheSameSamples) {
  const Bytes clean = packed(unvoicedRecord());
  Decoder reference;
  // A voiced frame goes first, so the unvoiced one is decoded with real history. The decoders in
  // the loop get the same frame first, otherwise their samples could not be compared.
  reference.decode(packed(voicedIndices()));
  const auto expected = reference.decode(clean);
  // Gains, the first LSF stage and the parity carried in the voicing,
  // jitter and Fourier fields.
  std::vector<int> protectedBits = {0, 1, 2, 3, 4, 6, 7, 8, 16, 17, 18, 19, 20};
  for (int b = 21; b <= 27; ++b) protectedBits.push_back(b);
  for (int b = 46; b <= 53; ++b) protectedBits.push_back(b);
  // These are 13 + 7 + 8 = 28 bits. The sync bit 5 and the pitch bits 9 to 15 are not flipped
  // here.
  for (int bit : protectedBits) {
    Bytes flipped = clean;
    flipLogicalBit(flipped, bit);
    // A new decoder for each bit keeps one damaged frame from affecting the next comparison.
    Decoder decoder;
    decoder.decode(packed(voicedIndices()));
    EXPECT_EQ(decoder.decode(flipped), expected) << "logical bit " << bit;
  }
}

TEST(MelpeCoder, AnyFrameDecodesToOneFrameOfSamples) {
  Decoder decoder;
  // The fixed seed gives the same 400 frames on each run, so a failure can be repeated.
  std::mt19937 random(7);
  std::vector<Bytes> frames = {Bytes{}, Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
  for (int i = 0; i < 400; ++i) {
    Bytes b;
    for (uint8_t& v : b) v = static_cast<uint8_t>(random());
    frames.push_back(b);
  }
  for (const Bytes& b : frames) {
    // One decoder takes all the frames in turn, so odd states left by one frame meet the next. The
    // wrapper also checks the guard zone each time.
    const auto out = decoder.decode(b);
    EXPECT_GE(decoder.state->synthesis.holdCount, 0);
    EXPECT_LT(decoder.state->synthesis.holdCount, 160);
    (void)out;
  }
}

TEST(MelpeCoder, AnySpeechEncodesToSevenBytes) {
  std::vector<std::vector<int16_t>> signals;
  // The signals cover alternation between the rails, a square wave, noise, silence and a constant
  // minimum, the value whose negation does not fit in 16 bits.
  std::vector<int16_t> rails(180), square(180), noise(180), silence(180, 0), min(180, -32768);
  std::mt19937 random(3);
  for (int i = 0; i < 180; ++i) {
    rails[i] = i % 2 == 0 ? 32767 : -32768;
    square[i] = (i / 20) % 2 == 0 ? 32767 : -32768;
    noise[i] = static_cast<int16_t>(random());
  }
  // The encoder is shared by all signals and rounds, so it also has to cope with abrupt changes
  // from one signal to another.
  Encoder encoder;
  for (int round = 0; round < 20; ++round) {
    for (const auto* s : {&rails, &square, &noise, &silence, &min}) {
      std::array<uint8_t, 10> out;
      out.fill(0xA5);
      std::vector<int16_t> copy = *s;
      // Rounds alternate between bypass 0 and 1, so both paths run on each signal with the same
      // state.
      melpeEncode(encoder.state.get(), copy.data(), round % 2, kRate2400, out.data());
      EXPECT_EQ(out[6] & 0xC0, 0);
      // The three bytes after the frame must keep their fill value, which shows that no more than
      // seven were written.
      for (int i = 7; i < 10; ++i) EXPECT_EQ(out[i], 0xA5);
    }
  }
}

TEST(MelpeCoder, BypassLeavesTheCallersSpeechAlone) {
  const std::vector<int16_t> clip = readHeldoutClip();
  ASSERT_GE(clip.size(), 7200u);
  for (int16_t rate : {kRate2400, kRate600}) {
    const size_t samples = static_cast<size_t>(melpeFrameSamples(rate));
    for (int32_t bypass : {0, 1}) {
      Encoder encoder;
      bool changed = false;
      // 7200 samples divide evenly at both rates, into 40 frames of 180 or 10 of 720, so both
      // settings see the same speech.
      for (size_t at = 0; at + samples <= 7200; at += samples) {
        std::vector<int16_t> speech(clip.begin() + at, clip.begin() + at + samples);
        Bytes out{};
        melpeEncode(encoder.state.get(), speech.data(), bypass, rate, out.data());
        // Collects over the whole run, since a single frame may come through unchanged even with
        // bypass 0.
        changed = changed || !std::equal(speech.begin(), speech.end(), clip.begin() + at);
      }
      EXPECT_EQ(changed, bypass == 0) << rate << " " << bypass;
    }
  }
}

TEST(MelpeCoder, UnsupportedRatesWriteNothing) {
  std::vector<int16_t> speech(720, 1000);
  Encoder encoder;
  for (int16_t rate : {int16_t{0}, int16_t{4800}, int16_t{-2400}}) {
    std::array<uint8_t, 11> out;
    out.fill(0xA5);
    melpeEncode(encoder.state.get(), speech.data(), 0, rate, out.data());
    for (uint8_t v : out) EXPECT_EQ(v, 0xA5) << rate;
  }
  Decoder decoder;
  // One valid frame is decoded first, so the decoder may hold back samples that a later call has
  // to deliver.
  decoder.decode(packed(voicedIndices()));
  // Has to be read before the next call, which delivers the held samples and sets the count to
  // zero.
  const int held = decoder.state->synthesis.holdCount;
  std::vector<int16_t> out(720, 0x5A5A);
  const uint8_t in[11] = {};
  melpeDecode(decoder.state.get(), out.data(), 0, 540, 4800, in);
  // Samples held from the earlier frame are still delivered at an unsupported rate. Nothing is
  // written after them, although 540 samples were asked for.
  for (int i = 0; i < held; ++i) EXPECT_EQ(out[i], decoder.state->synthesis.hold[i]);
  for (int i = held; i < 720; ++i) EXPECT_EQ(out[i], 0x5A5A) << i;
  EXPECT_EQ(decoder.state->synthesis.holdCount, 0);
}

}  // namespace
}  // namespace melpe
