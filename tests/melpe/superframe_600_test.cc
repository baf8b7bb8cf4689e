/*
 * Tests the coding of a superframe of four 180-sample frames into 54 bits at 600 bit/s. The
 * voicing code comes first: its two pair classes select a mode, and the mode fixes how many bits
 * the pitch, LSF and gain fields get, so the helpers run selectMode600 before they count or fill
 * fields. The earlier tests build index records by hand and check allocation, voicing, packing and
 * pitch separately. The last ones send whole superframes through encoder and decoder states that
 * carry data from call to call. Random cases use fixed seeds, so they repeat exactly.
 */
#include "melpe/superframe_600.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "heldout_clip.h"
#include "round_trip_quality.h"
#include "melpe/coder.h"
#include "melpe/decoder_state.h"
#include "melpe/encoder_state.h"
#include "melpe/tables.h"

namespace melpe {
namespace {

using Bytes600 = std::array<uint8_t, kBytes600>;

// A code vector whose pairs have the given classes.
std::array<int16_t, 20> codeVectorOfClasses(int c0, int c1) {
  // Each string covers two frames of five bands, lowest band first: class 1 is an unvoiced frame
  // followed by one voiced in band 0 alone. The position in the table is the class number that
  // tests compare with pairClass, so the order matters.
  static const char* kPairs[kPairClasses600] = {"0000000000", "0000010000", "1000000000",
                                                "1000010000", "1110011100", "1111111111"};
  std::array<int16_t, 20> v{};
  // Band b of frame f sits at 5 * f + b, so the first pair fills entries 0 to 9 and the second 10
  // to 19.
  for (int i = 0; i < 10; ++i) {
    v[i] = kPairs[c0][i] == '1' ? 1 : 0;
    v[10 + i] = kPairs[c1][i] == '1' ? 1 : 0;
  }
  return v;
}

Melpe600Indices indicesOfClasses(int c0, int c1) {
  Melpe600Indices x{};
  // Voicing alone decides the mode and the field widths; callers that need index values set them
  // afterwards.
  selectMode600(codeVectorOfClasses(c0, c1).data(), x);
  return x;
}

int fieldBits(const Melpe600Indices& x) {
  // The 5 is the voicing index. Pitch takes no bits in mode 0, 6 in mode 1 and 8 from mode 2 on: 5
  // for the level, 2 for the contour, 1 for the delay flag. In mode 5 the total is 5 + 8 + 32 LSF
  // + 9 gain = 54.
  int bits = 5 + (x.mode == 0 ? 0 : x.mode == 1 ? 6 : 8);
  for (int p = 0; p < 2; ++p)
    for (int s = 0; s < x.lsfStageCount[p]; ++s) bits += x.lsfStageBits[p][s];
  for (int s = 0; s < x.gainStageCount; ++s) bits += x.gainStageBits[s];
  return bits;
}

// Fills every field with a random value of its width; the voicing index is
// one whose code vector gives the indices' classes.
void randomFields(Melpe600Indices& x, std::mt19937& random) {
  // Masking keeps the low bits, so draw(5) gives 0 to 31.
  auto draw = [&](int bits) { return static_cast<int16_t>(random() & ((1u << bits) - 1)); };
  x.pitchIndex600 = draw(x.mode == 1 ? 6 : 5);
  x.pitchContour = x.mode >= 2 ? draw(2) : 0;
  x.pitchDelayFlag = x.mode >= 2 ? draw(1) : 0;
  // Mode 0 has no pitch bits, so a random index here could not survive the round trip.
  if (x.mode == 0) x.pitchIndex600 = 0;
  // Stages past the count are zeroed because the round trip compares all four slots, including
  // those with no bits in the superframe.
  for (int p = 0; p < 2; ++p)
    for (int s = 0; s < 4; ++s) x.lsfStageIndex[p][s] = s < x.lsfStageCount[p] ? draw(x.lsfStageBits[p][s]) : 0;
  for (int s = 0; s < 2; ++s) x.gainStageIndex[s] = s < x.gainStageCount ? draw(x.gainStageBits[s]) : 0;
}

MelpeFrameParameters frameWithVoicing(int16_t band0, int16_t pitch = 6400) {
  // Zero-filling leaves uvFlag at 0, so a test that finds 1 there knows the quantizer set it.
  MelpeFrameParameters f{};
  f.pitch = pitch;
  // The LSFs rise in equal steps from 2979 to 29790, which keeps them in order and within int16_t.
  for (int i = 0; i < 10; ++i) f.lsf[i] = static_cast<int16_t>(2979 * (i + 1));
  f.gain[0] = 8000;
  f.gain[1] = 9000;
  for (int16_t& b : f.bpvc) b = band0;
  return f;
}

TEST(MelpeSuperframe600, EveryModeFillsFiftyFourBits) {
  for (int c0 = 0; c0 < kPairClasses600; ++c0)
    for (int c1 = 0; c1 < kPairClasses600; ++c1) {
      const Melpe600Indices x = indicesOfClasses(c0, c1);
      EXPECT_EQ(x.pairClass[0], c0);
      EXPECT_EQ(x.pairClass[1], c1);
      EXPECT_EQ(fieldBits(x), kBits600) << "classes " << c0 << ", " << c1 << " mode " << x.mode;
    }
  // And every voicing code vector.
  for (int v = 0; v < kVoicingCodes600; ++v) {
    Melpe600Indices x{};
    selectMode600(voicingCode600(v), x);
    EXPECT_EQ(fieldBits(x), kBits600) << v;
  }
}

TEST(MelpeSuperframe600, ModesAndAllocations) {
  struct Case {
    int c0, c1, mode, lsf0, lsf1, gain;
  };
  // A pair with no voiced frame gets two LSF bits fewer than its partner in modes 1 and 3: classes
  // 0, 1 give 14 and 16, classes 2, 0 give 16 and 14. Modes with more pitch or LSF bits pay for
  // them in gain bits, which fall from 13 to 9.
  const Case cases[] = {{0, 0, 0, 18, 18, 13}, {0, 1, 1, 14, 16, 13}, {2, 0, 1, 16, 14, 13}, {1, 2, 2, 15, 15, 11},
                        {0, 4, 3, 14, 16, 11}, {5, 0, 3, 16, 14, 11}, {2, 3, 4, 15, 15, 11}, {3, 1, 4, 15, 15, 11},
                        {3, 5, 5, 16, 16, 9},  {4, 4, 5, 16, 16, 9}};
  for (const Case& c : cases) {
    const Melpe600Indices x = indicesOfClasses(c.c0, c.c1);
    int lsf[2] = {0, 0};
    for (int p = 0; p < 2; ++p)
      for (int s = 0; s < x.lsfStageCount[p]; ++s) lsf[p] += x.lsfStageBits[p][s];
    EXPECT_EQ(x.mode, c.mode) << c.c0 << c.c1;
    EXPECT_EQ(lsf[0], c.lsf0) << c.c0 << c.c1;
    EXPECT_EQ(lsf[1], c.lsf1) << c.c0 << c.c1;
    // This sum ignores gainStageCount, so a stage that is not used must have width 0.
    EXPECT_EQ(x.gainStageBits[0] + x.gainStageBits[1], c.gain) << c.c0 << c.c1;
  }
}

TEST(MelpeSuperframe600, FourUnvoicedFrames) {
  // The strengths 3000 and 9830 are non-zero but must still count as unvoiced; 9830 is about 0.6
  // of the full strength 16384.
  MelpeFrameParameters frames[4] = {frameWithVoicing(0), frameWithVoicing(3000), frameWithVoicing(9830),
                                    frameWithVoicing(0)};
  int16_t voicingIndex = -1;
  int16_t code[20];
  quantizeVoicing600(frames, voicingIndex, code);
  EXPECT_EQ(voicingIndex, 13);
  // The quantizer writes its decision back into the frames, so even the strengths of 3000 and 9830
  // must now read 0.
  for (const MelpeFrameParameters& f : frames) {
    EXPECT_EQ(f.uvFlag, 1);
    for (int16_t b : f.bpvc) EXPECT_EQ(b, 0);
  }
  Melpe600Indices x{};
  selectMode600(code, x);
  EXPECT_EQ(x.mode, 0);
  EXPECT_EQ(x.lsfStageCount[0], 4);
  EXPECT_EQ(x.lsfStageBits[0][0] + x.lsfStageBits[0][1] + x.lsfStageBits[0][2] + x.lsfStageBits[0][3], 18);
  EXPECT_EQ(x.lsfStageBits[1][0] + x.lsfStageBits[1][1] + x.lsfStageBits[1][2] + x.lsfStageBits[1][3], 18);
  EXPECT_EQ(x.gainStageBits[0] + x.gainStageBits[1], 13);

  // The decoder keeps the previous pitch through an unvoiced superframe.
  Melpe600DecoderMemory memory;
  melpe600DecoderInit(memory);
  memory.previousPitch = 9000;
  // The decoder takes its indices from its own memory, so the test can place them there without
  // packing any bytes.
  memory.indices = x;
  MelpeFrameParameters decoded[4] = {};
  decodeSuperframe600(memory, decoded);
  for (const MelpeFrameParameters& f : decoded) EXPECT_EQ(f.pitch, 9000);
  EXPECT_EQ(memory.previousPitch, 9000);
}

TEST(MelpeSuperframe600, VoicingSnapsToTheNearestCode) {
  // Voiced in band 0 with only band 4 above it: band 4 is cleared, so every
  // frame reads 10000 and the code is index 5.
  MelpeFrameParameters frames[4];
  for (MelpeFrameParameters& f : frames) {
    f = frameWithVoicing(0);
    f.bpvc[0] = 12000;
    f.bpvc[4] = 12000;
  }
  int16_t index = -1;
  int16_t code[20];
  // This call changes the frames in place, which is why they are rebuilt before the next case.
  quantizeVoicing600(frames, index, code);
  EXPECT_EQ(index, 5);
  // All bands voiced everywhere: index 22, every frame voiced.
  for (MelpeFrameParameters& f : frames) f = frameWithVoicing(16384);
  quantizeVoicing600(frames, index, code);
  EXPECT_EQ(index, 22);
  for (const MelpeFrameParameters& f : frames) EXPECT_EQ(f.uvFlag, 0);
}

TEST(MelpeSuperframe600, BitOrderIsAPermutationAndFieldsRoundTrip) {
  std::mt19937 random(600);
  for (int c0 = 0; c0 < kPairClasses600; ++c0)
    for (int c1 = 0; c1 < kPairClasses600; ++c1) {
      // Find a voicing index with these classes, if the codebook has one.
      int voicing = -1;
      // Takes the first voicing index with the wanted classes. Class pairs that no code has are
      // skipped, since the bytes carry a voicing index and not the classes.
      for (int v = 0; v < kVoicingCodes600 && voicing < 0; ++v) {
        Melpe600Indices y{};
        selectMode600(voicingCode600(v), y);
        if (y.pairClass[0] == c0 && y.pairClass[1] == c1) voicing = v;
      }
      if (voicing < 0) continue;
      for (int round = 0; round < 20; ++round) {
        Melpe600Indices x{};
        selectMode600(voicingCode600(voicing), x);
        x.voicingIndex = static_cast<int16_t>(voicing);
        // Must follow selectMode600, because the widths to draw come from x.
        randomFields(x, random);
        Bytes600 bytes{};
        melpeWriteFrame600(x, bytes.data());
        // The voicing index fills the top five bits of the first byte, so a reader can find the
        // mode before it splits the other bits.
        EXPECT_EQ(bytes[0] >> 3, voicing);
        // Seven bytes hold 56 bits, so the two lowest bits of the last byte are left over and must
        // be 0.
        EXPECT_EQ(bytes[6] & 3, 0);
        Melpe600Indices back{};
        int16_t code[20];
        MelpeFrameParameters frames[4] = {};
        melpeReadFrame600(bytes.data(), back, code, frames);
        EXPECT_EQ(back.voicingIndex, voicing);
        EXPECT_EQ(back.mode, x.mode);
        EXPECT_EQ(back.pitchIndex600, x.pitchIndex600);
        EXPECT_EQ(back.pitchContour, x.pitchContour);
        EXPECT_EQ(back.pitchDelayFlag, x.pitchDelayFlag);
        for (int p = 0; p < 2; ++p)
          for (int s = 0; s < 4; ++s) EXPECT_EQ(back.lsfStageIndex[p][s], x.lsfStageIndex[p][s]);
        EXPECT_EQ(back.gainStageIndex[0], x.gainStageIndex[0]);
        EXPECT_EQ(back.gainStageIndex[1], x.gainStageIndex[1]);
        // A frame counts as unvoiced exactly when its lowest band is 0 in the code; for frame 3
        // that is code[15].
        for (int f = 0; f < 4; ++f) EXPECT_EQ(frames[f].uvFlag, code[5 * f] == 0 ? 1 : 0);
      }
    }
  // Every one of the 54 transmitted bits reaches a field: single ones in
  // every position of a mode-5 superframe give 54 different index records.
  Melpe600Indices x{};
  selectMode600(voicingCode600(22), x);
  ASSERT_EQ(x.mode, 5);
  std::vector<std::vector<int16_t>> seen;
  // The five voicing bits stay at 22 to hold the mode at 5, so the loop covers the other 49
  // positions.
  for (int bit = 5; bit < kBits600; ++bit) {
    Bytes600 bytes{};
    bytes[0] = static_cast<uint8_t>(22 << 3);
    // Bits count from the top of each byte: bit 5 turns the first byte from 0xB0 into 0xB4, and
    // bit 53 sets 0x04 in byte 6, just above the two spare bits.
    bytes[bit / 8] = static_cast<uint8_t>(bytes[bit / 8] | (0x80 >> (bit % 8)));
    Melpe600Indices back{};
    int16_t code[20];
    MelpeFrameParameters frames[4] = {};
    melpeReadFrame600(bytes.data(), back, code, frames);
    std::vector<int16_t> fields = {back.pitchIndex600, back.pitchContour, back.pitchDelayFlag, back.gainStageIndex[0]};
    for (int p = 0; p < 2; ++p) fields.insert(fields.end(), back.lsfStageIndex[p], back.lsfStageIndex[p] + 4);
    // A record of zeros would mean that this bit reached none of the listed fields.
    EXPECT_NE(std::count(fields.begin(), fields.end(), 0), static_cast<long>(fields.size())) << bit;
    seen.push_back(fields);
  }
  // Sorting brings equal records together, as std::unique merges only neighbours. Two positions
  // feeding the same field bit would leave fewer than 49.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()) - seen.begin(), kBits600 - 5);
}

TEST(MelpeSuperframe600, DelayedContourKeepsThePreviousFrequency) {
  Melpe600DecoderMemory memory;
  melpe600DecoderInit(memory);
  // Only the frequency is set here, not previousPitch, so the held frames must get their pitch
  // from this value.
  memory.previousFrequency = Tables::frequencyLevels600x32[10];
  memory.indices = indicesOfClasses(3, 3);
  memory.indices.pitchIndex600 = 20;
  memory.indices.pitchDelayFlag = 1;
  memory.indices.pitchContour = 2;
  MelpeFrameParameters frames[4] = {};
  decodeSuperframe600(memory, frames);
  // With the delay flag set, contour 2 holds the old level for three frames and moves to the new
  // one in the last.
  for (int f = 0; f < 3; ++f) EXPECT_EQ(frames[f].pitch, Tables::pitchLevels600x32[10]) << f;
  EXPECT_EQ(frames[3].pitch, Tables::pitchLevels600x32[20]);
  EXPECT_EQ(memory.previousFrequency, Tables::frequencyLevels600x32[20]);
  EXPECT_EQ(memory.previousPitch, Tables::pitchLevels600x32[20]);

  // Mode 1: every frame and the memory take the 64-level entry.
  memory.indices = indicesOfClasses(0, 2);
  // Index 40 lies outside the 32-level tables, so it has a meaning only with 64 levels.
  memory.indices.pitchIndex600 = 40;
  decodeSuperframe600(memory, frames);
  for (const MelpeFrameParameters& f : frames) EXPECT_EQ(f.pitch, Tables::pitchLevels600x64[40]);
  EXPECT_EQ(memory.previousFrequency, Tables::frequencyLevels600x64[40]);
}

TEST(MelpeSuperframe600, PitchContours) {
  // A steady pitch on a level equal to the previous frequency: no error,
  // the first family (contour 3, no delay) keeps it.
  MelpeFrameParameters frames[4];
  for (MelpeFrameParameters& f : frames) f = frameWithVoicing(16384, Tables::pitchLevels600x32[12]);
  Melpe600Indices x = indicesOfClasses(5, 5);
  int16_t previous = Tables::frequencyLevels600x32[12];
  // The quantizer also updates previous, so each case that depends on the earlier frequency sets
  // it again first.
  quantizePitch600(frames, previous, x);
  EXPECT_EQ(x.pitchIndex600, 12);
  EXPECT_EQ(x.pitchContour, 3);
  EXPECT_EQ(x.pitchDelayFlag, 0);
  // Three frames still on the previous pitch, the last one far off: the
  // delayed contour 2 codes it exactly.
  previous = Tables::frequencyLevels600x32[5];
  for (int f = 0; f < 3; ++f) frames[f].pitch = Tables::pitchLevels600x32[5];
  frames[3].pitch = Tables::pitchLevels600x32[20];
  quantizePitch600(frames, previous, x);
  EXPECT_EQ(x.pitchIndex600, 20);
  EXPECT_EQ(x.pitchDelayFlag, 1);
  EXPECT_EQ(x.pitchContour, 2);
  EXPECT_EQ(previous, Tables::frequencyLevels600x32[20]);
  // Mode 1 codes the last voiced frame's pitch in 64 levels.
  x = indicesOfClasses(0, 2);
  frames[2] = frameWithVoicing(16384, 8000);
  // The pitch of 3000 belongs to an unvoiced frame and must be ignored; the last voiced frame is
  // frame 2, at 8000.
  frames[3] = frameWithVoicing(0, 3000);
  frames[2].bpvc[0] = 16384;
  frames[3].bpvc[0] = 0;
  quantizePitch600(frames, previous, x);
  const int chosen = x.pitchIndex600;
  // These two must stop the test on failure, since the checks below read the levels on either side
  // of the chosen one.
  ASSERT_GT(chosen, 0);
  ASSERT_LT(chosen, 63);
  // The levels rise with the index, so being no farther from 8000 than both neighbours makes the
  // chosen level the nearest of the table.
  EXPECT_LE(std::abs(Tables::pitchLevels600x64[chosen] - 8000), 8000 - Tables::pitchLevels600x64[chosen - 1]);
  EXPECT_LE(std::abs(Tables::pitchLevels600x64[chosen] - 8000), Tables::pitchLevels600x64[chosen + 1] - 8000);
  EXPECT_EQ(previous, Tables::frequencyLevels600x64[x.pitchIndex600]);
}

TEST(MelpeSuperframe600, PitchLevels) {
  // Levels are spaced by a constant ratio from 2560 to 20480, a factor of 8: with 64 levels the
  // step is 8^(1/63), about 1.0336, and 2560 * 1.0336 rounds to 2646.
  EXPECT_EQ(Tables::pitchLevels600x64[0], 2560);
  EXPECT_EQ(Tables::pitchLevels600x64[1], 2646);
  EXPECT_EQ(Tables::pitchLevels600x64[2], 2735);
  EXPECT_EQ(Tables::pitchLevels600x64[63], 20480);
  EXPECT_EQ(Tables::pitchLevels600x32[1], 2738);
  EXPECT_EQ(Tables::pitchLevels600x32[2], 2928);
  EXPECT_EQ(Tables::pitchLevels600x32[31], 20480);
  // Each frequency checked here is 65536000 divided by the pitch at the same index, rounded:
  // 65536000 / 2560 = 25600 and 65536000 / 20480 = 3200.
  EXPECT_EQ(Tables::frequencyLevels600x64[0], 25600);
  EXPECT_EQ(Tables::frequencyLevels600x64[1], 24768);
  EXPECT_EQ(Tables::frequencyLevels600x64[63], 3200);
  EXPECT_EQ(Tables::frequencyLevels600x32[1], 23936);
  EXPECT_EQ(Tables::frequencyLevels600x32[2], 22383);
  EXPECT_EQ(Tables::frequencyLevels600x32[31], 3200);
}

TEST(MelpeSuperframe600, SortDistancesRanksAscending) {
  std::mt19937 random(9);
  for (int n : {1, 2, 3, 8, 64, 512}) {
    std::vector<RankedDistance> entries;
    // Only 50 distances are possible, so the sizes 64 and 512 must contain ties. Storing i and 2 *
    // i lets the checks below notice a record whose parts were separated.
    for (int i = 0; i < n; ++i) entries.push_back({static_cast<int16_t>(random() % 50), i, 2 * i});
    std::vector<RankedDistance> sorted = entries;
    sortDistances(sorted.data(), n);
    for (int i = 1; i < n; ++i) EXPECT_LE(sorted[i - 1].distance, sorted[i].distance);
    std::vector<int> companions;
    for (const RankedDistance& e : sorted) {
      EXPECT_EQ(e.second, 2 * e.first);
      EXPECT_EQ(e.distance, entries[e.first].distance);
      companions.push_back(e.first);
    }
    // Once sorted, the companions must read 0 to n - 1, which shows that no entry was lost or
    // copied twice.
    std::sort(companions.begin(), companions.end());
    for (int i = 0; i < n; ++i) EXPECT_EQ(companions[i], i);
  }
  // Equal distances are placed by the heap's steps, not by arrival.
  RankedDistance ties[3] = {{5, 0, 0}, {5, 1, 0}, {5, 2, 0}};
  // A heap sort that leaves equal entries in place swaps 0 with 2, then 2 with 1, and ends with 1,
  // 2, 0. A stable sort would give 0, 1, 2 and fail here.
  sortDistances(ties, 3);
  EXPECT_EQ(ties[0].first, 1);
  EXPECT_EQ(ties[1].first, 2);
  EXPECT_EQ(ties[2].first, 0);
}

// Speech through the coder at 600 bit/s: 7 bytes per 720 samples, a
// spectrum closer to the input's than its 500 Hz low-pass, the level kept.
TEST(MelpeSuperframe600, HeldOutSpeechRoundTrip) {
  const std::vector<int16_t> clip = readHeldoutClip();
  ASSERT_EQ(clip.size(), 40000u) << MELPE_HELDOUT_CLIP;
  auto encoder = std::make_unique<MelpeEncoderState>();
  auto decoder = std::make_unique<MelpeDecoderState>();
  melpeEncoderInit(encoder.get());
  melpeDecoderInit(decoder.get());
  std::vector<int16_t> output;
  std::array<int, 6> modes{};
  // Whole superframes only: 55 of them use 39600 samples, and the last 400 of the clip are not
  // coded.
  for (size_t at = 0; at + 720 <= clip.size(); at += 720) {
    std::vector<int16_t> speech(clip.begin() + at, clip.begin() + at + 720);
    std::array<uint8_t, 10> bytes;
    // The three bytes past the seven of the superframe act as a guard that shows if the encoder
    // writes too far.
    bytes.fill(0xA5);
    melpeEncode(encoder.get(), speech.data(), 0, kRate600, bytes.data());
    for (int i = 7; i < 10; ++i) EXPECT_EQ(bytes[i], 0xA5);
    EXPECT_EQ(bytes[6] & 3, 0);
    EXPECT_EQ(bytes[0] >> 3, encoder->coder600.indices.voicingIndex);
    ++modes[encoder->coder600.indices.mode];
    // Twenty extra samples guard the end of the output in the same way.
    std::vector<int16_t> out(740, 0x5A5A);
    melpeDecode(decoder.get(), out.data(), 0, 720, kRate600, bytes.data());
    for (int i = 720; i < 740; ++i) EXPECT_EQ(out[i], 0x5A5A) << i;
    output.insert(output.end(), out.begin(), out.begin() + 720);
  }
  std::printf("600 bit/s modes:");
  for (int m : modes) std::printf(" %d", m);
  std::printf("\n");
  EXPECT_GT(modes[5], 0);
  expectCodedSpeechQuality(clip, output, 500, "600 bit/s");
}

TEST(MelpeSuperframe600, AnySuperframeDecodesToOneRateFrame) {
  auto decoder = std::make_unique<MelpeDecoderState>();
  melpeDecoderInit(decoder.get());
  std::mt19937 random(13);
  // All zeros and all ones come first; the random inputs after them also set the two spare bits,
  // which the encoder leaves at 0.
  std::vector<Bytes600> inputs = {Bytes600{}, Bytes600{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
  for (int i = 0; i < 150; ++i) {
    Bytes600 b;
    for (uint8_t& v : b) v = static_cast<uint8_t>(random());
    inputs.push_back(b);
  }
  // One decoder takes all the inputs in turn, so each superframe also starts from whatever state
  // the one before it left.
  for (const Bytes600& b : inputs) {
    std::vector<int16_t> out(740, 0x5A5A);
    melpeDecode(decoder.get(), out.data(), 0, 720, kRate600, b.data());
    for (int i = 720; i < 740; ++i) EXPECT_EQ(out[i], 0x5A5A) << i;
    EXPECT_GE(decoder->synthesis.holdCount, 0);
    // A pitch period is at most 160 samples long, so fewer than 160 can be left over for the next
    // call.
    EXPECT_LT(decoder->synthesis.holdCount, 160);
  }
  // A buffer shorter than the rate-frame decodes nothing new.
  std::vector<int16_t> shortOut(540, 0x5A5A);
  // Read before the call, because samples held from the last superframe may still be copied out.
  // Only positions from here on must keep their fill value.
  const int held = decoder->synthesis.holdCount;
  melpeDecode(decoder.get(), shortOut.data(), 0, 540, kRate600, inputs[0].data());
  for (int i = held; i < 540; ++i) EXPECT_EQ(shortOut[i], 0x5A5A) << i;
}

}  // namespace
}  // namespace melpe
