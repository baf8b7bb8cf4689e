/*
 * Corrects the pitch of the four frames of a superframe against half-frame candidate lists. Frames
 * are handled in order: at an onset a pitch is compared with a lag tracked through the following
 * lists, and inside a voiced run also with the frame before. A corrected pitch serves as the
 * previous pitch of the next frame, while the successors are still uncorrected. The last pitch,
 * its voicing and the run length carry over to the next superframe. The lists are shifted at the
 * end, so there must be one call per superframe, in order.
 */
#include "melpe/pitch_smoothing_600.h"

#include "melpe/fixed_point.h"
#include "melpe/pitch_smoothing_shared.h"

namespace melpe {

namespace {

constexpr int kCandidates = 10;
constexpr int16_t kNear = 4915;      // 0.15
// One above kNear, so that a test below kNearish includes kNear itself.
constexpr int16_t kNearish = 4916;
constexpr int16_t kFar = 6554;       // 0.2
constexpr int16_t kClose = 3277;     // 0.1
constexpr int16_t kMultiple = 2620;  // 0.08
// Clears the seven fraction bits of a Q7 pitch: 6464 (50.5) becomes 6400.
constexpr int16_t kFraction = static_cast<int16_t>(0xFF80);

int16_t magnitude(int32_t v) { return saturate16(v < 0 ? -int64_t{v} : v); }

// Distance of the larger lag from the nearest multiple of the smaller, Q15
// of the larger of the two.
int16_t multipleDistance(int16_t a, int16_t b) {
  const int32_t small = a < b ? a : b;
  const int32_t large = a < b ? b : a;
  // A non-positive lag cannot be divided by and counts as maximally distant.
  if (small <= 0) return 32767;
  // n starts at the multiple above large and steps back if the one below is nearer. For lags 50
  // and 110, n goes from 150 to 100, and the distance is 10 / 110, or 2978. Equal lags give 0, as
  // a factor of one counts too.
  int32_t n = (large / small + 1) * small;
  if (large < n - small / 2) n -= small;
  const int32_t top = n > large ? n : large;
  const int64_t diff = n > large ? n - large : large - n;
  const int64_t q = (diff * 32768) / top;
  return static_cast<int16_t>(q > 32767 ? 32767 : q);
}

// Candidate lags are whole samples, and the factor 128 makes them Q7.
int16_t lagOf(const HalfFrameAnalysis& h, int n, int i) { return saturate16(int32_t{h.candidateLag[n][i]} * 128); }
int16_t correlationOf(const HalfFrameAnalysis& h, int n, int i) { return h.candidateCorrelation[n][i]; }

// m is the change into a frame and n the change out of it, in whole samples. Lags of 60, 120, 62
// give 60 and -58, a spike, while a steady climb does not.
bool spike(int32_t m, int32_t n) { return (m > 5 || m < -5) && (n > 5 || n < -5) && ((m > 0) != (n > 0)); }

int16_t half(int16_t a, int16_t b) { return static_cast<int16_t>((a >> 1) + (b >> 1)); }

// Candidate o replaces pitch p by the correlation difference t, stricter
// when o is a multiple of p.
bool candidateWins(int16_t p, int16_t o, int32_t t) {
  // An unrelated lag may be weaker by up to 3276 and still win.
  if (multipleDistance(p, o) > kMultiple) return t >= -3276;
  // Among multiples the shorter lag is favoured: it may trail by 6553, while a longer one must
  // lead by more than 6554.
  return (o < p && t >= -6553) || t > 6554;
}

// A pitch about two or three times the previous pitch pp gives way to the
// longer track of lists n.. when that track lies close to pp.
void multipleRule(const HalfFrameAnalysis& h, int n, int16_t& p, int16_t pp) {
  if (relativeDifference(p, saturate16(2 * int32_t{pp})) > kMultiple &&
      relativeDifference(p, saturate16(3 * int32_t{pp})) > kMultiple)
    return;
  // Reads lists n to n + 4, so n may be at most 6 with lists numbered up to 10.
  const int16_t o = trackPitchCandidates600(h, n, 4);
  if (pitchRelativeDistance(o, pp) < kClose) p = o;
}

// The rule for a pitch p with its two successors p1, p2 after a weak or
// rising frame: the tracked lag g of lists n..n+3 unless the pitch agrees
// with it.
void onsetRule(const HalfFrameAnalysis& h, int n, int16_t& p, int16_t p1, int16_t p2) {
  const int16_t g = trackPitchCandidates600(h, n, 3);
  if (pitchRelativeDistance(p, g) <= kNear) return;
  // The track wins if the next pitch confirms it. Otherwise, if both successors agree with each
  // other but not with p, p takes the next pitch. Failing that, the track is used unless p already
  // matches p1.
  if (pitchRelativeDistance(g, p1) < kNear) {
    p = g;
  } else if (pitchRelativeDistance(p1, p2) < kNear && pitchRelativeDistance(p, p1) > kNear) {
    p = p1;
  } else if (pitchRelativeDistance(p, p1) > kNear) {
    p = g;
  }
}

// The rule for a pitch p inside a voiced run, against the previous pitch
// pp and the successors p1, p2, on lists n...
void runRule(const HalfFrameAnalysis& h, int n, int16_t& p, int16_t pp, int16_t p1, int16_t p2) {
  const int32_t m = (int32_t{p} - pp) >> 7;
  const int32_t k = (int32_t{p1} - p) >> 7;
  if (spike(m, k)) {
    int16_t o = trackPitchCandidates600(h, n, 3);
    // The track must lie within 0.15 of the previous pitch or 0.2 of the next one. If it fits
    // neither, the mean of those neighbours bridges the spike.
    if (pitchRelativeDistance(pp, o) >= kNear && pitchRelativeDistance(o, p1) >= kFar) o = half(pp, p1);
    p = o;
  } else if (pitchRelativeDistance(p, pp) < kNearish ||
             (pitchRelativeDistance(p1, pp) >= kNear && pitchRelativeDistance(p2, pp) >= kNear)) {
    // Reached when p follows the previous pitch, or when both successors have left it too, which
    // suggests a real change. Only a doubling or tripling is then looked for.
    multipleRule(h, n, p, pp);
  } else {
    // Here p has left pp but a successor is close to it, so the candidate near pp competes with
    // the one near p on correlation.
    const int i = nearestPitchCandidate600(h, pp, n);
    const int j = nearestPitchCandidate600(h, p, n);
    const int16_t o = lagOf(h, n, i);
    if (candidateWins(p, o, int32_t{correlationOf(h, n, i)} - correlationOf(h, n, j))) p = o;
  }
}

// A frame after a weak or rising frame, checked against two tracks (lists
// n.. and n+1..).
void secondOnsetRule(const HalfFrameAnalysis& h, int n, int16_t& p, int16_t p1) {
  const int16_t g = trackPitchCandidates600(h, n, 3);
  if (pitchRelativeDistance(p, g) <= kNear) return;
  if (pitchRelativeDistance(g, p1) < kNear) {
    p = g;
    return;
  }
  const int16_t k = trackPitchCandidates600(h, n + 1, 3);
  // When both tracks agree, g is taken. When they differ, the later track k counts only if p1
  // confirms it, and otherwise p stays.
  const bool far = pitchRelativeDistance(g, k) >= kNear;
  if (pitchRelativeDistance(k, p1) < kNear) {
    if (!far) {
      p = g;
    } else if (pitchRelativeDistance(p, k) > kNear) {
      p = k;
    }
  } else if (!far) {
    p = g;
  }
}

// Works like runRule with a single successor: the track l takes the place of the second one, and
// is itself adopted when it lies close to the previous pitch.
void secondRunRule(const HalfFrameAnalysis& h, int n, int16_t& p, int16_t pp, int16_t p1) {
  const int32_t f = (int32_t{p} - pp) >> 7;
  const int32_t k = (int32_t{p1} - p) >> 7;
  int16_t l = trackPitchCandidates600(h, n, 3);
  if (spike(f, k)) {
    p = pitchRelativeDistance(pp, l) >= kNear && pitchRelativeDistance(l, p1) >= kFar ? half(p1, pp) : l;
  } else if (pitchRelativeDistance(p, pp) < kNearish ||
             (pitchRelativeDistance(p1, pp) >= kNear && pitchRelativeDistance(l, pp) >= kNear)) {
    multipleRule(h, n, p, pp);
  } else if (pitchRelativeDistance(l, pp) < kNear) {
    p = l;
  } else {
    const int i = nearestPitchCandidate600(h, pp, n);
    const int j = nearestPitchCandidate600(h, p, n);
    l = lagOf(h, n, i);
    if (candidateWins(p, l, int32_t{correlationOf(h, n, i)} - correlationOf(h, n, j))) p = l;
  }
}

// The last frame: two short tracks at onsets, the spike rule inside a run.
void lastFrameRule(const HalfFrameAnalysis& h, int n, bool onset, bool previousVoiced, int16_t& p, int16_t pp) {
  if (onset) {
    const int16_t k = trackPitchCandidates600(h, n, 2);
    if (pitchRelativeDistance(p, k) > kNear) {
      const int16_t l = trackPitchCandidates600(h, n + 1, 1);
      // Two agreeing tracks overrule p. If they disagree, p survives when it is near the shorter
      // track, and otherwise takes that track's lag.
      if (pitchRelativeDistance(l, k) < kNear) {
        p = k;
      } else if (pitchRelativeDistance(p, l) >= kNear) {
        p = l;
      }
    }
    return;
  }
  if (!previousVoiced) return;
  const int16_t o = trackPitchCandidates600(h, n, 2);
  const int32_t m = (int32_t{p} - pp) >> 7;
  // No frame follows, so the track's starting lag stands in for the next pitch in the spike test.
  const int32_t k = (int32_t{o} - p) >> 7;
  if (!spike(m, k)) return;
  if (pitchRelativeDistance(pp, o) < kNear) {
    p = o;
    return;
  }
  const int j = nearestPitchCandidate600(h, p, n);
  const int32_t w = correlationOf(h, n, j);
  if (multipleDistance(p, o) > kMultiple) {
    const int i2 = nearestPitchCandidate600(h, pp, n);
    const int16_t a = lagOf(h, n, i2);
    const int32_t v = correlationOf(h, n, i2);
    // Neither the track nor the candidate near the previous pitch is related to p by a multiple,
    // so p becomes the mean of that candidate and the previous pitch.
    if (multipleDistance(p, a) > kMultiple) {
      p = half(pp, a);
    } else if ((a < p && v - w >= -6553) || v - w > 6554) {
      p = a;
    }
  } else {
    const int i = nearestPitchCandidate600(h, o, n);
    const int32_t t = correlationOf(h, n, i);
    if ((o < p && t - w >= -6553) || t - w > 6554) p = o;
  }
}

bool voicedRecord(const HalfFrameAnalysis& h, int n) { return h.records[n].voicingClass == kHalfFrameVoiced; }

}  // namespace

// Starts as if after an unvoiced frame at 50.0 samples. With a run of 0, the first voiced frame
// counts as an onset and is not compared with this made-up pitch.
void pitchSmoothing600Init(PitchSmoothing600& state) {
  state.previousPitch = 6400;
  state.previousUnvoiced = 1;
  state.voicedRun = 0;
}

// Returns an index, not a lag. The second pass runs only if no candidate is within 0.2 of a, so a
// valid index always results. Ties keep the lower index in both passes.
int nearestPitchCandidate600(const HalfFrameAnalysis& h, int16_t a, int n) {
  int best = -1;
  for (int i = 0; i < kCandidates; ++i)
    if (pitchRelativeDistance(lagOf(h, n, i), a) < kFar &&
        (best < 0 || correlationOf(h, n, i) > correlationOf(h, n, best)))
      best = i;
  if (best >= 0) return best;
  best = 0;
  for (int i = 1; i < kCandidates; ++i)
    if (magnitude(int32_t{lagOf(h, n, i)} - a) < magnitude(int32_t{lagOf(h, n, best)} - a)) best = i;
  return best;
}

// Works backwards from the last list, so that each cost covers the rest of the path and the
// cheapest entry of the first list gives the result. Lists first to first + extra must be filled.
int16_t trackPitchCandidates600(const HalfFrameAnalysis& h, int first, int extra) {
  int64_t cost[kCandidates];
  const int last = first + extra;
  for (int i = 0; i < kCandidates; ++i) cost[i] = (3200 * (32767 - int64_t{correlationOf(h, last, i)})) >> 15;
  for (int n = last - 1; n >= first; --n) {
    int64_t next[kCandidates];
    for (int i = 0; i < kCandidates; ++i) {
      // The path continues only to the candidate nearest in lag, not to the cheapest of all ten.
      const int s = nearestPitchCandidate600(h, lagOf(h, n, i), n + 1);
      // Each sample of lag change costs 32, so a jump of 100 samples weighs as much as losing all
      // correlation (3200).
      const int64_t step = 32 * static_cast<int64_t>(h.candidateLag[n][i] > h.candidateLag[n + 1][s]
                                                         ? h.candidateLag[n][i] - h.candidateLag[n + 1][s]
                                                         : h.candidateLag[n + 1][s] - h.candidateLag[n][i]);
      next[i] = ((cost[s] + step) * 32768 + 3200 * (32767 - int64_t{correlationOf(h, n, i)})) >> 15;
    }
    // Copied only after the inner loop, since several candidates may continue to the same entry of
    // cost.
    for (int i = 0; i < kCandidates; ++i) cost[i] = next[i];
  }
  int best = 0;
  for (int i = 1; i < kCandidates; ++i)
    if (cost[i] < cost[best]) best = i;
  return lagOf(h, first, best);
}

// Frame j starts at list 2j + 2, so the four frames use lists 2, 4, 6 and 8 onwards. Each voicing
// test ensures that the successors or tracks a rule relies on are there.
void melpeSuperframeSmooth600(PitchSmoothing600& state, MelpeAnalysisState& analysis, MelpeFrameParameters frames[4]) {
  HalfFrameAnalysis& h = analysis.halfFrame600;
  const HalfFrameRecord* r = h.records;
  int16_t& background = analysis.backgroundLevel;
  int16_t& floor = analysis.floorLevel;
  int16_t& run = state.voicedRun;
  const auto advance = [&run](int16_t unvoiced) { run = unvoiced != 0 ? 0 : saturate16(int32_t{run} + 1); };
  int16_t p[4];
  int16_t u[4];
  for (int j = 0; j < 4; ++j) {
    p[j] = frames[j].pitch;
    u[j] = frames[j].uvFlag;
  }
  // The floor moves only on pairs of silent half frames, keeping 0.9 of its old value.
  for (int n = 1; n <= 7; n += 2)
    if (r[n].voicingClass == kHalfFrameSilence && r[n + 1].voicingClass == kHalfFrameSilence)
      floor = smoothLogLevel(floor, 29491, r[n + 1].logEnergy);

  advance(u[0]);
  if (u[0] == 0 && u[1] == 0 && u[2] == 0 && energyDecayTest(r, 2) == 0) {
    // A run below 2 means the voiced stretch has just begun, so no earlier pitch can be relied on.
    if (run < 2 || energyOnsetTest(r, 2) == 1) {
      onsetRule(h, 2, p[0], p[1], p[2]);
    } else if (state.previousUnvoiced == 0) {
      runRule(h, 2, p[0], state.previousPitch, p[1], p[2]);
    }
  }
  // The next frame compares with this rounded copy, while the frame itself keeps its fraction.
  const int16_t p0 = static_cast<int16_t>(p[0] & kFraction);

  advance(u[1]);
  if (u[1] == 0 && u[2] == 0 && u[3] == 0 && energyDecayTest(r, 4) == 0) {
    if (run < 2 || energyOnsetTest(r, 4) == 1) {
      onsetRule(h, 4, p[1], p[2], p[3]);
    } else if (u[0] == 0) {
      runRule(h, 4, p[1], p0, p[2], p[3]);
    }
  }
  const int16_t p1 = static_cast<int16_t>(p[1] & kFraction);

  advance(u[2]);
  if (u[2] == 0 && energyDecayTest(r, 6) == 0) {
    if (run < 2 || energyOnsetTest(r, 6) == 1) {
      secondOnsetRule(h, 6, p[2], p[3]);
    } else if (u[1] == 0) {
      secondRunRule(h, 6, p[2], p1, p[3]);
    }
  }
  const int16_t p2 = static_cast<int16_t>(p[2] & kFraction);

  advance(u[3]);
  // Half frames 9 and 10 must be voiced, because their lists replace the missing successors.
  if (u[3] == 0 && voicedRecord(h, 9) && voicedRecord(h, 10) && energyDecayTest(r, 8) == 0)
    lastFrameRule(h, 8, run < 2 || energyOnsetTest(r, 8) == 1, u[2] == 0, p[3], p2);

  // run now describes the end of the superframe, so the decay needs its last three frames voiced.
  // A louder half frame raises the background at once.
  for (int n = 2; n <= 8; n += 2) {
    if (run > 2) background = smoothLogLevel(background, 29491, r[n].logEnergy);
    if (background < r[n].logEnergy) background = r[n].logEnergy;
  }
  for (int j = 0; j < 4; ++j) frames[j].pitch = p[j];
  // Shifts the records, so the levels and pitches above must be finished first.
  halfFrameAdvance(h, kRate600);
  state.previousUnvoiced = u[3];
  state.previousPitch = static_cast<int16_t>(p[3] & kFraction);
}

}  // namespace melpe
