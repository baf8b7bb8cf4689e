#pragma once

// Half-frame pitch candidates and voiced/unvoiced/silence classification,
// used by the 1200 and 600 bit/s superframe coders.

#include <cstdint>

#include "melpe/analysis_state.h"

namespace melpe {

// The half frame's candidates from its 90 newest samples: `count` (8 at
// 1200, 10 at 600 bit/s) lags in increasing order with Q15 correlations.
void halfFrameCandidates(HalfFrameAnalysis& analysis, const int16_t* samples, int16_t* lags, int16_t* correlations,
                         HalfFrameRecord& record, int count);
void halfFrameCandidates1200(HalfFrameAnalysis& analysis, const int16_t* samples, int16_t lags[8],
                             int16_t correlations[8], HalfFrameRecord& record);
void halfFrameCandidates600(HalfFrameAnalysis& analysis, const int16_t* samples, int16_t lags[10],
                            int16_t correlations[10], HalfFrameRecord& record);
// Fills logEnergy, zeroCrossings, peakiness and the class. previous is the
// record of the half frame before; r is the frame's autocorrelation r[0..16].
void halfFrameClassify(MelpeAnalysisState& state, HalfFrameAnalysis& analysis, const int16_t* samples,
                       HalfFrameRecord& record, const HalfFrameRecord& previous, const int16_t r[17]);
// The largest normalised correlation (Q15) of 220 samples within +-5 lags
// of lag (limited to 20..147).
int16_t maxCorrelationNearLag(const int16_t* samples, int lag);
void removeMean(const int16_t* samples, int16_t* out, int count);
// A candidate whose lag lies within 8% of a multiple of an earlier
// candidate's lag loses 0.2 of that candidate's correlation, never going
// below 0.
void subMultiplePenalty(const int16_t* lags, int16_t* correlations, int count);

}  // namespace melpe
