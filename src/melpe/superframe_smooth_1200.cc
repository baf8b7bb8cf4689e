// Pitch and voicing smoothing across a 1200 bit/s superframe: each frame's
// pitch is checked against the half-frame pitch candidates around it and the
// neighbouring frames, and the band voicing is evened out over the frames.

#include <cstdlib>

#include "melpe/fixed_point.h"
#include "melpe/quantise.h"
#include "melpe/superframe_1200.h"

namespace melpe {

namespace {

constexpr int kCandidates = 8;
constexpr int16_t kClose = 4915;  // 0.15, Q15

// Candidate lags are whole samples; the shift puts them on the pitches' Q7 scale, so lag 50
// becomes 6400.
int16_t lagQ7(const HalfFrameAnalysis& h, int list, int i) {
  return saturate16(shiftLeft(h.candidateLag[list][i], 7));
}

int near(const HalfFrameAnalysis& h, int16_t a, int list) {
  return nearestPitchCandidate(a, h.candidateLag[list], h.candidateCorrelation[list]);
}

int16_t diff16(int16_t a, int16_t b) { return saturate16(int32_t{a} - b); }

// A spike: two pitch steps of more than five samples in opposite directions.
bool spike(int m, int n) { return std::abs(m) > 5 && std::abs(n) > 5 && ((m > 0) != (n > 0)); }

// Halving before adding keeps the sum within 16 bits; the result is at worst one below the true
// mean.
int16_t halfSum(int16_t a, int16_t b) { return static_cast<int16_t>((a >> 1) + (b >> 1)); }

// The candidate lag o replaces the pitch p when its correlation advantage t
// says so (less readily when o is near a multiple of p).
bool takeCandidate(int16_t p, int16_t o, int32_t t) {
  // Further than 0.08 from a multiple, o may correlate about 0.1 worse than p. Near a multiple the
  // direction decides: a shorter o may be 0.2 worse, a longer one must be over 0.2 better.
  if (pitchMultipleDistance(p, o) > 2620) return t >= -3276;
  return (o < p && t >= -6553) || t > 6554;
}

// A pitch at twice or three times the previous frame's is taken back to
// the candidate track when that track stays near the previous pitch.
void undoMultiple(const HalfFrameAnalysis& h, int list, int16_t& p, int16_t reference) {
  if (relativeDifference(p, saturate16(2 * int32_t{reference})) > 2620 &&
      relativeDifference(p, saturate16(3 * int32_t{reference})) > 2620)
    return;
  // The track looks four half frames ahead and is accepted only within 0.1 of the reference;
  // otherwise p stays.
  const int16_t o = trackPitchCandidates(h, list, 4);
  if (pitchRelativeDistance(o, reference) < 3277) p = o;
}

// The candidate that continues the previous frame's pitch replaces p when
// it correlates about as well as p's own candidate.
void followPrevious(const HalfFrameAnalysis& h, int list, int16_t& p, int16_t reference) {
  const int i = near(h, reference, list);
  const int j = near(h, p, list);
  const int16_t o = lagQ7(h, list, i);
  if (takeCandidate(p, o, int32_t{h.candidateCorrelation[list][i]} - h.candidateCorrelation[list][j])) p = o;
}

// 4-bit band pattern the decoder will see for a frame, -1 when unvoiced.
int16_t bandPattern(const MelpeFrameParameters& frame) {
  // The index is reduced to patterns whose set bits run down from the top: 0000, 1000, 1100, 1111.
  // Index 5 becomes 0, 9 becomes 8 and 11 becomes 15, so gaps are either dropped or filled.
  static constexpr int16_t kToTwoBits[16] = {0, 0, 0, 0, 0, 0, 0, 3, 1, 1, 1, 3, 2, 3, 3, 3};
  static constexpr int16_t kToPattern[4] = {0, 8, 12, 15};
  int16_t bpvc[5];
  for (int b = 0; b < 5; ++b) bpvc[b] = frame.bpvc[b];
  int16_t index = 0;
  if (bpvcQuantize(bpvc, index) != 0) return -1;
  return kToPattern[kToTwoBits[index & 15]];
}

// The voiced run is counted before any early return, so it stays right whatever the pitch tests
// decide. At the start of a run or at an onset, p0 is judged by the candidate track and the later
// frames; otherwise the previous superframe's pitch is the reference.
void smoothFrame0(Melpe1200EncoderMemory& m, const HalfFrameAnalysis& h, MelpeFrameParameters f[3], bool u[3]) {
  const HalfFrameRecord* r = h.records;
  int16_t& p0 = f[0].pitch;
  const int16_t p1 = f[1].pitch, p2 = f[2].pitch, pp = m.previousPitch;
  m.voicedRun = u[0] ? 0 : static_cast<int16_t>(m.voicedRun + 1);
  if (u[0] || u[1] || u[2] || energyDecayTest(r, 2) != 0) return;
  if (m.voicedRun < 2 || energyOnsetTest(r, 2) == 1) {
    const int16_t g = trackPitchCandidates(h, 2, 3);
    if (pitchRelativeDistance(p0, g) > kClose) {
      // The track wins when frame 1 supports it. Failing that, frame 1's pitch is used if frames 1
      // and 2 agree against p0, and the track again if they disagree and p0 is far from frame 1.
      if (pitchRelativeDistance(g, p1) < kClose)
        p0 = g;
      else if (pitchRelativeDistance(p1, p2) < kClose && pitchRelativeDistance(p0, p1) > kClose)
        p0 = p1;
      else if (pitchRelativeDistance(p0, p1) > kClose)
        p0 = g;
    }
    return;
  }
  if (m.previousUvFlag != 0) return;
  // Steps are taken in whole samples: pitches of 50, 100 and 52 give +50 and -48, a spike.
  if (spike(diff16(p0, pp) >> 7, diff16(p1, p0) >> 7)) {
    int16_t o = trackPitchCandidates(h, 2, 3);
    if (pitchRelativeDistance(pp, o) >= kClose && pitchRelativeDistance(o, p1) >= 6554) o = halfSum(pp, p1);
    p0 = o;
  } else if (pitchRelativeDistance(p0, pp) < 4916 ||
             (pitchRelativeDistance(p1, pp) >= kClose && pitchRelativeDistance(p2, pp) >= kClose)) {
    // Either p0 stayed near the previous pitch or both later frames left it too, so a change is
    // believed and only a doubling or tripling is undone.
    undoMultiple(h, 2, p0, pp);
  } else {
    followPrevious(h, 2, p0, pp);
  }
}

// The reference p0q is frame 0's smoothed pitch, so frame 0 must be finished first; p2 is still
// unsmoothed.
void smoothFrame1(Melpe1200EncoderMemory& m, const HalfFrameAnalysis& h, MelpeFrameParameters f[3], bool u[3],
                  int16_t p0q) {
  const HalfFrameRecord* r = h.records;
  int16_t& p1 = f[1].pitch;
  const int16_t p2 = f[2].pitch;
  m.voicedRun = u[1] ? 0 : static_cast<int16_t>(m.voicedRun + 1);
  if (u[1] || energyDecayTest(r, 4) != 0) return;
  if (m.voicedRun < 2 || energyOnsetTest(r, 4) == 1) {
    const int16_t g = trackPitchCandidates(h, 4, 3);
    if (pitchRelativeDistance(p1, g) <= kClose) return;
    if (pitchRelativeDistance(g, p2) < kClose) {
      p1 = g;
      return;
    }
    // A track starting one half frame later arbitrates when g does not fit frame 2. If it fits
    // frame 2, p1 follows g where the tracks agree, else the later track unless p1 is already near
    // it; if not, p1 changes only when both tracks agree.
    const int16_t later = trackPitchCandidates(h, 5, 3);
    const bool far = pitchRelativeDistance(g, later) >= kClose;
    if (pitchRelativeDistance(later, p2) < kClose) {
      if (!far)
        p1 = g;
      else if (pitchRelativeDistance(p1, later) > kClose)
        p1 = later;
    } else if (!far) {
      p1 = g;
    }
    return;
  }
  if (u[0]) return;
  const int16_t l = trackPitchCandidates(h, 4, 3);
  if (spike(diff16(p1, p0q) >> 7, diff16(p2, p1) >> 7)) {
    // The mean of the neighbours is used only when the track fits neither of them.
    p1 = (pitchRelativeDistance(p0q, l) >= kClose && pitchRelativeDistance(l, p2) >= 6554) ? halfSum(p2, p0q) : l;
  } else if (pitchRelativeDistance(p1, p0q) < 4916 ||
             (pitchRelativeDistance(p2, p0q) >= kClose && pitchRelativeDistance(l, p0q) >= kClose)) {
    undoMultiple(h, 4, p1, p0q);
  } else if (pitchRelativeDistance(l, p0q) < kClose) {
    p1 = l;
  } else {
    followPrevious(h, 4, p1, p0q);
  }
}

// No later frame is at hand, so the candidate track stands in for the next pitch. The tracks end
// at list 8, hence the demand that half frames 7 and 8 be voiced.
void smoothFrame2(Melpe1200EncoderMemory& m, const HalfFrameAnalysis& h, MelpeFrameParameters f[3], bool u[3],
                  int16_t p1q) {
  const HalfFrameRecord* r = h.records;
  int16_t& p2 = f[2].pitch;
  m.voicedRun = u[2] ? 0 : static_cast<int16_t>(m.voicedRun + 1);
  if (u[2] || r[7].voicingClass != kHalfFrameVoiced || r[8].voicingClass != kHalfFrameVoiced ||
      energyDecayTest(r, 6) != 0)
    return;
  if (m.voicedRun < 2 || energyOnsetTest(r, 6) == 1) {
    const int16_t g = trackPitchCandidates(h, 6, 2);
    if (pitchRelativeDistance(p2, g) > kClose) {
      const int16_t l = trackPitchCandidates(h, 7, 1);
      if (pitchRelativeDistance(l, g) < kClose)
        p2 = g;
      else if (pitchRelativeDistance(p2, l) >= kClose)
        p2 = l;
    }
    return;
  }
  if (u[1]) return;
  const int16_t o = trackPitchCandidates(h, 6, 2);
  if (!spike(diff16(p2, p1q) >> 7, diff16(o, p2) >> 7)) return;
  if (pitchRelativeDistance(p1q, o) < kClose) {
    p2 = o;
    return;
  }
  const int i = near(h, o, 6);
  const int j = near(h, p2, 6);
  const int32_t t = h.candidateCorrelation[6][i];
  const int32_t w = h.candidateCorrelation[6][j];
  // When o is no near multiple of p2, the candidate matching frame 1's pitch is tried instead. If
  // that is no near multiple either, p2 becomes the mean of it and frame 1's pitch.
  if (pitchMultipleDistance(p2, o) > 2620) {
    const int i2 = near(h, p1q, 6);
    const int16_t a = lagQ7(h, 6, i2);
    const int32_t v = h.candidateCorrelation[6][i2];
    if (pitchMultipleDistance(p2, a) > 2620)
      p2 = halfSum(p1q, a);
    else if ((a < p2 && v - w >= -6553) || v - w > 6554)
      p2 = a;
  } else if ((o < p2 && t - w >= -6553) || t - w > 6554) {
    p2 = o;
  }
}

void smoothVoicing(Melpe1200EncoderMemory& m, const HalfFrameRecord* r, int16_t background,
                   MelpeFrameParameters f[3]) {
  int16_t code[3];
  for (int j = 0; j < 3; ++j) code[j] = bandPattern(f[j]);
  for (int k = 0; k < 2; ++k) {
    // Frame 1 sees frame 0's pattern after smoothing, so the order of this loop matters.
    const int16_t before = k == 0 ? m.previousPattern : code[0];
    const int16_t after = code[k + 1];
    const int32_t l = r[2 + 2 * k].logEnergy;
    const int32_t b = background;
    const int16_t b2 = f[k].bpvc[2], b3 = f[k].bpvc[3];
    // Patterns are -1, 0, 8, 12 or 15, so 13 and up means 15 on both sides, and 9 and up in the
    // next branch means at least 12.
    if (before >= 13 && after >= 13) {
      const int16_t floor = (b - 1024 < l || (b2 > 8192 && b3 > 8192)) ? 12 : 8;
      if (code[k] < floor) code[k] = floor;
    } else if (before >= 9 && after >= 9) {
      if (code[k] < 8 && (b - 2048 < l || (b2 > 6554 && b3 > 6554))) code[k] = 8;
    } else if (before < 8 && after < 8 && l < b - 1024 && b3 < 11469 && code[k] > 12) {
      code[k] = 12;
    }
  }
  // The last frame can only be raised, on the evidence of frame 1. Its strengths must be read
  // before the loop below overwrites them with 16384 or 0.
  const int32_t l = r[6].logEnergy;
  const int16_t b2 = f[1].bpvc[2], b3 = f[1].bpvc[3];
  if (int32_t{background} - 614 < l && code[1] > 12 && b2 > 8192 && b3 > 8192) {
    if (code[2] < 12) code[2] = 12;
  } else if (code[2] < 8 && int32_t{background} - 1024 < l && code[1] > 8 && b2 > 7273 && b3 > 7273) {
    code[2] = 8;
  }
  for (int j = 0; j < 3; ++j)
    for (int band = 1; band <= 4; ++band)
      f[j].bpvc[band] = (code[j] < 0 || ((code[j] >> (4 - band)) & 1) != 0) ? 16384 : 0;
  m.previousPattern = code[2];
}

}  // namespace

// The difference is taken relative to the larger value, in Q15: 6400 against 5440 gives 960/6400,
// about 0.15. Two values of zero or less count as equal.
int16_t pitchRelativeDistance(int16_t a, int16_t b) {
  const int16_t larger = a > b ? a : b;
  if (larger <= 0) return 0;
  return fractionDivide(saturate16(std::abs(int32_t{a} - b)), larger);
}

int16_t pitchMultipleDistance(int16_t a, int16_t b) {
  const int32_t s = a < b ? a : b;
  const int32_t l = a < b ? b : a;
  if (s <= 0) return 0;
  // This finds the multiple of s nearest to l. For 6400 and 13312, n starts at 19200, steps down
  // to 12800, and the distance is 512/13312, about 0.04. Equal pitches give 0, since one times s
  // counts as a multiple.
  int32_t n = s * (l / s + 1);
  if (l < n - s / 2) n -= s;
  const int32_t larger = n > l ? n : l;
  return fractionDivide(saturate16(std::abs(l - n)), saturate16(larger));
}

int nearestPitchCandidate(int16_t a, const int16_t lags[8], const int16_t correlations[8]) {
  int best = -1;
  for (int i = 0; i < kCandidates; ++i) {
    const int16_t lag = saturate16(shiftLeft(lags[i], 7));
    // Among lags within 0.2 of a the best correlated wins, the first on a tie. Only if there are
    // none does the second pass take the closest lag, whatever its correlation.
    if (pitchRelativeDistance(a, lag) >= 6554) continue;
    if (best < 0 || correlations[i] > correlations[best]) best = i;
  }
  if (best >= 0) return best;
  best = 0;
  int32_t bestDistance = INT32_MAX;
  for (int i = 0; i < kCandidates; ++i) {
    const int32_t d = std::abs(shiftLeft(lags[i], 7) - a);
    if (d < bestDistance) {
      bestDistance = d;
      best = i;
    }
  }
  return best;
}

// Works backwards from list first + count, so count + 1 lists are read. Each candidate is linked
// to the one successor that matches its lag, not to the cheapest of all eight, and the result is
// the starting lag of the cheapest path.
int16_t trackPitchCandidates(const HalfFrameAnalysis& h, int first, int count) {
  int64_t cost[kCandidates];
  int64_t next[kCandidates];
  const int last = first + count;
  for (int i = 0; i < kCandidates; ++i) next[i] = (3200 * (32767 - int64_t{h.candidateCorrelation[last][i]})) >> 15;
  for (int list = last - 1; list >= first; --list) {
    for (int i = 0; i < kCandidates; ++i) {
      const int16_t lag = lagQ7(h, list, i);
      const int s = near(h, lag, list + 1);
      const int64_t step = 32 * std::abs(int64_t{h.candidateLag[list][i]} - h.candidateLag[list + 1][s]);
      // A correlation of 0 costs 3200 and each sample of lag change 32, so ten samples weigh as
      // much as 0.1 of correlation. The products need 64 bits.
      cost[i] = ((next[s] + step) * 32768 + 3200 * (32767 - int64_t{h.candidateCorrelation[list][i]})) >> 15;
    }
    for (int i = 0; i < kCandidates; ++i) next[i] = cost[i];
  }
  int best = 0;
  for (int i = 1; i < kCandidates; ++i)
    if (next[i] < next[best]) best = i;
  return lagQ7(h, first, best);
}

// Averages two log levels in the linear domain, with weight (Q15) on a. When the levels are far
// apart the smaller is ignored and only the larger one's weight is added as a logarithm.
int16_t smoothLogLevel(int16_t a, int16_t weight, int16_t c) {
  const int32_t d = (c >> 1) - (a >> 1);
  if (d < -1024) return saturate16(int32_t{a} + (log10Short(weight, 15) >> 1));
  if (d > 3072) return saturate16(int32_t{c} + (log10Short(static_cast<int16_t>(32767 - weight), 15) >> 1));
  // The ratio of c to a is in Q5, where 32 is 1.0; equal levels give 32 and return a unchanged.
  const int16_t ratio = pow10Short(saturate16(4 * d), 5);
  return saturate16(int32_t{a} + (log10Short(interpolateQ15(ratio, 32, weight), 5) >> 1));
}

// Returns 1 for a decay around k, reading records k - 2 to k + 2. Levels 10000, 10000, 7000, 7000,
// 7000 give 1, because one step falls by more than 2458 with no rise of 1024 to excuse it.
int energyDecayTest(const HalfFrameRecord r[], int k) {
  const int32_t a = r[k - 2].logEnergy, b = r[k - 1].logEnergy, c = r[k].logEnergy, d = r[k + 1].logEnergy,
                e = r[k + 2].logEnergy;
  const bool first = b - a >= 1024 || c - b >= 1024 || d - c >= 1024 || (a - b <= 2458 && b - c <= 2458 && c - d <= 2458);
  const bool second = c - b > 613 || d - c > 613 ||
                      ((b - a > 613 || (a - c <= 1638 && b - d <= 1638)) && (e - d > 613 || (b - d <= 1638 && c - e < 1639)));
  return first && second ? 0 : 1;
}

// The decay test with the signs turned round: 7000, 7000, 10000, 10000, 10000 gives 1.
int energyOnsetTest(const HalfFrameRecord r[], int k) {
  const int32_t a = r[k - 2].logEnergy, b = r[k - 1].logEnergy, c = r[k].logEnergy, d = r[k + 1].logEnergy,
                e = r[k + 2].logEnergy;
  const bool first = b - c > 613 || c - d > 613 ||
                     ((a - b > 613 || (c - a <= 1638 && d - b <= 1638)) && (d - e > 613 || (d - b <= 1638 && e - c <= 1638)));
  const bool second = a - b >= 1024 || b - c >= 1024 || c - d >= 1024 || (b - a <= 2458 && c - b <= 2458 && d - c < 2459);
  return first && second ? 0 : 1;
}

void melpeSuperframeSmooth1200(Melpe1200EncoderMemory& memory, MelpeAnalysisState& analysis,
                               MelpeFrameParameters frames[3]) {
  HalfFrameAnalysis& h = analysis.halfFrame1200;
  const HalfFrameRecord* r = h.records;
  for (int pair = 1; pair <= 5; pair += 2)
    if (r[pair].voicingClass == kHalfFrameSilence && r[pair + 1].voicingClass == kHalfFrameSilence)
      analysis.floorLevel = smoothLogLevel(analysis.floorLevel, 29491, r[pair + 1].logEnergy);

  bool u[3];
  for (int j = 0; j < 3; ++j) u[j] = frames[j].uvFlag != 0;
  smoothFrame0(memory, h, frames, u);
  // Clearing the seven fraction bits leaves whole samples, the resolution of the candidate lags:
  // 6450 becomes 6400.
  const int16_t p0q = static_cast<int16_t>(frames[0].pitch & 0xFF80);
  memory.previousPitch = p0q;
  smoothFrame1(memory, h, frames, u, p0q);
  const int16_t p1q = static_cast<int16_t>(frames[1].pitch & 0xFF80);
  memory.previousPitch = p1q;
  smoothFrame2(memory, h, frames, u, p1q);

  // The voicing is judged against the background level as it stood before the loop below updates
  // it.
  smoothVoicing(memory, r, analysis.backgroundLevel, frames);

  for (int n = 2; n <= 6; n += 2) {
    int16_t& b = analysis.backgroundLevel;
    // The level jumps up to a louder frame at once but falls slowly, with weight 0.9 on the old
    // value, and only once the voiced run exceeds two frames.
    if (memory.voicedRun > 2) b = smoothLogLevel(b, 29491, r[n].logEnergy);
    if (b < r[n].logEnergy) b = r[n].logEnergy;
  }
  // This has to follow the last use of r, which points into h.
  halfFrameAdvance(h, kRate1200);
  memory.previousUvFlag = u[2] ? 1 : 0;
  memory.previousPitch = static_cast<int16_t>(frames[2].pitch & 0xFF80);
}

}  // namespace melpe
