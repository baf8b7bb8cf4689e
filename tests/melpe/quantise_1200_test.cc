/*
 * Checks the 1200 bit/s quantisers for pitch, gain, jitter and Fourier magnitudes, which code
 * three frames together. Each call reads the frame parameters, writes an index and replaces the
 * parameters by their quantised values, so the tests compare the frames after the call with the
 * codebook row the index names. Pitch and Fourier coding also keep values from the previous
 * superframe in the state, which the tests set before the call and check after it. Many inputs are
 * built from codebook rows so that the right answer is known.
 */
#include "melpe/quantise_1200.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "melpe/fixed_point.h"
#include "melpe/quantise.h"
#include "melpe/tables.h"

namespace melpe {
namespace {

// Everything is zeroed before the state's own init runs. Flat magnitudes of 8192 and a pitch index
// of -1 are the starting values, so a test can tell whether a call wrote the index.
struct Superframe {
  Melpe1200QuantState state;
  MelpeFrameParameters frames[3];
  MelpeQuantIndices indices;

  // Frames voiced where pattern[j] is 0, at the given Q7 pitches.
  Superframe(const int16_t uv[3], const int16_t pitch[3]) : state{}, frames{}, indices{} {
    melpeQuant1200Init(state);
    for (int j = 0; j < 3; ++j) {
      frames[j].uvFlag = uv[j];
      frames[j].pitch = pitch[j];
      for (int16_t& m : frames[j].fsMag) m = 8192;
    }
    indices.pitchIndex = -1;
  }
};

TEST(MelpeQuantise1200, PitchWithoutVoicedFrames) {
  const int16_t uv[3] = {1, 1, 1};
  const int16_t pitch[3] = {3000, 9000, 15000};
  Superframe s(uv, pitch);
  // 8000 differs from the 6963 expected afterwards, so the check shows that a superframe without
  // voiced frames resets the remembered log pitch. 6963 is about log10 of 50.1 in Q12, and 6400 is
  // 50.0 in Q7.
  s.state.previousQuantisedLogPitch = 8000;
  pitchQuantize1200(s.state, s.frames, s.indices);
  for (const auto& f : s.frames) EXPECT_EQ(f.pitch, 6400);
  EXPECT_EQ(s.state.previousQuantisedLogPitch, 6963);
  EXPECT_EQ(s.indices.pitchIndex, -1);
}

TEST(MelpeQuantise1200, PitchWithOneVoicedFrame) {
  const int16_t uv[3] = {1, 0, 1};
  const int16_t pitch[3] = {3000, 80 * 128, 15000};
  Superframe s(uv, pitch);
  pitchQuantize1200(s.state, s.frames, s.indices);
  EXPECT_EQ(s.indices.pitchIndex, 65);
  // The 2400 bit/s quantiser overwrites its argument with the quantised lag, which gives the value
  // the single voiced frame must match. The unvoiced frames take the lag of the log pitch 6963
  // instead of their own 3000 and 15000.
  int16_t alone = 80 * 128;
  pitchQuantize2400(alone);
  EXPECT_EQ(s.frames[1].pitch, alone);
  EXPECT_EQ(s.frames[0].pitch, pow10Short(6963, 7));
  EXPECT_EQ(s.frames[2].pitch, pow10Short(6963, 7));
  EXPECT_NEAR(s.frames[0].pitch, 50.1 * 128, 16);
  EXPECT_EQ(s.state.previousQuantisedLogPitch, 6963);
}

// With two voiced frames the unvoiced frame's pitch plays no part: any value
// there picks the same vector, and its pitch comes out at 50.0.
TEST(MelpeQuantise1200, PitchWithTwoVoicedFrames) {
  // Rows hold three log pitches, so this is row 1. Its first two entries, turned into lags, become
  // the voiced frames.
  const int16_t* c = Tables::pitchBook2Voiced + 3 * 1;
  const int16_t uv[3] = {0, 0, 1};
  int chosen = -1;
  for (const int16_t unvoicedPitch : {int16_t{2560}, int16_t{6400}, int16_t{20480}}) {
    const int16_t pitch[3] = {pow10Short(c[0], 7), pow10Short(c[1], 7), unvoicedPitch};
    Superframe s(uv, pitch);
    pitchQuantize1200(s.state, s.frames, s.indices);
    if (chosen < 0) chosen = s.indices.pitchIndex;
    EXPECT_EQ(s.indices.pitchIndex, chosen);
    const int16_t* got = Tables::pitchBook2Voiced + 3 * s.indices.pitchIndex;
    // The lags were rounded to Q7 on the way in, so a row that lies within a few units may win;
    // the check is on its values, not on its number.
    EXPECT_NEAR(got[0], c[0], 8);
    EXPECT_NEAR(got[1], c[1], 8);
    EXPECT_EQ(s.frames[2].pitch, 6400);
    EXPECT_EQ(s.frames[0].pitch, pow10Short(got[0], 7));
    EXPECT_EQ(s.state.previousQuantisedLogPitch, 6963);
  }
}

TEST(MelpeQuantise1200, PitchWithThreeVoicedFrames) {
  const int16_t* c = Tables::pitchBook3Voiced;
  const int16_t uv[3] = {0, 0, 0};
  const int16_t pitch[3] = {pow10Short(c[0], 7), pow10Short(c[1], 7), pow10Short(c[2], 7)};
  Superframe s(uv, pitch);
  pitchQuantize1200(s.state, s.frames, s.indices);
  const int16_t* got = Tables::pitchBook3Voiced + 3 * s.indices.pitchIndex;
  for (int j = 0; j < 3; ++j) EXPECT_NEAR(got[j], c[j], 8);
  // The third frame is the last voiced one, so its quantised log pitch is what the next superframe
  // starts from.
  EXPECT_EQ(s.state.previousQuantisedLogPitch, got[2]);
  EXPECT_EQ(s.state.previousUvFlag, 0);
}

TEST(MelpeQuantise1200, GainVector) {
  for (const int k : {0, 1, 700, 1023}) {
    MelpeFrameParameters frames[3] = {};
    MelpeQuantIndices indices = {};
    const int16_t* c = Tables::gainBook1200 + 6 * k;
    for (int j = 0; j < 3; ++j) {
      frames[j].gain[0] = c[2 * j];
      // The second gain of each frame is moved one unit off the row, so the search has to find a
      // nearest row rather than an exact copy. A winner may then lie 1 from the row's first gains
      // and 2 from its second gains, as the tolerances below allow.
      frames[j].gain[1] = static_cast<int16_t>(c[2 * j + 1] + 1);
    }
    gainVq1200(frames, indices);
    const int16_t* got = Tables::gainBook1200 + 6 * indices.gainIndex[0];
    // When several rows are equally close the first one must win, so the index may be lower than k
    // but not higher.
    EXPECT_LE(indices.gainIndex[0], k);
    for (int j = 0; j < 3; ++j) {
      EXPECT_EQ(frames[j].gain[0], got[2 * j]);
      EXPECT_EQ(frames[j].gain[1], got[2 * j + 1]);
      EXPECT_NEAR(got[2 * j], c[2 * j], 1);
      EXPECT_NEAR(got[2 * j + 1], c[2 * j + 1], 2);
    }
  }
}

TEST(MelpeQuantise1200, AperiodicFlag) {
  struct Case {
    int16_t uv[3];
    int16_t jitter[3];
    int16_t flag;
    int16_t out[3];
  };
  // One flag serves three frames. In these cases an unvoiced frame comes out at 8192 whatever went
  // in, and a voiced frame only when all three are voiced and two of them were jittery. With two
  // voiced frames, one jittery frame sets the flag, yet both voiced frames come out at 0.
  const Case cases[] = {
      {{0, 0, 1}, {0, 8192, 0}, 1, {0, 0, 8192}},
      {{0, 0, 0}, {8192, 0, 8192}, 1, {8192, 8192, 8192}},
      {{0, 0, 0}, {8192, 0, 0}, 0, {0, 0, 0}},
      {{0, 1, 0}, {8192, 8192, 8192}, 0, {0, 8192, 0}},
      {{0, 1, 1}, {8192, 0, 0}, 1, {0, 8192, 8192}},
      {{1, 1, 0}, {0, 0, 8192}, 1, {8192, 8192, 0}},
      {{1, 0, 0}, {0, 8192, 0}, 1, {8192, 0, 0}},
      {{1, 1, 1}, {8192, 8192, 8192}, 0, {8192, 8192, 8192}},
  };
  for (const Case& c : cases) {
    MelpeFrameParameters frames[3] = {};
    MelpeQuantIndices indices = {};
    for (int j = 0; j < 3; ++j) {
      frames[j].uvFlag = c.uv[j];
      frames[j].jitter = c.jitter[j];
    }
    jitterDecide1200(frames, indices);
    EXPECT_EQ(indices.jitterIndex[0], c.flag) << c.uv[0] << c.uv[1] << c.uv[2];
    for (int j = 0; j < 3; ++j) EXPECT_EQ(frames[j].jitter, c.out[j]) << j;
  }
}

// Unweighted magnitudes that weight to exactly codevector k.
void magnitudesOf(int k, int16_t fsMag[10]) {
  const int16_t* v = Tables::fourierBook + 10 * k;
  for (int i = 0; i < 10; ++i) {
    // The division rounds down, so the weighted product may fall one short and the loop below
    // raises m. With v = 5000 and a weight of 12000, m starts at 6826 and weights to 4999; 6827
    // gives 5000.
    int32_t m = (int32_t{v[i]} << 14) / Tables::fourierWeights[i];
    while (((m * Tables::fourierWeights[i]) >> 14) < v[i]) ++m;
    fsMag[i] = saturate16(m);
  }
}

TEST(MelpeQuantise1200, FourierInterpolatesAfterAVoicedSuperframe) {
  const int16_t uv[3] = {0, 0, 0};
  const int16_t pitch[3] = {6400, 6400, 6400};
  Superframe s(uv, pitch);
  // A kept flag of 0 marks the previous superframe's last frame as voiced, which makes its
  // magnitudes usable for interpolation.
  s.state.keptUvFlag = 0;
  for (int i = 0; i < 10; ++i) s.state.keptFsMag[i] = static_cast<int16_t>(4000 + 1000 * i);
  int16_t kept[10];
  // The call overwrites the kept magnitudes with the new codevector, so the old ones are saved for
  // the expected values.
  for (int i = 0; i < 10; ++i) kept[i] = s.state.keptFsMag[i];
  magnitudesOf(0, s.frames[2].fsMag);
  fourierQuantize1200(s.state, s.frames, s.indices);
  const int16_t* v = Tables::fourierBook + 10 * s.indices.fsIndex1200;
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(s.frames[2].fsMag[i], v[i]);
    // 21845 and 10923 are two thirds and one third in Q15. Each product is shifted down before the
    // sum, and shifting the sum instead could differ by one.
    EXPECT_EQ(s.frames[0].fsMag[i], ((21845 * kept[i]) >> 15) + ((10923 * v[i]) >> 15));
    EXPECT_EQ(s.frames[1].fsMag[i], ((21845 * v[i]) >> 15) + ((10923 * kept[i]) >> 15));
    EXPECT_EQ(s.state.keptFsMag[i], v[i]);
  }
  EXPECT_EQ(s.state.keptUvFlag, 0);
}

TEST(MelpeQuantise1200, FourierPatterns) {
  struct Case {
    int16_t uv[3];
    int16_t keptUv;
    char out[3];  // V codevector, S kept, H half of each, F flat
  };
  const Case cases[] = {
      {{0, 0, 0}, 1, {'V', 'V', 'V'}}, {{1, 0, 0}, 0, {'F', 'V', 'V'}}, {{0, 1, 0}, 0, {'S', 'F', 'V'}},
      {{0, 0, 1}, 0, {'H', 'V', 'F'}}, {{1, 1, 0}, 0, {'F', 'F', 'V'}}, {{1, 1, 1}, 0, {'F', 'F', 'F'}},
  };
  for (const Case& c : cases) {
    const int16_t pitch[3] = {6400, 6400, 6400};
    Superframe s(c.uv, pitch);
    s.state.keptUvFlag = c.keptUv;
    int16_t kept[10];
    for (int i = 0; i < 10; ++i) kept[i] = s.state.keptFsMag[i] = static_cast<int16_t>(3000 + 500 * i);
    // All three frames carry the same magnitudes, so the result does not depend on which voiced
    // frame the quantiser codes.
    for (auto& f : s.frames) magnitudesOf(1, f.fsMag);
    fourierQuantize1200(s.state, s.frames, s.indices);
    const int16_t* v = Tables::fourierBook + 10 * s.indices.fsIndex1200;
    for (int j = 0; j < 3; ++j) {
      for (int i = 0; i < 10; ++i) {
        int want = 8192;
        if (c.out[j] == 'V') want = v[i];
        if (c.out[j] == 'S') want = kept[i];
        // Both halves are rounded down before they are added: 3 and 5 give 1 + 2 = 3, not 4.
        if (c.out[j] == 'H') want = (v[i] >> 1) + (kept[i] >> 1);
        EXPECT_EQ(s.frames[j].fsMag[i], want) << c.uv[0] << c.uv[1] << c.uv[2] << " frame " << j;
      }
    }
    // The last frame alone decides whether the next superframe may interpolate.
    EXPECT_EQ(s.state.keptUvFlag, c.uv[2]);
  }
}

}  // namespace
}  // namespace melpe
