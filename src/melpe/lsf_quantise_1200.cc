// The 1200 bit/s LSF quantiser: frames coded alone when two or three are
// unvoiced; otherwise frame 2 coded alone and frames 0 and 1 as an
// interpolation between the previous superframe's last vector and frame 2's
// plus a jointly coded residual.

#include <cstdlib>

#include "melpe/fixed_point.h"
#include "melpe/lpc.h"
#include "melpe/quantise.h"
#include "melpe/superframe_1200.h"
#include "melpe/tables.h"
#include "melpe/vector_ops.h"

namespace melpe {

namespace {

// The path limit trades search effort against the chance that a poor early stage leads to the best
// total. Every book used here has at least 32 entries, so each search ends with eight paths and
// all five frame 2 candidates exist.
constexpr int kPaths = 8;
constexpr int kFrame2Candidates = 5;
constexpr int kInterpolationSets = 16;

struct StageBook {
  const int16_t* vectors;
  int size;
};

// Book sizes must stay powers of two, because the decoders use size - 1 as an index mask.
constexpr StageBook kUnvoicedBook[1] = {{Tables::lsfUnvoiced1200, 512}};
constexpr StageBook kVoicedBooks[4] = {{Tables::lsfVoiced1200Stage1, 256},
                                       {Tables::lsfVoiced1200Stage2, 64},
                                       {Tables::lsfVoiced1200Stage3, 32},
                                       {Tables::lsfVoiced1200Stage4, 32}};
constexpr StageBook kResidualBooks[4] = {{Tables::lsfResidual1200Stage1, 256},
                                         {Tables::lsfResidual1200Stage2, 64},
                                         {Tables::lsfResidual1200Stage3, 64},
                                         {Tables::lsfResidual1200Stage4, 64}};

// One partial choice of codevectors: an index per stage and the running sum of the chosen vectors.
// Ten-value searches use only the first half of sum.
struct Path {
  int64_t distortion;
  int16_t index[4];
  int32_t sum[20];
};

// M-best search over `stages` books of dim-value vectors, keeping the eight
// best paths after every stage. The distortion is exact (64 bits); a new
// path goes in front of paths of equal distortion. Fills best (sorted, best
// first) and returns how many paths it holds.
int stageSearch(const int16_t* target, const int16_t* weights, int dim, const StageBook* books, int stages,
                Path best[kPaths]) {
  // The search starts from one empty path with a zero sum, so the first stage is matched against
  // the target itself.
  Path current[kPaths] = {};
  int count = 1;
  for (int s = 0; s < stages; ++s) {
    Path next[kPaths];
    int nextCount = 0;
    for (int p = 0; p < count; ++p) {
      for (int k = 0; k < books[s].size; ++k) {
        const int16_t* c = books[s].vectors + dim * k;
        int64_t d = 0;
        for (int i = 0; i < dim; ++i) {
          const int64_t e = int64_t{target[i]} - current[p].sum[i] - c[i];
          // The shift comes before the weight, so component errors up to 181 cost nothing (181 *
          // 181 = 32761) and 182 is the first to count. d is measured afresh from the full sum,
          // which is why the parent's distortion is not added.
          d += weights[i] * ((e * e) >> 15);
        }
        // With eight paths held, a tie with the last place is dropped.
        if (nextCount == kPaths && d >= next[kPaths - 1].distortion) continue;
        int at = 0;
        while (at < nextCount && next[at].distortion < d) ++at;
        // Makes room from the back; when the list is full, the worst path is overwritten.
        for (int q = nextCount < kPaths ? nextCount : kPaths - 1; q > at; --q) next[q] = next[q - 1];
        // The parent is copied from current, which stays untouched because other codevectors still
        // extend it.
        next[at] = current[p];
        next[at].distortion = d;
        next[at].index[s] = static_cast<int16_t>(k);
        for (int i = 0; i < dim; ++i) next[at].sum[i] += c[i];
        if (nextCount < kPaths) ++nextCount;
      }
    }
    for (int q = 0; q < nextCount; ++q) current[q] = next[q];
    count = nextCount;
  }
  for (int q = 0; q < count; ++q) best[q] = current[q];
  return count;
}

// A frame's weights from its own (unquantised) LSFs.
void frameWeights(const int16_t lsf[10], int16_t weights[10]) {
  int16_t copy[10];
  int16_t a[10];
  // lsfToLpc sorts its argument in place, so it gets a copy and the caller's vector keeps its
  // order.
  vecCopy(copy, lsf, 10);
  lsfToLpc(copy, a);
  lsfWeights(weights, lsf, a);
}

// Codes frame f alone: one unvoiced index or four voiced stage indices.
void quantiseAlone(MelpeFrameParameters& frame, const int16_t weights[10], int16_t* indices) {
  // The frame's LSFs are replaced by the decoded vector. An unvoiced frame writes only its first
  // index slot and leaves the other three as they were.
  Path best[kPaths];
  if (frame.uvFlag != 0) {
    stageSearch(frame.lsf, weights, 10, kUnvoicedBook, 1, best);
    indices[0] = best[0].index[0];
    lsfUnvoicedDecode(indices[0], frame.lsf);
  } else {
    stageSearch(frame.lsf, weights, 10, kVoicedBooks, 4, best);
    for (int s = 0; s < 4; ++s) indices[s] = best[0].index[s];
    lsfStagesDecode(indices, frame.lsf);
  }
}

// Full-precision error without the shift of stageSearch, so sums over several frames can be
// compared exactly.
int64_t weightedError(const int16_t* target, const int16_t* value, const int16_t* weights) {
  int64_t sum = 0;
  for (int i = 0; i < 10; ++i) {
    const int64_t e = int64_t{target[i]} - value[i];
    sum += weights[i] * e * e;
  }
  return sum;
}

// Frame 2 is not fixed by its own error alone: five candidates times sixteen interpolation sets
// are tried, and the pair with the least total error over the three frames wins. Slots 0 to 3 of
// lsfIndex then hold frame 2, slot 4 the set and slots 8 onwards the residual stages.
void quantiseInterpolated(Melpe1200EncoderMemory& memory, MelpeFrameParameters f[3], const int16_t w[3][10],
                          MelpeQuantIndices& q, bool frame2Unvoiced) {
  Path candidates[kPaths];
  const int found = frame2Unvoiced ? stageSearch(f[2].lsf, w[2], 10, kUnvoicedBook, 1, candidates)
                                   : stageSearch(f[2].lsf, w[2], 10, kVoicedBooks, 4, candidates);
  const int considered = found < kFrame2Candidates ? found : kFrame2Candidates;
  int bestCandidate = 0;
  int bestSet = 0;
  int64_t bestError = INT64_MAX;
  int16_t bestVector[10] = {};
  for (int c = 0; c < considered; ++c) {
    int16_t vector[10];
    if (frame2Unvoiced)
      lsfUnvoicedDecode(candidates[c].index[0], vector);
    else
      lsfStagesDecode(candidates[c].index, vector);
    const int64_t frame2Error = weightedError(f[2].lsf, vector, w[2]);
    for (int s = 0; s < kInterpolationSets; ++s) {
      int16_t i0[10], i1[10];
      lsfInterpolate1200(s, memory.previousLsf, vector, i0, i1);
      const int64_t error = weightedError(f[0].lsf, i0, w[0]) + weightedError(f[1].lsf, i1, w[1]) + frame2Error;
      // The strict comparison keeps the earlier candidate and the lower set on a tie.
      if (error < bestError) {
        bestError = error;
        bestCandidate = c;
        bestSet = s;
        vecCopy(bestVector, vector, 10);
      }
    }
  }
  for (int s = 0; s < (frame2Unvoiced ? 1 : 4); ++s) q.lsfIndex[s] = candidates[bestCandidate].index[s];
  q.lsfIndex[4] = static_cast<int16_t>(bestSet);

  int16_t i0[10], i1[10];
  lsfInterpolate1200(bestSet, memory.previousLsf, bestVector, i0, i1);
  int16_t target[20];
  int16_t weights[20];
  for (int i = 0; i < 10; ++i) {
    // The residual is coded at four times the LSF scale and shifted back after decoding: a
    // difference of 100 becomes 400, and a decoded 402 gives 100 again. Differences above 8191
    // saturate.
    target[i] = saturate16(shiftLeft(int32_t{f[0].lsf[i]} - i0[i], 2));
    target[10 + i] = saturate16(shiftLeft(int32_t{f[1].lsf[i]} - i1[i], 2));
    weights[i] = w[0][i];
    weights[10 + i] = w[1][i];
  }
  // An unvoiced frame 2 needs one index instead of four, which leaves room for two more residual
  // stages. By book size that is 9 + 4 + 26 = 39 bits, against 24 + 4 + 14 = 42 for a voiced frame
  // 2.
  const int stages = frame2Unvoiced ? 4 : 2;
  Path residual[kPaths];
  stageSearch(target, weights, 20, kResidualBooks, stages, residual);
  for (int s = 0; s < stages; ++s) q.lsfIndex[8 + s] = residual[0].index[s];
  int32_t sum[20];
  lsfResidualDecode(q.lsfIndex + 8, stages, sum);
  for (int i = 0; i < 10; ++i) {
    f[0].lsf[i] = saturate16(int32_t{i0[i]} + (sum[i] >> 2));
    f[1].lsf[i] = saturate16(int32_t{i1[i]} + (sum[10 + i] >> 2));
  }
  vecCopy(f[2].lsf, bestVector, 10);
}

}  // namespace

// The mask wraps any index into the 512 entries, so 512 reads entry 0.
void lsfUnvoicedDecode(int16_t index, int16_t lsf[10]) { vecCopy(lsf, Tables::lsfUnvoiced1200 + 10 * (index & 511), 10); }

// The stages are summed in 32 bits and saturated once at the end, so a partial sum may leave the
// 16-bit range.
void lsfStagesDecode(const int16_t index[4], int16_t lsf[10]) {
  for (int i = 0; i < 10; ++i) {
    int32_t sum = 0;
    for (int s = 0; s < 4; ++s) sum += kVoicedBooks[s].vectors[10 * (index[s] & (kVoicedBooks[s].size - 1)) + i];
    lsf[i] = saturate16(sum);
  }
}

// The result is neither saturated nor scaled; the caller removes the factor of four.
void lsfResidualDecode(const int16_t index[4], int stages, int32_t residual[20]) {
  for (int i = 0; i < 20; ++i) {
    int32_t sum = 0;
    for (int s = 0; s < stages; ++s)
      sum += kResidualBooks[s].vectors[20 * (index[s] & (kResidualBooks[s].size - 1)) + i];
    residual[i] = sum;
  }
}

void lsfInterpolate1200(int set, const int16_t previous[10], const int16_t last[10], int16_t frame0[10],
                        int16_t frame1[10]) {
  // Each set holds ten Q14 weights for frame 0 and ten for frame 1, giving the share of the
  // previous vector. A weight of 8192 between previous 1000 and last 2000 gives 1500; 16384 gives
  // the previous value.
  const int16_t* w = Tables::lsfInterp1200 + 20 * (set & 15);
  for (int i = 0; i < 10; ++i) {
    frame0[i] = saturate16(((16384 - int32_t{w[i]}) * last[i] + int32_t{w[i]} * previous[i]) >> 14);
    frame1[i] = saturate16(((16384 - int32_t{w[10 + i]}) * last[i] + int32_t{w[10 + i]} * previous[i]) >> 14);
  }
}

// On the scale of 32768 for 4000 Hz the gap of 205 is about 25 Hz. Nothing is sorted: 4000 after
// 5000 is raised to 5205. The work is done in 32 bits because raised values can pass 32767.
void lsfSpacing1200(int16_t lsf[10]) {
  constexpr int32_t kFirst = 52;
  constexpr int32_t kGap = 205;
  constexpr int32_t kLast = 32702;
  int32_t v[10];
  for (int i = 0; i < 10; ++i) v[i] = lsf[i];
  if (v[0] < kFirst) v[0] = kFirst;
  for (int i = 1; i < 10; ++i)
    if (v[i] < v[i - 1] + kGap) v[i] = v[i - 1] + kGap;
  // Values pushed past the top come back down in order instead of being
  // sorted into a vector that breaks the spacing.
  if (v[9] > kLast) v[9] = kLast;
  // With 32600 and 32650 on top, the upward pass gives 32805, the clip 32702, and this pass lowers
  // the neighbour to 32497. Nine gaps below the limit is still 30857, so the first value cannot
  // fall under its floor.
  for (int i = 8; i >= 0; --i)
    if (v[i] > v[i + 1] - kGap) v[i] = v[i + 1] - kGap;
  for (int i = 0; i < 10; ++i) lsf[i] = static_cast<int16_t>(v[i]);
}

void quantizeLsf1200(Melpe1200EncoderMemory& memory, MelpeFrameParameters frames[3], MelpeQuantIndices& indices) {
  int16_t weights[3][10];
  for (int f = 0; f < 3; ++f) {
    frameWeights(frames[f].lsf, weights[f]);
    // Unvoiced frames 0 and 1 count about a fifth (6554 / 32768) when errors are weighed across
    // frames.
    if (f < 2 && frames[f].uvFlag != 0) vecScale(weights[f], 6554, 10);
  }
  // Bit 4 is frame 0, bit 2 frame 1 and bit 1 frame 2. The values 3, 5, 6 and 7 have at least two
  // unvoiced frames; 1 means that only frame 2 is unvoiced.
  const int pattern = 4 * (frames[0].uvFlag != 0) + 2 * (frames[1].uvFlag != 0) + (frames[2].uvFlag != 0);
  if (pattern == 3 || pattern >= 5) {
    for (int f = 0; f < 3; ++f) quantiseAlone(frames[f], weights[f], indices.lsfIndex + 4 * f);
  } else {
    quantiseInterpolated(memory, frames, weights, indices, pattern == 1);
  }
  for (int f = 0; f < 3; ++f) lsfSpacing1200(frames[f].lsf);
  // The stored vector is the one after spacing, so this copy must follow the loop above; the next
  // superframe interpolates from it.
  vecCopy(memory.previousLsf, frames[2].lsf, 10);
}

}  // namespace melpe
