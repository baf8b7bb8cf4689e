#include "melpe/pitch_smoothing_600.h"

#include <gtest/gtest.h>

#include <memory>

namespace melpe {
namespace {

// Half-frame analysis whose lists all hold the lags 30, 40, ... 120 with a
// weak correlation, and a strong candidate at strongLag.
std::unique_ptr<MelpeAnalysisState> listsWithStrongLag(int strongLag) {
  auto a = std::make_unique<MelpeAnalysisState>();
  melpeAnalysisInit(*a);
  HalfFrameAnalysis& h = a->halfFrame600;
  for (int n = 0; n < 11; ++n) {
    for (int i = 0; i < 10; ++i) {
      h.candidateLag[n][i] = static_cast<int16_t>(30 + 10 * i);
      h.candidateCorrelation[n][i] = 8000;
    }
    h.candidateLag[n][3] = static_cast<int16_t>(strongLag);
    h.candidateCorrelation[n][3] = 30000;
    h.records[n] = {kHalfFrameVoiced, 16000, 4000, 3000, 30000, static_cast<int16_t>(strongLag)};
  }
  return a;
}

TEST(MelpePitchSmoothing600, TrackFollowsTheStrongCandidate) {
  auto a = listsWithStrongLag(57);
  for (int first : {0, 2, 6, 8})
    for (int extra : {1, 2, 3}) {
      if (first + extra > 10) continue;
      EXPECT_EQ(trackPitchCandidates600(a->halfFrame600, first, extra), 57 * 128) << first << " " << extra;
    }
}

TEST(MelpePitchSmoothing600, NearestCandidate) {
  auto a = listsWithStrongLag(57);
  const HalfFrameAnalysis& h = a->halfFrame600;
  // Within 0.2 of 55 lie 50, 57 and 60: the strongest (57, position 3) wins.
  EXPECT_EQ(nearestPitchCandidate600(h, 55 * 128, 4), 3);
  // Nothing within 0.2 of 20: the closest lag (30, position 0).
  EXPECT_EQ(nearestPitchCandidate600(h, 20 * 128, 4), 0);
}

TEST(MelpePitchSmoothing600, UnvoicedFramesKeepTheirPitch) {
  auto a = listsWithStrongLag(57);
  PitchSmoothing600 s;
  pitchSmoothing600Init(s);
  MelpeFrameParameters frames[4] = {};
  for (MelpeFrameParameters& f : frames) {
    f.pitch = 6400;
    f.uvFlag = 1;
  }
  a->halfFrame600.records[9].logEnergy = 1234;
  melpeSuperframeSmooth600(s, *a, frames);
  for (const MelpeFrameParameters& f : frames) EXPECT_EQ(f.pitch, 6400);
  EXPECT_EQ(s.previousUnvoiced, 1);
  EXPECT_EQ(s.voicedRun, 0);
  // Records 8..10 moved to the front for the next superframe.
  EXPECT_EQ(a->halfFrame600.records[1].logEnergy, 1234);
}

// A voiced superframe at onset whose analysis doubled the pitch of one frame:
// the tracked candidates (lag 57 everywhere) bring it back.
TEST(MelpePitchSmoothing600, DoubledPitchAtOnsetFollowsTheTrack) {
  auto a = listsWithStrongLag(57);
  PitchSmoothing600 s;
  pitchSmoothing600Init(s);
  MelpeFrameParameters frames[4] = {};
  for (MelpeFrameParameters& f : frames) f.pitch = 57 * 128;
  frames[1].pitch = 114 * 128;
  melpeSuperframeSmooth600(s, *a, frames);
  for (const MelpeFrameParameters& f : frames) EXPECT_EQ(f.pitch, 57 * 128);
  EXPECT_EQ(s.previousUnvoiced, 0);
  EXPECT_EQ(s.previousPitch, 57 * 128);
  EXPECT_EQ(s.voicedRun, 4);
}

}  // namespace
}  // namespace melpe
