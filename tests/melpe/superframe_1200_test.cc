/*
 * Checks the 1200 bit/s superframe: three frames of 180 samples packed into 81 bits, stored in
 * eleven bytes. The first tests cover the parts, such as the joint pitch codes, check values,
 * pitch distances and smoothing. The next write index records to bytes and read them back, intact
 * or with chosen bits flipped, to see what is corrected, concealed or erased. The last run whole
 * superframes through the encoder and decoder entry points. Decoder memory and the previous frame
 * persist between reads, so tests that need a known start build a new reader.
 */
#include "melpe/superframe_1200.h"

#include <gtest/gtest.h>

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
#include "melpe/quantise.h"
#include "melpe/synthesis.h"
#include "melpe/tables.h"

namespace melpe {
namespace {

using Bytes1200 = std::array<uint8_t, kFrameBytes1200>;

// Bits are counted from the lowest bit of byte 0, so bit 9 is the second lowest bit of byte 1.
int bitAt(const Bytes1200& s, int i) { return (s[i / 8] >> (i % 8)) & 1; }
// The first bit of a field is its lowest: fieldAt(s, 5, 9) takes bits 5..7 of byte 0 as the low
// three and bits 0..5 of byte 1 as the high six.
int fieldAt(const Bytes1200& s, int first, int count) {
  int v = 0;
  for (int i = 0; i < count; ++i) v |= bitAt(s, first + i) << i;
  return v;
}
void flip(Bytes1200& s, int i) { s[i / 8] = static_cast<uint8_t>(s[i / 8] ^ (1u << (i % 8))); }
Bytes1200 randomSuperframe(std::mt19937& random) {
  Bytes1200 s;
  for (uint8_t& b : s) b = static_cast<uint8_t>(random());
  return s;
}

// An index record of the given voicing pattern (1 = unvoiced) with
// distinct values in every field.
MelpeQuantIndices record(int uv0, int uv1, int uv2) {
  MelpeQuantIndices q{};
  q.uvFlag[0] = static_cast<int16_t>(uv0);
  q.uvFlag[1] = static_cast<int16_t>(uv1);
  q.uvFlag[2] = static_cast<int16_t>(uv2);
  const int voiced = 3 - uv0 - uv1 - uv2;
  // The range of the index depends on how many frames are voiced. With three it is 1061 here, more
  // than the nine-bit pitch field can hold, so a round trip also shows that the part above nine
  // bits survives. With one it must lie in 0..98.
  q.pitchIndex = static_cast<int16_t>(voiced == 3 ? 1024 + 37 : voiced == 2 ? 301 : 57);
  // Each value fits the narrowest field it is compared through, for example 11 in four bits and
  // 200 in eight.
  const int16_t lsf[12] = {5, 33, 17, 9, 11, 40, 21, 13, 200, 45, 19, 27};
  for (int i = 0; i < 12; ++i) q.lsfIndex[i] = lsf[i];
  q.gainIndex[0] = 613;
  q.bpvcIndex[0] = 3;
  q.bpvcIndex[1] = 2;
  q.bpvcIndex[2] = 1;
  q.fsIndex1200 = 77;
  q.jitterIndex[0] = 1;
  return q;
}

// Both arguments are copies, so the sync toggle is lost after the call and each superframe written
// this way starts with the same sync bit.
Bytes1200 written(MelpeQuantIndices q, int16_t sync = 0) {
  Bytes1200 out{};
  melpeWriteFrame1200(q, sync, out.data());
  return out;
}

// Holds what a decoder keeps between superframes. The reader does not move the last frame into
// previous, so a test that reads a sequence must do that itself.
struct SuperframeReader {
  SuperframeReader() {
    melpe1200DecoderMemoryInit(memory);
    previous = melpeInitialPreviousFrame();
  }
  // True means that the superframe was erased; errors that are corrected or concealed return
  // false.
  bool read(const Bytes1200& in) { return melpeReadFrame1200(memory, indices, frames, previous, in.data()); }
  Melpe1200DecoderMemory memory;
  MelpeQuantIndices indices{};
  MelpeFrameParameters frames[3]{};
  MelpeFrameParameters previous;
};

// The minimum spacing also proves that the LSFs rise strictly, with room kept at both ends of the
// range.
void expectLsfBounds(const int16_t lsf[10]) {
  EXPECT_GE(lsf[0], 52);
  for (int i = 1; i < 10; ++i) EXPECT_GE(lsf[i] - lsf[i - 1], 205) << i;
  EXPECT_LE(lsf[9], 32702);
}

TEST(MelpeSuperframe1200, JointPitchCodes) {
  for (int frame = 0; frame < 3; ++frame) {
    int previous = -1;
    for (int i = 0; i < 99; ++i) {
      const int code = jointPitchCode(frame, i);
      // The number of set bits tells which frame is voiced: five for frame 0, four for frame 1,
      // six or seven for frame 2. Nine bits allow only 84 patterns with six set, so the remaining
      // 15 of the 99 codes use seven, and the ascending order starts again there.
      if (frame == 2 && i == 84) previous = -1;  // the seven-bit values follow the six-bit ones
      EXPECT_GT(code, previous);
      previous = code;
      EXPECT_EQ(jointPitchDecode(code), i + 2);
      const int bits = __builtin_popcount(static_cast<unsigned>(code));
      const int expectedBits[3] = {5, 4, i < 84 ? 6 : 7};
      EXPECT_EQ(bits, expectedBits[frame]);
    }
  }
  // Values from 2 upwards stand for pitch indices. 0 is returned for an empty field and for one
  // set bit, so a single bit error in an all-zero field does no harm; 1 is returned for patterns
  // that are no valid code.
  EXPECT_EQ(jointPitchDecode(0), 0);
  EXPECT_EQ(jointPitchDecode(256), 0);
  EXPECT_EQ(jointPitchDecode(3), 1);
  EXPECT_EQ(jointPitchDecode(0x1FF), 1);              // nine bits set
  EXPECT_EQ(jointPitchDecode(0x1FE), 1);              // eight bits set
  EXPECT_EQ(jointPitchDecode(0x1F0 | 0x0F), 1);       // in no list
}

TEST(MelpeSuperframe1200, CheckValue) {
  EXPECT_EQ(melpeCrc4(0), 0);
  for (int data = 0; data < 512; ++data) {
    const int16_t c = melpeCrc4(static_cast<int16_t>(data));
    EXPECT_GE(c, 0);
    EXPECT_LT(c, 16);
    // The value must change with any single flipped bit, for all 512 data words, or a one-bit
    // error could go unnoticed.
    for (int b = 0; b < 9; ++b) EXPECT_NE(melpeCrc4(static_cast<int16_t>(data ^ (1 << b))), c) << data << " bit " << b;
  }
  // The first data bit is the highest power: bits 4, 7 and 8 are the
  // generator x^4 + x + 1 itself, which leaves no remainder.
  EXPECT_EQ(melpeCrc4((1 << 4) | (1 << 7) | (1 << 8)), 0);
  // Data bit b stands for x^(8 - b), so bit 8 alone is the constant 1, which the generator does
  // not divide.
  EXPECT_NE(melpeCrc4(1 << 8), 0);
}

TEST(MelpeSuperframe1200, PitchDistances) {
  EXPECT_EQ(pitchRelativeDistance(6400, 6400), 0);
  // The distance is the difference over the larger lag in Q15: 6400 / 12800 is one half, or 16384,
  // in either order.
  EXPECT_NEAR(pitchRelativeDistance(6400, 12800), 16384, 1);
  EXPECT_NEAR(pitchRelativeDistance(12800, 6400), 16384, 1);
  EXPECT_EQ(pitchMultipleDistance(6400, 12800), 0);   // exact double
  EXPECT_EQ(pitchMultipleDistance(4000, 12000), 0);   // exact triple
  // 13440 / 6400 is 2.1, so the second multiple, 12800, is compared: 640 / 13440 in Q15 is about
  // 1560. In the next check the ratio 2.5 rounds to 3, and the difference of 3200 is divided by
  // 19200, the larger value.
  EXPECT_NEAR(pitchMultipleDistance(6400, 13440), 32768 * 640 / 13440, 2);  // nearest multiple 12800
  EXPECT_NEAR(pitchMultipleDistance(6400, 16000), 32768 * 3200 / 19200, 2);  // half way rounds up to 19200
  const int16_t lags[8] = {30, 45, 50, 52, 80, 100, 120, 140};
  const int16_t corr[8] = {20000, 10000, 9000, 12000, 30000, 5000, 4000, 3000};
  // Lags 30 and 80 correlate better but lie too far away to be considered. Only when no lag is
  // near does distance alone decide, as in the last check.
  EXPECT_EQ(nearestPitchCandidate(50 * 128, lags, corr), 3);   // 45..52 are near, 52 correlates best
  EXPECT_EQ(nearestPitchCandidate(160 * 128, lags, corr), 7);  // only 140 is near
  EXPECT_EQ(nearestPitchCandidate(10 * 128, lags, corr), 0);   // none near: the closest lag
}

TEST(MelpeSuperframe1200, EnergyTests) {
  struct Case {
    int16_t levels[5];
    int decay;
    int onset;
  };
  const Case cases[] = {{{5000, 5000, 5000, 5000, 5000}, 0, 0},
                        {{10000, 10000, 4000, 4000, 4000}, 1, 0},
                        {{4000, 4000, 10000, 10000, 10000}, 0, 1}};
  for (const Case& c : cases) {
    HalfFrameRecord records[5] = {};
    for (int i = 0; i < 5; ++i) records[i].logEnergy = c.levels[i];
    // Record 2 is the one under test, and the level changes between records 1 and 2. A fall must
    // trigger the decay test alone and a rise the onset test alone.
    EXPECT_EQ(energyDecayTest(records, 2), c.decay) << c.levels[1] << "->" << c.levels[2];
    EXPECT_EQ(energyOnsetTest(records, 2), c.onset) << c.levels[1] << "->" << c.levels[2];
  }
}

TEST(MelpeSuperframe1200, PitchTrackFollowsTheConsistentCandidate) {
  HalfFrameAnalysis h{};
  // Every list holds lag 60 among scattered ones; list 2's best single
  // correlation is a stray lag 33 that no later list continues.
  for (int list = 0; list < 9; ++list) {
    const int16_t lags[8] = {25, 33, 41, 60, 77, 90, 110, 140};
    for (int i = 0; i < 8; ++i) {
      h.candidateLag[list][i] = lags[i];
      h.candidateCorrelation[list][i] = lags[i] == 60 ? 26000 : 9000;
    }
  }
  // Picking the best entry of list 2 alone would give 33. Its nearest followers are 37 and 29,
  // each a jump with a weak correlation of 9000, so the path through 60 at 26000 per list wins
  // overall.
  h.candidateCorrelation[2][1] = 30000;
  h.candidateLag[3][1] = 37;
  h.candidateLag[4][1] = 29;
  EXPECT_EQ(trackPitchCandidates(h, 2, 3), 60 * 128);
  // The last list is number 8, so starting at 7 with one more list reaches exactly the end.
  EXPECT_EQ(trackPitchCandidates(h, 7, 1), 60 * 128);
}

// A superframe of voiced half frames at flat level whose candidates all
// point at lag 50, after a voiced superframe at 50.0.
struct SmoothingCase {
  SmoothingCase() {
    melpeAnalysisInit(*analysis);
    // The init must come first, since the lines below replace some of its values to describe a
    // voiced past.
    melpe1200EncoderMemoryInit(memory);
    memory.previousPitch = 50 * 128;
    memory.previousUvFlag = 0;
    memory.previousPattern = 15;
    HalfFrameAnalysis& h = analysis->halfFrame1200;
    for (int n = 0; n < 9; ++n) {
      h.records[n].voicingClass = kHalfFrameVoiced;
      h.records[n].logEnergy = 5000;
      for (int i = 0; i < 8; ++i) {
        // Only position 3 holds lag 50 with a strong correlation; the others are spread from 25 to
        // 144 and weak.
        h.candidateLag[n][i] = static_cast<int16_t>(i == 3 ? 50 : 25 + 17 * i);
        h.candidateCorrelation[n][i] = i == 3 ? 26000 : 8000;
      }
    }
    for (MelpeFrameParameters& f : frames) {
      f = MelpeFrameParameters{};
      f.pitch = 50 * 128;
      for (int16_t& b : f.bpvc) b = 16384;
    }
  }
  std::unique_ptr<MelpeAnalysisState> analysis = std::make_unique<MelpeAnalysisState>();
  Melpe1200EncoderMemory memory;
  MelpeFrameParameters frames[3];
};

TEST(MelpeSuperframe1200, PitchSmoothingTakesBackADoubledFrame) {
  struct Case {
    const char* name;
    int16_t voicedRun;
    int16_t uv0;
    int16_t fallAt3;  // log energy of half frames 3.. (a marked fall when low)
    int16_t expected;
  };
  // Frame 0 starts at twice the lag of its neighbours in every case. The first two cases cover the
  // correction inside a voiced run and at its start. In the others it must not happen, since the
  // frame is unvoiced or the level falls from 5000 to 1000 at half frame 3.
  const Case cases[] = {
      {"spike in a voiced run", 5, 0, 5000, 50 * 128},
      {"start of a voiced run", 0, 0, 5000, 50 * 128},
      {"unvoiced frame untouched", 5, 1, 5000, 100 * 128},
      {"falling level untouched", 5, 0, 1000, 100 * 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmoothingCase s;
    s.memory.voicedRun = c.voicedRun;
    s.frames[0].pitch = 100 * 128;
    s.frames[0].uvFlag = c.uv0;
    for (int n = 3; n < 9; ++n) s.analysis->halfFrame1200.records[n].logEnergy = c.fallAt3;
    melpeSuperframeSmooth1200(s.memory, *s.analysis, s.frames);
    EXPECT_EQ(s.frames[0].pitch, c.expected);
    EXPECT_EQ(s.frames[1].pitch, 50 * 128);
  }
}

TEST(MelpeSuperframe1200, VoicingSmoothingFillsAGapBetweenVoicedFrames) {
  SmoothingCase s;
  // The lowest band stays voiced, so the frame itself counts as voiced and only the upper bands
  // form the gap.
  for (int band = 1; band < 5; ++band) s.frames[0].bpvc[band] = 0;  // code 0 between patterns 15
  // A superframe has six half frames, so records 6..8 are the overlap that becomes 0..2 for the
  // next call. The raised level marks record 6 so the move can be seen.
  s.analysis->halfFrame1200.records[6].logEnergy = 7000;           // half frame 6 moves to 0
  melpeSuperframeSmooth1200(s.memory, *s.analysis, s.frames);
  const int16_t expected[5] = {16384, 16384, 0, 0, 0};  // raised to pattern 8
  for (int band = 0; band < 5; ++band) EXPECT_EQ(s.frames[0].bpvc[band], expected[band]) << band;
  for (int band = 0; band < 5; ++band) EXPECT_EQ(s.frames[1].bpvc[band], 16384) << band;
  EXPECT_EQ(s.memory.previousPattern, 15);
  EXPECT_EQ(s.memory.previousUvFlag, 0);
  EXPECT_EQ(s.memory.previousPitch, 50 * 128);
  EXPECT_EQ(s.analysis->halfFrame1200.records[0].logEnergy, 7000);
}

TEST(MelpeSuperframe1200, LogLevelSmoothing) {
  // Equal levels stay (within rounding); a much louder one moves the level
  // towards it by about 10 %, a much quieter one leaves it 0.46 dB lower.
  EXPECT_NEAR(smoothLogLevel(8192, 29491, 8192), 8192, 40);
  // The mixing is done on power, not on the log values: 29491 is 0.9 in Q15 and 2048 units are a
  // factor of ten. From 4096 (10^2) to 12288 (10^6) the result is 0.9 * 100 + 0.1 * 1000000, about
  // 10^5, which is 10240.
  EXPECT_NEAR(smoothLogLevel(4096, 29491, 12288), 12288 + 2048 * std::log10(0.1), 16);
  EXPECT_NEAR(smoothLogLevel(12288, 29491, 4096), 12288 + 2048 * std::log10(0.9), 16);
}

TEST(MelpeSuperframe1200, FieldsRoundTripForEveryPattern) {
  for (int a = 0; a < 8; ++a) {
    SCOPED_TRACE(a);
    // Bit 2 of a is frame 0 and bit 0 is frame 2, so a = 3 is voiced, unvoiced, unvoiced. The rows
    // of the width table follow the same numbering.
    const MelpeQuantIndices q = record((a >> 2) & 1, (a >> 1) & 1, a & 1);
    const Bytes1200 s = written(q);
    EXPECT_EQ(s[10] & 0xFE, 0);
    SuperframeReader r;
    EXPECT_FALSE(r.read(s));
    for (int k = 0; k < 3; ++k) EXPECT_EQ(r.indices.uvFlag[k], q.uvFlag[k]) << k;
    const int voiced = 3 - q.uvFlag[0] - q.uvFlag[1] - q.uvFlag[2];
    // With no voiced frame the pitch field is zero and the Fourier, voicing and jitter fields
    // carry gain parity, so there are no such indices to compare.
    if (voiced >= 1) {
      EXPECT_EQ(r.indices.pitchIndex, q.pitchIndex);
      EXPECT_EQ(r.indices.gainIndex[0], q.gainIndex[0]);
      EXPECT_EQ(r.indices.fsIndex1200, q.fsIndex1200);
      EXPECT_EQ(r.indices.jitterIndex[0], q.jitterIndex[0]);
      for (int k = 0; k < 3; ++k)
        EXPECT_EQ(r.indices.bpvcIndex[k], q.uvFlag[k] == 0 ? q.bpvcIndex[k] : 0) << k;
    }
    // Every index the pattern sends comes back (widths cut the values).
    const int widths[8][12] = {
        {8, 6, 5, 5, 4, 0, 0, 0, 8, 6, 0, 0}, {9, 0, 0, 0, 4, 0, 0, 0, 8, 6, 6, 6},
        {8, 6, 5, 5, 4, 0, 0, 0, 8, 6, 0, 0}, {8, 6, 5, 5, 9, 0, 0, 0, 9, 0, 0, 0},
        {8, 6, 5, 5, 4, 0, 0, 0, 8, 6, 0, 0}, {9, 0, 0, 0, 8, 6, 5, 5, 9, 0, 0, 0},
        {9, 0, 0, 0, 9, 0, 0, 0, 8, 6, 5, 5}, {9, 4, 0, 0, 9, 4, 0, 0, 9, 4, 0, 0}};
    // Each pattern fills the same 42 bits. Pattern 0 gives 8+6+5+5+4+8+6 = 42, while patterns 1
    // and 7 give 39 and leave three over.
    int total = 0;
    for (int i = 0; i < 12; ++i) {
      total += widths[a][i];
      // In pattern 7 the four-bit entries are check values, not indices from the record, so its
      // fields are tested separately below.
      if (widths[a][i] == 0 || a == 7) continue;
      EXPECT_EQ(r.indices.lsfIndex[i], q.lsfIndex[i] & ((1 << widths[a][i]) - 1)) << i;
    }
    EXPECT_EQ(total + (a == 1 || a == 7 ? 3 : 0), 42);
    for (int k = 0; k < 3; ++k) expectLsfBounds(r.frames[k].lsf);
  }
}

TEST(MelpeSuperframe1200, OneVoicedFramePitchAsAt2400) {
  for (int16_t index : {int16_t{0}, int16_t{57}, int16_t{98}}) {
    MelpeQuantIndices q = record(1, 0, 1);
    q.pitchIndex = index;
    SuperframeReader r;
    ASSERT_FALSE(r.read(written(q)));
    EXPECT_EQ(r.frames[1].pitch, pitchDequantize2400(index)) << index;
  }
}

// After init the previous superframe's last LSFs are 2621 k: the first
// superframe's frames 0 and 1 are interpolated from them plus the residual.
TEST(MelpeSuperframe1200, FirstSuperframeInterpolatesFromTheInitialLsfs) {
  const MelpeQuantIndices q = record(0, 0, 0);
  SuperframeReader r;
  ASSERT_FALSE(r.read(written(q)));
  int16_t initial[10];
  for (int k = 0; k < 10; ++k) initial[k] = static_cast<int16_t>(2621 * (k + 1));
  int16_t last[10], expected[2][10];
  lsfStagesDecode(q.lsfIndex, last);
  // The interpolation uses the last frame's LSFs as decoded, before spacing. Spacing them first
  // could change frames 0 and 1, so that step waits until the end.
  lsfInterpolate1200(q.lsfIndex[4], initial, last, expected[0], expected[1]);
  int32_t residual[20];
  lsfResidualDecode(q.lsfIndex + 8, 2, residual);
  for (int f = 0; f < 2; ++f) {
    // The residual has two more fractional bits than the LSFs, hence the shift; spacing follows
    // only after it has been added.
    for (int i = 0; i < 10; ++i) expected[f][i] = static_cast<int16_t>(expected[f][i] + (residual[10 * f + i] >> 2));
    lsfSpacing1200(expected[f]);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(r.frames[f].lsf[i], expected[f][i]) << f << "," << i;
  }
  lsfSpacing1200(last);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(r.memory.previousLsf[i], last[i]);
}

TEST(MelpeSuperframe1200, SyncBitAndLastByte) {
  // The writer flips this variable on each call and sends the new value, so three superframes
  // carry 1, 0, 1. The caller has to keep it from one superframe to the next.
  int16_t sync = 0;
  for (int expected : {1, 0, 1}) {
    Bytes1200 s{};
    MelpeQuantIndices q = record(0, 1, 0);
    melpeWriteFrame1200(q, sync, s.data());
    EXPECT_EQ(s[0] & 1, expected);
    // Bit 80 is the last one used, so the upper seven bits of byte 10 stay zero.
    EXPECT_EQ(s[10] & 0xFE, 0);
  }
}

TEST(MelpeSuperframe1200, AllUnvoicedSuperframeIsProtected) {
  const MelpeQuantIndices q = record(1, 1, 1);
  const Bytes1200 s = written(q);
  EXPECT_EQ(fieldAt(s, 1, 3), 0);   // mode
  EXPECT_EQ(fieldAt(s, 5, 9), 0);   // pitch field
  EXPECT_EQ(fieldAt(s, 68, 2), 0);  // c
  EXPECT_EQ(fieldAt(s, 70, 2), 0);  // d
  // An undamaged read supplies the gains that the damaged ones must reproduce.
  SuperframeReader clean;
  ASSERT_FALSE(clean.read(s));
  EXPECT_EQ(clean.indices.gainIndex[0], q.gainIndex[0]);
  // Gain bits 56..65 and their parity: Fourier field 72..79, voicing
  // field 66..67, jitter bit 80.
  std::vector<int> protectedBits;
  // Bits 68..71 lie between the two ranges but are not gain bits or parity; they hold the fields c
  // and d, which stay zero here.
  for (int b = 56; b <= 67; ++b) protectedBits.push_back(b);
  for (int b = 72; b <= 80; ++b) protectedBits.push_back(b);
  for (int b : protectedBits) {
    // Each pass damages a new copy, so exactly one bit is wrong at a time.
    Bytes1200 damaged = s;
    flip(damaged, b);
    SuperframeReader r;
    EXPECT_FALSE(r.read(damaged)) << b;
    EXPECT_EQ(r.indices.gainIndex[0], q.gainIndex[0]) << b;
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(r.frames[k].uvFlag, 1) << b;
      EXPECT_EQ(r.frames[k].gain[0], clean.frames[k].gain[0]) << b;
      EXPECT_EQ(r.frames[k].gain[1], clean.frames[k].gain[1]) << b;
    }
  }
  // Two errors in one (8,4) word cannot be corrected: the superframe is
  // erased and repeats the previous frame at its second gain.
  Bytes1200 erased = s;
  flip(erased, 65);  // gain bits 9 and 8
  flip(erased, 64);
  SuperframeReader r;
  EXPECT_TRUE(r.read(erased));
  for (int k = 0; k < 3; ++k) {
    // Both gains take the previous frame's second gain, the level nearest in time to the lost
    // superframe.
    EXPECT_EQ(r.frames[k].gain[0], r.previous.gain[1]);
    EXPECT_EQ(r.frames[k].pitch, 6400);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(r.frames[k].lsf[i], r.previous.lsf[i]);
  }
}

TEST(MelpeSuperframe1200, BadCheckValueInterpolatesLsfs) {
  const MelpeQuantIndices q = record(1, 1, 1);
  const Bytes1200 s = written(q);
  SuperframeReader clean;
  ASSERT_FALSE(clean.read(s));
  int16_t raw[3][10];
  // These are the LSFs before spacing. The decoder mixes at this stage too, so the expected values
  // are spaced only after mixing.
  for (int k = 0; k < 3; ++k) lsfUnvoicedDecode(q.lsfIndex[4 * k], raw[k]);
  const int16_t* previous = clean.previous.lsf;
  // The weights are Q15 and each product is shifted before the sum, to match the decoder's
  // rounding exactly.
  auto mix = [](const int16_t* a, int wa, const int16_t* b, int wb, int16_t* out) {
    for (int i = 0; i < 10; ++i) out[i] = static_cast<int16_t>(((a[i] * wa) >> 15) + ((b[i] * wb) >> 15));
  };
  // Check value bits: frame 0 at 41..44, frame 1 at 45..48, frame 2 at 49..52.
  struct Case {
    bool bad[3];
  };
  const Case cases[] = {{{true, false, false}}, {{false, true, false}}, {{false, false, true}}, {{true, true, false}},
                        {{true, false, true}},  {{false, true, true}},  {{true, true, true}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bad[0] << c.bad[1] << c.bad[2]);
    // Flipping a bit of the check value leaves the LSF index intact, so what the frame would have
    // decoded to is still known.
    Bytes1200 damaged = s;
    for (int k = 0; k < 3; ++k)
      if (c.bad[k]) flip(damaged, 41 + 4 * k);
    int16_t expected[3][10];
    for (int k = 0; k < 3; ++k)
      for (int i = 0; i < 10; ++i) expected[k][i] = raw[k][i];
    const bool* b = c.bad;
    if (b[0] && b[1] && b[2]) {
      for (int k = 0; k < 3; ++k)
        for (int i = 0; i < 10; ++i) expected[k][i] = previous[i];
    } else if (b[0] && b[1]) {
      // With frames 0 and 1 both bad, they sit one third and two thirds of the way from the
      // previous frame to frame 2, so each gives the weight 21845 to its nearer neighbour.
      mix(previous, 21845, raw[2], 10923, expected[0]);
      mix(raw[2], 21845, previous, 10923, expected[1]);
    } else if (b[0] && b[2]) {
      mix(previous, 16384, raw[1], 16384, expected[0]);
      for (int i = 0; i < 10; ++i) expected[2][i] = raw[1][i];
    } else if (b[0]) {
      mix(raw[1], 16384, previous, 16384, expected[0]);
    } else if (b[1] && b[2]) {
      for (int i = 0; i < 10; ++i) expected[1][i] = expected[2][i] = raw[0][i];
    } else if (b[1]) {
      mix(raw[0], 16384, raw[2], 16384, expected[1]);
    } else {
      // Frame 2 has no later frame to interpolate towards, so it repeats frame 1.
      for (int i = 0; i < 10; ++i) expected[2][i] = raw[1][i];
    }
    SuperframeReader r;
    ASSERT_FALSE(r.read(damaged));
    for (int k = 0; k < 3; ++k) {
      lsfSpacing1200(expected[k]);
      for (int i = 0; i < 10; ++i) EXPECT_EQ(r.frames[k].lsf[i], expected[k][i]) << k << "," << i;
    }
  }
}

// A parity error on the mode of an all-voiced superframe: with frame 2's
// voicing index (bits 70..71) below 2 nothing tells the pattern, so all
// frames stay voiced with unvoiced upper bands and flat magnitudes; 2 and 3
// read as the two-voiced patterns they stand for.
TEST(MelpeSuperframe1200, ModeParityErrorOfAnAllVoicedSuperframe) {
  struct Case {
    int16_t frame2Voicing;
    int16_t uv[3];
    bool uncertain;
  };
  const Case cases[] = {{0, {0, 0, 0}, true}, {1, {0, 0, 0}, true}, {2, {0, 1, 0}, false}, {3, {1, 0, 0}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame2Voicing);
    MelpeQuantIndices q = record(0, 0, 0);
    q.bpvcIndex[2] = c.frame2Voicing;
    Bytes1200 s = written(q);
    EXPECT_EQ(fieldAt(s, 1, 3), 6);
    EXPECT_EQ(fieldAt(s, 70, 2), c.frame2Voicing);
    // Bit 4 is the parity of the mode in bits 1..3. Flipping it leaves the mode at 6, but the
    // decoder can no longer rely on it.
    flip(s, 4);
    SuperframeReader r;
    EXPECT_FALSE(r.read(s));
    for (int k = 0; k < 3; ++k) EXPECT_EQ(r.frames[k].uvFlag, c.uv[k]) << k;
    if (!c.uncertain) continue;
    // The whole pitch index survives, including the part above nine bits, although the parity has
    // failed.
    EXPECT_EQ(r.indices.pitchIndex, q.pitchIndex);
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(r.frames[k].bpvc[0], 16384);
      for (int band = 1; band < 5; ++band) EXPECT_EQ(r.frames[k].bpvc[band], 0) << k << "," << band;
      for (int i = 0; i < 10; ++i) EXPECT_EQ(r.frames[k].fsMag[i], 8192);
    }
    EXPECT_EQ(r.memory.previousUvFlag, 0);
  }
}

TEST(MelpeSuperframe1200, InconsistentVoicingIsForcedUnvoiced) {
  // One voiced frame whose position field c disagrees with its pitch code.
  MelpeQuantIndices q = record(1, 0, 1);
  Bytes1200 s = written(q);
  EXPECT_EQ(fieldAt(s, 68, 2), 2);
  // Field c becomes 3, while the pitch code still has the four set bits that mean frame 1. The
  // decoder cannot know which of them is wrong, so it treats all three frames as unvoiced and
  // repeats the previous LSFs, without reporting an erasure.
  flip(s, 68);
  SuperframeReader r;
  EXPECT_FALSE(r.read(s));
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(r.frames[k].uvFlag, 1);
    EXPECT_EQ(r.frames[k].pitch, 6400);
    EXPECT_EQ(r.frames[k].jitter, 8192);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(r.frames[k].lsf[i], r.previous.lsf[i]);
  }
}

TEST(MelpeSuperframe1200, ArbitraryBytesDecodeToBoundedLsfs) {
  std::mt19937 random(1200);
  SuperframeReader r;
  for (int n = 0; n < 2000; ++n) {
    r.read(randomSuperframe(random));
    for (int k = 0; k < 3; ++k) {
      expectLsfBounds(r.frames[k].lsf);
      EXPECT_GE(r.frames[k].pitch, 20 * 128 - 1);  // 10^(log10 20) rounds down
      EXPECT_LE(r.frames[k].pitch, 160 * 128);
    }
    // Handing on the last frame lets errors build up as they would in a running decoder, so the
    // bounds are tested after a damaged history too.
    r.previous = r.frames[2];
    // Later superframes depend on this state, so going on after a failure would only repeat it
    // many times.
    if (HasFailure()) break;
  }
}

// ---- Through the entry points ----

struct Coder1200 {
  Coder1200() {
    melpeEncoderInit(encoder.get());
    melpeDecoderInit(decoder.get());
  }
  Bytes1200 encode(const int16_t* pcm) {
    // The encoder is given a buffer it may write to, so the caller's samples are copied first.
    std::array<int16_t, 540> copy;
    std::copy(pcm, pcm + 540, copy.begin());
    Bytes1200 out{};
    melpeEncode(encoder.get(), copy.data(), 0, kRate1200, out.data());
    return out;
  }
  std::array<int16_t, 540> decode(const Bytes1200& in) {
    std::array<int16_t, 560> out;
    // The 20 samples beyond the superframe hold a known pattern; any change there shows that the
    // decoder wrote past its 540.
    out.fill(0x5A5A);
    melpeDecode(decoder.get(), out.data(), 0, 540, kRate1200, in.data());
    for (int i = 540; i < 560; ++i) EXPECT_EQ(out[i], 0x5A5A) << "written past the superframe at " << i;
    std::array<int16_t, 540> frame;
    std::copy(out.begin(), out.begin() + 540, frame.begin());
    return frame;
  }
  std::unique_ptr<MelpeEncoderState> encoder = std::make_unique<MelpeEncoderState>();
  std::unique_ptr<MelpeDecoderState> decoder = std::make_unique<MelpeDecoderState>();
};

TEST(MelpeSuperframe1200, HeldOutSpeechRoundTrip) {
  const std::vector<int16_t> clip = readHeldoutClip();
  ASSERT_EQ(clip.size(), 40000u) << MELPE_HELDOUT_CLIP;
  Coder1200 coder;
  std::vector<int16_t> output;
  int sync = 0;
  int voicedSuperframes = 0;
  // 74 superframes fit into the clip, giving 39960 samples; the last 40 are left out.
  for (size_t at = 0; at + 540 <= clip.size(); at += 540) {
    const Bytes1200 bytes = coder.encode(clip.data() + at);
    sync ^= 1;
    EXPECT_EQ(bytes[0] & 1, sync);
    EXPECT_EQ(bytes[10] & 0xFE, 0);
    // The indices are read from the encoder's state, so this must happen before the next call to
    // encode.
    const MelpeQuantIndices& q = coder.encoder->indices;
    if (q.uvFlag[0] + q.uvFlag[1] + q.uvFlag[2] < 3) ++voicedSuperframes;
    const auto frame = coder.decode(bytes);
    output.insert(output.end(), frame.begin(), frame.end());
  }
  EXPECT_GT(voicedSuperframes, 10);
  expectCodedSpeechQuality(clip, output, 1000, "1200 bit/s");
}

TEST(MelpeSuperframe1200, SilenceIsAllUnvoiced) {
  Coder1200 coder;
  const std::vector<int16_t> silence(540, 0);
  for (int n = 0; n < 4; ++n) {
    const Bytes1200 s = coder.encode(silence.data());
    EXPECT_EQ(fieldAt(s, 1, 3), 0);
    EXPECT_EQ(fieldAt(s, 5, 9), 0);
    // Four bits from 68 cover the fields c and d together.
    EXPECT_EQ(fieldAt(s, 68, 4), 0);
  }
}

TEST(MelpeSuperframe1200, HostileSpeechEncodesToElevenBytes) {
  std::mt19937 random(11);
  std::vector<std::vector<int16_t>> signals(4, std::vector<int16_t>(540));
  // The signals are random samples, a full-scale square wave of period 80, a sign change at every
  // sample, and pulses three samples wide every 100 samples.
  for (int i = 0; i < 540; ++i) {
    signals[0][i] = static_cast<int16_t>(random());
    signals[1][i] = (i / 40) % 2 != 0 ? 32767 : -32768;
    signals[2][i] = i % 2 != 0 ? 32767 : -32767;
    signals[3][i] = static_cast<int16_t>(i % 100 < 3 ? 30000 : 0);
  }
  for (const auto& signal : signals) {
    Coder1200 coder;
    // The same block is repeated so that filters, pitch memory and smoothing reach states that a
    // single superframe would not bring about.
    for (int n = 0; n < 12; ++n) {
      std::array<uint8_t, kFrameBytes1200 + 4> out;
      // Four marked bytes after the eleven reveal a write past the end of the superframe.
      out.fill(0xA5);
      std::vector<int16_t> copy = signal;
      melpeEncode(coder.encoder.get(), copy.data(), 0, kRate1200, out.data());
      EXPECT_EQ(out[10] & 0xFE, 0);
      for (int i = kFrameBytes1200; i < kFrameBytes1200 + 4; ++i) EXPECT_EQ(out[i], 0xA5);
      Bytes1200 bytes;
      std::copy(out.begin(), out.begin() + kFrameBytes1200, bytes.begin());
      coder.decode(bytes);
    }
  }
}

TEST(MelpeSuperframe1200, ArbitraryBytesDecodeToWholeSuperframes) {
  std::mt19937 random(540);
  Coder1200 coder;
  // One coder serves all 200 superframes, so each arbitrary input meets the state left by those
  // before it.
  for (int n = 0; n < 200; ++n) {
    coder.decode(randomSuperframe(random));
    // The count of samples held over between calls must stay within 0..159, below the longest
    // pitch lag of 160.
    EXPECT_GE(coder.decoder->synthesis.holdCount, 0);
    EXPECT_LT(coder.decoder->synthesis.holdCount, 160);
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace melpe
