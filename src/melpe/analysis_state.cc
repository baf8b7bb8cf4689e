/*
 * Sets the encoder's analysis state to its starting values and carries half-frame history from one
 * superframe to the next. The init must run before the first frame, the advance once a
 * superframe's records are no longer needed.
 */
#include "melpe/analysis_state.h"

#include <cstring>

#include "melpe/frame_parameters.h"

namespace melpe {

namespace {

void initHalfFrames(HalfFrameAnalysis& h, int16_t candidateCorrelation) {
  std::memset(&h, 0, sizeof h);
  // In the fields' Q formats: log energy 2.8, half the signs changing, peakiness 1.0, correlation
  // 0.2.
  for (HalfFrameRecord& r : h.records) r = HalfFrameRecord{kHalfFrameUnvoiced, 5734, 16384, 2048, 6554, 0};
  for (auto& list : h.candidateLag)
    for (int16_t& lag : list) lag = 50;
  for (auto& list : h.candidateCorrelation)
    for (int16_t& c : list) c = candidateCorrelation;
  h.firstUse = 1;
}

}  // namespace

void melpeAnalysisInit(MelpeAnalysisState& state) {
  std::memset(&state, 0, sizeof state);
  // 50 samples in Q7, the same lag the candidate lists start with.
  state.integerPitch = 6400;
  state.previousIntegerPitch = 6400;
  state.averagePitch = 6400;
  for (int16_t& h : state.averageHistory) h = 6400;
  initHalfFrames(state.halfFrame1200, 0);
  initHalfFrames(state.halfFrame600, 32767);
  state.backgroundLevel = 10240;
  state.floorLevel = 6144;
}

void halfFrameAdvance(HalfFrameAnalysis& h, int rate) {
  // Three kept half frames plus eight or six new ones, so entries 8..10 or 6..8 move to 0..2
  // without overlap.
  const int count = rate == kRate600 ? 11 : 9;
  for (int i = 0; i < 3; ++i) {
    h.records[i] = h.records[count - 3 + i];
    std::memcpy(h.candidateLag[i], h.candidateLag[count - 3 + i], sizeof h.candidateLag[i]);
    std::memcpy(h.candidateCorrelation[i], h.candidateCorrelation[count - 3 + i], sizeof h.candidateCorrelation[i]);
  }
}

}  // namespace melpe
