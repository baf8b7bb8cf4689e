/*
 * Codes four frames jointly into 54 bits in seven bytes and decodes them again. The band voicing
 * comes first: its five-bit code vector alone fixes the mode, and with it the codebooks, the field
 * widths and the bit order, so no mode bits are sent. The encoder then searches LSFs, pitch and
 * gains in that layout, writing the decoded LSFs and gains back into the frames, and packs the
 * indices. The decoder repeats the mode selection from the voicing bits before it can split the
 * remaining ones. Both sides carry the last coded frequency across superframes, because pitch
 * contours start from it.
 */
#include "melpe/superframe_600.h"

#include <cstring>

#include "melpe/fixed_point.h"
#include "melpe/quantise.h"
#include "melpe/tables.h"
#include "melpe/vector_ops.h"

namespace melpe {

namespace {

// Survivors kept after a stage of the LSF and gain searches. The gain search copies this many
// entries without checking, which holds because its first stages have at least 64 rows.
constexpr int kPaths = 8;
constexpr int16_t kVoicedThreshold = 9830;  // Q14, 0.6
constexpr int16_t kBandOn = 16384;
constexpr int kBands = 5;
constexpr int kLsfPair = 20;

// The 32 voicing code vectors, frames 0..3, bands 0..4 of each.
constexpr const char* kVoicingCodes[kVoicingCodes600] = {
    "11111111001000010000", "11100111001000000000", "11100100001000010000", "11100100000000000000",
    "10000100000000000000", "10000100001000010000", "00000000001000010000", "00000000001000000000",
    "00000000000000011100", "10000100001000011100", "00000000000000010000", "00000100000000010000",
    "00000100000000000000", "00000000000000000000", "10000111001000010000", "00000111000000000000",
    "11100111001110011100", "11111111111110011100", "11111111111111110000", "11111111001110010000",
    "11100111001110011111", "11100111111111111111", "11111111111111111111", "11111111111111111100",
    "10000100001110011100", "11100100001110011111", "00000000001110011111", "00000100001111111111",
    "10000111001110011111", "10000111111111111111", "00000111111111111111", "00000111001110011111"};
// Cost of one mismatched band in the code vector search. A wrong flag in band 0 or 1 costs 10, as
// much as ten wrong ones in band 4, so the low bands dominate the choice.
constexpr int kBandWeight[kBands] = {10, 10, 7, 4, 1};
// The four per-frame patterns a frame's decisions snap to, in tie order.
constexpr const char* kFramePatterns[4] = {"11111", "11100", "10000", "00000"};

// Mode by the two pairs' class groups (unvoiced, mixed, voiced).
constexpr int16_t kModeByGroup[3][3] = {{0, 1, 3}, {1, 2, 4}, {3, 4, 5}};
// Pair class to row or column of kModeByGroup. Classes 2 and 5, for example, give groups 1 and 2
// and so mode 4.
constexpr int kClassGroup[kPairClasses600] = {0, 1, 1, 2, 2, 2};
// Reduced flags of pair 0 and pair 1 by [class 0][class 1].
constexpr int16_t kReduced0[6][6] = {{0, 1, 1, 1, 1, 1}, {0, 1, 1, 1, 1, 1}, {0, 1, 1, 1, 1, 1},
                                     {0, 1, 1, 0, 0, 0}, {0, 1, 1, 0, 0, 0}, {0, 1, 1, 0, 0, 0}};
// A reduced pair gives up LSF bits: class 0 drops from 18 to 14, the other classes from 16 to 15.
// With classes 0 and 3, pair 0 is reduced and pair 1 is not, which makes 14 + 16 = 30 bits.
constexpr int16_t kReduced1[6][6] = {{0, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1},
                                     {1, 1, 1, 0, 0, 0}, {1, 1, 1, 0, 0, 0}, {1, 1, 1, 0, 0, 0}};
constexpr int16_t kGainModeByMode[6] = {0, 0, 1, 1, 1, 2};
// These widths fill each mode up to 54 bits. Mode 0 has 5 voicing, 36 LSF and 13 gain bits; mode 5
// has 5 voicing, 8 pitch, 32 LSF and 9 gain bits. Widening one field means narrowing another and
// redoing kOrder.
constexpr int kGainStageBits[3][2] = {{7, 6}, {6, 5}, {9, 0}};

// Transmitted bit i of a mode is logical bit kOrder[mode][i].
constexpr uint8_t kOrder[6][kBits600] = {
    {0,  1,  2,  3,  4,  47, 48, 49, 50, 51, 52, 53, 41, 42, 43, 44, 45, 46, 17, 18, 19, 35, 36, 37, 20, 21, 22,
     38, 39, 40, 13, 14, 15, 31, 32, 33, 9,  10, 16, 27, 28, 34, 5,  11, 12, 23, 29, 30, 6,  7,  8,  24, 25, 26},
    {0,  1,  2,  3,  4,  47, 5,  6,  7,  48, 49, 50, 8,  9,  10, 51, 52, 53, 41, 42, 43, 44, 45, 46, 19, 20, 21,
     34, 35, 36, 22, 23, 24, 37, 38, 39, 15, 16, 29, 30, 31, 40, 11, 17, 18, 25, 32, 33, 12, 13, 14, 26, 27, 28},
    {0,  1,  2,  3,  4,  48, 5,  6,  7,  49, 50, 51, 8,  9,  10, 11, 52, 53, 12, 43, 44, 45, 46, 47, 22, 23, 24,
     37, 38, 39, 25, 26, 27, 40, 41, 42, 17, 18, 19, 32, 33, 34, 13, 20, 21, 28, 35, 36, 14, 15, 16, 29, 30, 31},
    {0,  1,  2,  3,  4,  48, 5,  6,  7,  49, 50, 51, 8,  9,  10, 11, 52, 53, 21, 22, 23, 36, 37, 38, 12, 43, 44,
     45, 46, 47, 24, 25, 26, 39, 40, 41, 17, 18, 19, 31, 32, 42, 13, 20, 27, 33, 34, 35, 14, 15, 16, 28, 29, 30},
    {0,  1,  2,  3,  4,  48, 5,  6,  7,  8,  49, 50, 9,  10, 11, 12, 51, 52, 22, 23, 24, 37, 38, 39, 43, 44, 45,
     46, 47, 53, 25, 26, 27, 40, 41, 42, 17, 18, 19, 32, 33, 34, 13, 20, 21, 28, 35, 36, 14, 15, 16, 29, 30, 31},
    {0,  1,  2,  3,  4,  45, 5,  6,  7,  8,  22, 38, 23, 24, 25, 39, 40, 41, 9,  10, 12, 46, 47, 48, 26, 27, 28,
     42, 43, 44, 11, 17, 33, 49, 50, 51, 18, 19, 20, 34, 35, 36, 13, 21, 29, 37, 52, 53, 14, 15, 16, 30, 31, 32}};

// Wraps the array because a function cannot return a bare array by value.
struct VoicingCodeTable {
  int16_t v[kVoicingCodes600][20];
};

// Turns the strings into 0/1 values at compile time, so searches and lookups work on integers.
constexpr VoicingCodeTable makeVoicingCodes() {
  VoicingCodeTable t{};
  for (int k = 0; k < kVoicingCodes600; ++k)
    for (int i = 0; i < 20; ++i) t.v[k][i] = kVoicingCodes[k][i] == '1' ? 1 : 0;
  return t;
}
constexpr VoicingCodeTable kCodes = makeVoicingCodes();

// A set number is 2 * class + reduced flag, so the class sits above the lowest bit and the flag in
// it.
int lsfSetClass(int set) { return set >> 1; }
bool lsfSetReduced(int set) { return (set & 1) != 0; }

// Row offset of a set's stage in the LSF book, the sets and their stages in order.
int lsfStageRowOffset(int set, int stage) {
  // All stages lie one after another in a single table, so a stage starts after the rows of those
  // before it. Set 0 has 64 + 16 + 16 + 16 = 112 rows, which puts set 1's first stage at row 112
  // and its second at 176.
  int rows = 0;
  for (int s = 0; s < kLsfSets600; ++s)
    for (int k = 0; k < lsfStageCount600(s); ++k) {
      if (s == set && k == stage) return rows;
      rows += 1 << lsfStageBits600(s, k);
    }
  // Reached only for a set or stage that does not exist; the result is then the total row count,
  // not the start of a stage.
  return rows;
}

// Scales a sum of squares to 16 bits. The largest sum below 2^30 already shifts down to 32767, so
// the clamp continues the scale without a jump; a negative sum also counts as the worst distance.
int16_t saturatedDistance(int64_t sum) {
  if (sum >= (int64_t{1} << 30) || sum < 0) return 32767;
  return saturate16(sum >> 15);
}

// Weighted LSF distortion of one pair: d = 16 (lsf - mean) - reconstruction
// (the first stage counted four times), saturated to 16 bits.
int16_t lsfDistance(const int32_t target[kLsfPair], const int32_t reconstruction[kLsfPair],
                    const int16_t weights[kLsfPair]) {
  int64_t sum = 0;
  for (int i = 0; i < kLsfPair; ++i) {
    const int32_t d = saturate16(int64_t{target[i]} - reconstruction[i]);
    // The shift comes before the second multiplication and rounds downward: with a positive weight
    // below 32768, d = 1 adds 0 while d = -1 adds 1. Moving the shift would change distances and
    // so which rows win.
    sum += int64_t{d} * ((int64_t{d} * weights[i]) >> 15);
    // With weights that are not negative the sum cannot fall again, so stopping here gives the
    // same result as finishing the loop.
    if (sum >= (int64_t{1} << 30)) return 32767;
  }
  return saturatedDistance(sum);
}

// Plain squared error over the eight gains. The final scaling hides small differences: eight
// errors of 63 sum to 31752 and give 0, eight errors of 64 sum to 32768 and give 1. Ties are
// therefore possible between unequal candidates.
int16_t gainDistance(const int16_t target[kGainValues600], const int32_t vector[kGainValues600]) {
  int64_t sum = 0;
  for (int i = 0; i < kGainValues600; ++i) {
    const int32_t d = saturate16(int64_t{target[i]} - vector[i]);
    sum += int64_t{d} * d;
  }
  return saturatedDistance(sum);
}

// Linear scan that needs no sorted table. The strict comparison keeps the lower index when two
// levels are equally near.
int nearestLevel(const int16_t* levels, int count, int16_t value) {
  int best = 0;
  int32_t bestError = INT32_MAX;
  for (int i = 0; i < count; ++i) {
    const int32_t e = int32_t{levels[i]} > value ? int32_t{levels[i]} - value : int32_t{value} - levels[i];
    if (e < bestError) {
      bestError = e;
      best = i;
    }
  }
  return best;
}

// The four frequencies (Q6 Hz) of a contour from the previous frequency p
// and the new one b.
void contourFrequencies(int16_t p, int16_t b, int delayed, int contour, int32_t v[4]) {
  // One third of the step, with 10922 / 32768 standing for 1/3 and the shift rounding downward. A
  // rise of 300 gives 99 and a fall of 300 gives -100, so the last point is set to b itself
  // instead of p + 3 * d.
  const int32_t d = ((int32_t{b} - p) * 10922) >> 15;
  // Each half loses its lowest bit before the addition: 101 and 103 give 50 + 51 = 101, not 102.
  // Encoder and decoder share this function, so they round alike.
  const int32_t half = (int32_t{p} >> 1) + (int32_t{b} >> 1);
  // Every contour of either kind ends with v[3] = b. The encoder relies on this when it stores b's
  // level as the next superframe's starting frequency.
  if (delayed == 0) {
    switch (contour) {
      case 0: v[0] = b; v[1] = b; v[2] = b; v[3] = b; break;
      case 1: v[0] = half; v[1] = b; v[2] = b; v[3] = b; break;
      case 2: v[0] = p + d; v[1] = p + 2 * d; v[2] = b; v[3] = b; break;
      default:
        v[0] = (int32_t{p} >> 1) + (half >> 1);
        v[1] = half;
        v[2] = (int32_t{b} >> 1) + (half >> 1);
        v[3] = b;
        break;
    }
  } else {
    // Contours 0 to 2 hold the old frequency in frame 0 and move later. From p = 1000 to b = 1300,
    // contour 0 gives 1000, 1099, 1198, 1300.
    switch (contour) {
      case 0: v[0] = p; v[1] = p + d; v[2] = p + 2 * d; v[3] = b; break;
      case 1: v[0] = p; v[1] = p; v[2] = (int32_t{b} >> 1) + (int32_t{p} >> 1); v[3] = b; break;
      case 2: v[0] = p; v[1] = p; v[2] = p; v[3] = b; break;
      default: v[0] = b; v[1] = b; v[2] = b; v[3] = b; break;
    }
  }
}

// Frames with frequency 0 are unvoiced and do not count. Errors are scaled by 4 and clipped to 16
// bits before squaring: 100 Hz is 6400 in Q6, becomes 25600 and adds 20000 to the result.
int16_t contourError(const int16_t f[4], const int32_t v[4]) {
  int64_t sum = 0;
  for (int k = 0; k < 4; ++k) {
    if (f[k] <= 0) continue;
    int64_t e = 4 * (int64_t{f[k]} - v[k]);
    e = e < 0 ? -e : e;
    e = e > 32767 ? 32767 : e;
    sum += e * e;
  }
  return saturatedDistance(sum);
}

// Writes the most significant bit first, one bit per array element, and moves the position on.
// Value 5 in width 4 becomes 0, 1, 0, 1; bits above the width are dropped.
void putField(uint8_t* bits, int& at, int value, int width) {
  for (int b = width - 1; b >= 0; --b) bits[at++] = static_cast<uint8_t>((value >> b) & 1);
}

// Inverse of putField, with the same bit order and the same running position.
int16_t getField(const uint8_t* bits, int& at, int width) {
  int value = 0;
  for (int b = 0; b < width; ++b) value = (value << 1) | bits[at++];
  return static_cast<int16_t>(value);
}

// The fields after the voicing index, in logical order; reading and writing
// walk the same list.
template <typename Field>
void forEachField(Melpe600Indices& x, Field field) {
  // The mode, stage counts and widths must already be set by selectMode600, since they decide
  // which fields exist. Mode 0 has no pitch field at all.
  if (x.mode == 1) {
    field(x.pitchIndex600, 6);
  } else if (x.mode >= 2) {
    field(x.pitchIndex600, 5);
    field(x.pitchContour, 2);
    field(x.pitchDelayFlag, 1);
  }
  // Stages go last to first, so a pair's coarse first stage takes its highest positions. In mode 0
  // pair 0 uses bits 5 to 22 with stage 0 at 17 to 22, and gain stage 0 ends the list at 47 to 53.
  // kOrder is built on these positions.
  for (int p = 0; p < 2; ++p)
    for (int s = x.lsfStageCount[p] - 1; s >= 0; --s) field(x.lsfStageIndex[p][s], x.lsfStageBits[p][s]);
  for (int s = x.gainStageCount - 1; s >= 0; --s) field(x.gainStageIndex[s], x.gainStageBits[s]);
}

}  // namespace

// Scales one frame's weights by a common shift so that the largest is at most 4096, which keeps
// their ratios apart from rounding. Largest weights of 20000, 10000 and 5000 all end at 2500, so
// the two frames of a pair enter the distance on a similar scale.
void lsfWeights600(const int16_t lsf[10], const int16_t lpc[10], int16_t weights[10]) {
  lsfWeights(weights, lsf, lpc);
  int16_t largest = 0;
  for (int i = 0; i < 10; ++i) largest = weights[i] > largest ? weights[i] : largest;
  const int shift = largest > 16384 ? 3 : largest > 8192 ? 2 : largest > 4096 ? 1 : 0;
  for (int i = 0; i < 10; ++i) weights[i] = static_cast<int16_t>(weights[i] >> shift);
}

void melpe600EncoderInit(Melpe600EncoderMemory& memory) {
  std::memset(&memory, 0, sizeof memory);
  // Must equal the decoder's starting value, because the first contour is computed from it on both
  // sides.
  memory.previousFrequency = kPreviousFrequency600;
}

void melpe600DecoderInit(Melpe600DecoderMemory& memory) {
  std::memset(&memory, 0, sizeof memory);
  // Used as the pitch of all four frames until a superframe with a pitch field arrives.
  memory.previousPitch = kPreviousPitch600;
  memory.previousFrequency = kPreviousFrequency600;
}

// Heap sort in place, smallest distance first; fewer than two entries or a null pointer are left
// alone. It is not stable, so the order of equal distances follows from the exact steps here, and
// another sort could select other indices on a tie.
void sortDistances(RankedDistance* entries, int n) {
  if (entries == nullptr || n < 2) return;
  // With positions from 1, the children of i are 2i and 2i + 1.
  RankedDistance* e = entries - 1;  // positions 1..n
  int l = n / 2 + 1;
  int r = n;
  for (;;) {
    RankedDistance x;
    // While l is above 1 the entries are still being arranged into a heap with the largest on top.
    // After that each round moves the top to the end and sinks the displaced entry: 5, 3, 9
    // becomes the heap 9, 3, 5 and finally 3, 5, 9.
    if (l > 1) {
      --l;
      x = e[l];
    } else {
      x = e[r];
      e[r] = e[1];
      --r;
      if (r <= 1) {
        e[1] = x;
        return;
      }
    }
    int i = l;
    int j = 2 * l;
    while (j <= r) {
      if (j < r && e[j].distance < e[j + 1].distance) ++j;
      if (x.distance < e[j].distance) {
        e[i] = e[j];
        i = j;
        j *= 2;
      } else {
        break;
      }
    }
    e[i] = x;
  }
}

const int16_t* voicingCode600(int index) { return kCodes.v[index & (kVoicingCodes600 - 1)]; }

// Works in two steps: each frame snaps to one of four patterns, then the 20 flags together go to
// the nearest code vector. The frames' voicing is overwritten with the result, so the later
// quantisers see the same voicing as the decoder.
void quantizeVoicing600(MelpeFrameParameters frames[4], int16_t& voicingIndex, int16_t codeVector[20]) {
  int16_t decisions[20];
  for (int f = 0; f < kFrames600; ++f) {
    int16_t* d = decisions + kBands * f;
    const int16_t* bpvc = frames[f].bpvc;
    vecZero(d, kBands);
    // Band 0 decides for the whole frame: if it is not above the threshold, the other bands stay 0
    // whatever their strength.
    if (bpvc[0] > kVoicedThreshold) {
      d[0] = 1;
      for (int b = 1; b < kBands; ++b) d[b] = bpvc[b] > kVoicedThreshold ? 1 : 0;
      // A top band with nothing in bands 1 to 3 is dropped, so 10001 becomes 10000.
      if (d[1] == 0 && d[2] == 0 && d[3] == 0) d[4] = 0;
    }
    // The first pattern with the fewest differing bands wins. 11000 is one band away from both
    // 11100 and 10000 and becomes 11100.
    int best = 0;
    int bestDiff = kBands + 1;
    for (int k = 0; k < 4; ++k) {
      int diff = 0;
      for (int b = 0; b < kBands; ++b) diff += d[b] != (kFramePatterns[k][b] == '1' ? 1 : 0);
      if (diff < bestDiff) {
        bestDiff = diff;
        best = k;
      }
    }
    for (int b = 0; b < kBands; ++b) d[b] = kFramePatterns[best][b] == '1' ? 1 : 0;
  }
  int best = 0;
  int bestDistance = INT32_MAX;
  // The result can change a frame's voicing. If only frame 0 is voiced, with 11111, the nearest
  // vector is number 3 at cost 4 + 1 + 10 = 15, and frame 1 becomes voiced as well.
  for (int k = 0; k < kVoicingCodes600; ++k) {
    int distance = 0;
    for (int i = 0; i < 20; ++i) distance += decisions[i] != kCodes.v[k][i] ? kBandWeight[i % kBands] : 0;
    if (distance < bestDistance) {
      bestDistance = distance;
      best = k;
    }
  }
  voicingIndex = static_cast<int16_t>(best);
  vecCopy(codeVector, kCodes.v[best], 20);
  for (int f = 0; f < kFrames600; ++f) {
    for (int b = 0; b < kBands; ++b) frames[f].bpvc[b] = codeVector[kBands * f + b] != 0 ? kBandOn : 0;
    frames[f].uvFlag = codeVector[kBands * f] != 0 ? 0 : 1;
  }
}

// Class 0 is both frames unvoiced, 1 only the second voiced, 2 only the first. With both voiced, 3
// means at least one lacks band 1, 5 means both have band 3, and 4 is the rest: 11111 with 11100
// gives 4.
int16_t pairClass600(const int16_t* pairCode) {
  const int16_t* first = pairCode;
  const int16_t* second = pairCode + kBands;
  if (first[0] == 0 && second[0] == 0) return 0;
  if (first[0] == 0) return 1;
  if (second[0] == 0) return 2;
  if (first[1] == 0 || second[1] == 0) return 3;
  return first[3] != 0 && second[3] != 0 ? 5 : 4;
}

// Uses nothing but the code vector, which is what lets the decoder arrive at the same layout. Any
// other input here would have to be transmitted too.
void selectMode600(const int16_t codeVector[20], Melpe600Indices& indices) {
  const int16_t c0 = pairClass600(codeVector);
  const int16_t c1 = pairClass600(codeVector + 2 * kBands);
  indices.pairClass[0] = c0;
  indices.pairClass[1] = c1;
  indices.mode = kModeByGroup[kClassGroup[c0]][kClassGroup[c1]];
  indices.pairReduced[0] = kReduced0[c0][c1];
  indices.pairReduced[1] = kReduced1[c0][c1];
  for (int p = 0; p < 2; ++p) {
    const int set = 2 * indices.pairClass[p] + indices.pairReduced[p];
    indices.lsfStageCount[p] = static_cast<int16_t>(lsfStageCount600(set));
    // All four widths are written; stages the set does not have get 0.
    for (int s = 0; s < 4; ++s) indices.lsfStageBits[p][s] = static_cast<int16_t>(lsfStageBits600(set, s));
  }
  indices.gainMode = kGainModeByMode[indices.mode];
  indices.gainStageCount = static_cast<int16_t>(gainStageCount600(indices.gainMode));
  indices.gainStageBits[0] = static_cast<int16_t>(gainStageBits600(indices.gainMode, 0));
  indices.gainStageBits[1] = static_cast<int16_t>(gainStageBits600(indices.gainMode, 1));
}

int lsfStageCount600(int set) { return lsfSetClass(set) == 0 && !lsfSetReduced(set) ? 4 : 3; }

// Width of a stage, or 0 if the set has no such stage. The totals are 18 bits for set 0, 14 for
// set 1, and 16 full or 15 reduced for the others.
int lsfStageBits600(int set, int stage) {
  if (stage < 0 || stage >= lsfStageCount600(set)) return 0;
  if (lsfSetClass(set) == 0) return stage == 0 ? 6 : 4;
  static constexpr int kFull[3] = {7, 5, 4};
  static constexpr int kReduced[3] = {6, 5, 4};
  return lsfSetReduced(set) ? kReduced[stage] : kFull[stage];
}

const int16_t* lsfMean600(int set) { return Tables::lsfMean600 + kLsfPair * set; }

const int16_t* lsfStageBook600(int set, int stage) {
  return Tables::lsfBook600 + kLsfPair * lsfStageRowOffset(set, stage);
}

int gainStageCount600(int gainMode) { return gainMode == 2 ? 1 : 2; }

int gainStageBits600(int gainMode, int stage) {
  if (gainMode < 0 || gainMode > 2 || stage < 0 || stage > 1) return 0;
  return kGainStageBits[gainMode][stage];
}

// The last book has a single stage, so the stage number is ignored there; callers loop only up to
// gainStageCount600.
const int16_t* gainStageBook600(int gainMode, int stage) {
  if (gainMode == 0) return stage == 0 ? Tables::gainBook600Mode0Stage1 : Tables::gainBook600Mode0Stage2;
  if (gainMode == 1) return stage == 0 ? Tables::gainBook600Mode1Stage1 : Tables::gainBook600Mode1Stage2;
  return Tables::gainBook600Mode2;
}

// Adds the stages to the set's mean in sixteenths, with the first stage weighted by 4. Stage
// values 100, 20 and -8 sum to 400 + 12 = 412, which adds 25. The index mask keeps the row inside
// its stage.
void lsfDecode600(int set, const int16_t* stageIndex, int16_t lsf[20]) {
  const int16_t* mean = lsfMean600(set);
  int32_t sum[kLsfPair] = {};
  for (int s = 0; s < lsfStageCount600(set); ++s) {
    const int rows = 1 << lsfStageBits600(set, s);
    const int16_t* v = lsfStageBook600(set, s) + kLsfPair * (stageIndex[s] & (rows - 1));
    for (int i = 0; i < kLsfPair; ++i) sum[i] += s == 0 ? 4 * int32_t{v[i]} : v[i];
  }
  for (int i = 0; i < kLsfPair; ++i) lsf[i] = saturate16(int32_t{mean[i]} + (sum[i] >> 4));
}

void gainDecode600(int gainMode, const int16_t* stageIndex, int16_t gains[8]) {
  int32_t sum[kGainValues600] = {};
  for (int s = 0; s < gainStageCount600(gainMode); ++s) {
    const int rows = 1 << gainStageBits600(gainMode, s);
    const int16_t* v = gainStageBook600(gainMode, s) + kGainValues600 * (stageIndex[s] & (rows - 1));
    for (int i = 0; i < kGainValues600; ++i) sum[i] += v[i];
  }
  for (int i = 0; i < kGainValues600; ++i) gains[i] = saturate16(sum[i]);
}

// Searches each pair stage by stage, keeping the best few partial sums instead of one, since the
// best first row need not lead to the best total. selectMode600 must have chosen the sets before.
void quantizeLsf600(MelpeFrameParameters frames[4], const int16_t lpc[4][10], Melpe600Indices& indices) {
  for (int p = 0; p < 2; ++p) {
    int16_t weights[kLsfPair];
    int32_t target[kLsfPair];
    const int set = 2 * indices.pairClass[p] + indices.pairReduced[p];
    const int16_t* mean = lsfMean600(set);
    for (int k = 0; k < 2; ++k) {
      const MelpeFrameParameters& frame = frames[2 * p + k];
      lsfWeights600(frame.lsf, lpc[2 * p + k], weights + 10 * k);
      // Scaled by 16 to match the unshifted sums of lsfDecode600, so candidates are compared
      // before the final rounding.
      for (int i = 0; i < 10; ++i) target[10 * k + i] = 16 * (int32_t{frame.lsf[i]} - mean[10 * k + i]);
    }
    // The kept paths' running reconstructions (first stage counted four
    // times) and their indices.
    int32_t kept[kPaths][kLsfPair] = {};
    int16_t keptIndex[kPaths][4] = {};
    int keptCount = 1;
    // Large enough for both cases: the first stage has one path and at most 128 rows, later stages
    // have eight paths and at most 32 rows, or 256 entries.
    RankedDistance ranking[kPaths * 128] = {};
    for (int s = 0; s < lsfStageCount600(set); ++s) {
      const int rows = 1 << lsfStageBits600(set, s);
      const int16_t* book = lsfStageBook600(set, s);
      const int scale = s == 0 ? 4 : 1;
      int n = 0;
      for (int path = 0; path < keptCount; ++path)
        for (int v = 0; v < rows; ++v) {
          int32_t candidate[kLsfPair];
          for (int i = 0; i < kLsfPair; ++i) candidate[i] = kept[path][i] + scale * book[kLsfPair * v + i];
          ranking[n++] = {lsfDistance(target, candidate, weights), path, v};
        }
      sortDistances(ranking, n);
      const int next = n < kPaths ? n : kPaths;
      // Built separately because several survivors may extend the same old path; updating in place
      // would overwrite a parent that is still needed.
      int32_t newKept[kPaths][kLsfPair];
      int16_t newIndex[kPaths][4];
      for (int m = 0; m < next; ++m) {
        const int path = ranking[m].first;
        const int v = ranking[m].second;
        for (int i = 0; i < kLsfPair; ++i) newKept[m][i] = kept[path][i] + scale * book[kLsfPair * v + i];
        for (int t = 0; t < 4; ++t) newIndex[m][t] = keptIndex[path][t];
        newIndex[m][s] = static_cast<int16_t>(v);
      }
      std::memcpy(kept, newKept, sizeof(int32_t) * kLsfPair * next);
      std::memcpy(keptIndex, newIndex, sizeof(int16_t) * 4 * next);
      keptCount = next;
    }
    // After the last sort path 0 has the smallest distance. Unused stages are set to 0.
    for (int t = 0; t < 4; ++t) indices.lsfStageIndex[p][t] = t < lsfStageCount600(set) ? keptIndex[0][t] : 0;
    int16_t lsf[kLsfPair];
    lsfDecode600(set, indices.lsfStageIndex[p], lsf);
    vecCopy(frames[2 * p].lsf, lsf, 10);
    vecCopy(frames[2 * p + 1].lsf, lsf + 10, 10);
  }
}

// Reads the quantised voicing, so quantizeVoicing600 must have run. The frames' pitches stay as
// they are, and the stored frequency changes only when a pitch is coded.
void quantizePitch600(const MelpeFrameParameters frames[4], int16_t& previousFrequency, Melpe600Indices& indices) {
  indices.pitchIndex600 = 0;
  indices.pitchContour = 0;
  indices.pitchDelayFlag = 0;
  if (indices.mode == 0) return;
  if (indices.mode == 1) {
    int last = -1;
    // Mode 1 means exactly one voiced frame, in one of the two pairs, so this finds that frame's
    // level.
    for (int f = 0; f < kFrames600; ++f)
      if (frames[f].bpvc[0] != 0) last = nearestLevel(Tables::pitchLevels600x64, 64, frames[f].pitch);
    if (last < 0) return;
    indices.pitchIndex600 = static_cast<int16_t>(last);
    previousFrequency = Tables::frequencyLevels600x64[last];
    return;
  }
  int16_t f[4] = {};
  int lowest = 31;
  int highest = 0;
  // Holds a level index, not a frame number; -1 means no voiced frame was seen.
  int lastVoiced = -1;
  for (int k = 0; k < kFrames600; ++k) {
    if (frames[k].bpvc[0] == 0) continue;
    const int i = nearestLevel(Tables::pitchLevels600x32, 32, frames[k].pitch);
    f[k] = Tables::frequencyLevels600x32[i];
    lowest = i < lowest ? i : lowest;
    highest = i > highest ? i : highest;
    lastVoiced = i;
  }
  if (lastVoiced < 0) return;
  const int16_t p = previousFrequency;
  // Families in the order they are compared; within a family candidates
  // by index, then contours by number; the first smallest error wins.
  struct Family {
    int delayed;
    int firstContour;
    int lastContour;
  };
  static constexpr Family kFamilies[4] = {{0, 3, 3}, {0, 0, 2}, {1, 0, 2}, {1, 3, 3}};
  int16_t bestError = 32767;
  // These starting values stand if no candidate gets below the saturated error: the last voiced
  // frame's level with the undelayed contour 3.
  int bestIndex = lastVoiced;
  int bestContour = 3;
  int bestDelayed = 0;
  // Searches one level beyond the voiced frames' range on each side, within 0 to 31. Levels 12 and
  // 14 give 11 to 15, which with eight contours makes 40 candidates.
  const int from = lowest - 1 > 0 ? lowest - 1 : 0;
  const int to = highest + 1 < 31 ? highest + 1 : 31;
  for (const Family& family : kFamilies)
    for (int b = from; b <= to; ++b)
      for (int c = family.firstContour; c <= family.lastContour; ++c) {
        int32_t v[4];
        contourFrequencies(p, Tables::frequencyLevels600x32[b], family.delayed, c, v);
        const int16_t e = contourError(f, v);
        if (e < bestError) {
          bestError = e;
          bestIndex = b;
          bestContour = c;
          bestDelayed = family.delayed;
        }
      }
  indices.pitchIndex600 = static_cast<int16_t>(bestIndex);
  indices.pitchContour = static_cast<int16_t>(bestContour);
  indices.pitchDelayFlag = static_cast<int16_t>(bestDelayed);
  previousFrequency = Tables::frequencyLevels600x32[bestIndex];
}

void quantizeGain600(MelpeFrameParameters frames[4], Melpe600Indices& indices) {
  int16_t target[kGainValues600];
  for (int f = 0; f < kFrames600; ++f) {
    target[2 * f] = frames[f].gain[0];
    target[2 * f + 1] = frames[f].gain[1];
  }
  const int mode = indices.gainMode;
  // Both passes fit: 512 rows for a nine-bit single stage, or 8 survivors times at most 64
  // second-stage rows.
  RankedDistance ranking[512] = {};
  const int16_t* first = gainStageBook600(mode, 0);
  const int firstRows = 1 << gainStageBits600(mode, 0);
  for (int v = 0; v < firstRows; ++v) {
    int32_t c[kGainValues600];
    for (int i = 0; i < kGainValues600; ++i) c[i] = first[kGainValues600 * v + i];
    ranking[v] = {gainDistance(target, c), v, 0};
  }
  sortDistances(ranking, firstRows);
  indices.gainStageIndex[0] = static_cast<int16_t>(ranking[0].first);
  indices.gainStageIndex[1] = 0;
  if (gainStageCount600(mode) == 2) {
    int keptFirst[kPaths];
    // The survivors are copied out first because the second pass reuses the ranking array.
    for (int m = 0; m < kPaths; ++m) keptFirst[m] = ranking[m].first;
    const int16_t* second = gainStageBook600(mode, 1);
    const int secondRows = 1 << gainStageBits600(mode, 1);
    int n = 0;
    for (int m = 0; m < kPaths; ++m)
      for (int v = 0; v < secondRows; ++v) {
        int32_t c[kGainValues600];
        for (int i = 0; i < kGainValues600; ++i)
          c[i] = int32_t{first[kGainValues600 * keptFirst[m] + i]} + second[kGainValues600 * v + i];
        ranking[n++] = {gainDistance(target, c), keptFirst[m], v};
      }
    sortDistances(ranking, n);
    indices.gainStageIndex[0] = static_cast<int16_t>(ranking[0].first);
    indices.gainStageIndex[1] = static_cast<int16_t>(ranking[0].second);
  }
  int16_t gains[kGainValues600];
  // Going through the decoder's function gives the frames exactly the gains the receiver will
  // rebuild.
  gainDecode600(mode, indices.gainStageIndex, gains);
  for (int f = 0; f < kFrames600; ++f) {
    frames[f].gain[0] = gains[2 * f];
    frames[f].gain[1] = gains[2 * f + 1];
  }
}

void melpeWriteFrame600(const Melpe600Indices& indices, uint8_t out[7]) {
  uint8_t logical[kBits600] = {};
  // A copy, because forEachField hands out references that the reader writes through.
  Melpe600Indices x = indices;
  int at = 0;
  putField(logical, at, x.voicingIndex, 5);
  forEachField(x, [&](int16_t& value, int width) { putField(logical, at, value, width); });
  std::memset(out, 0, kBytes600);
  const uint8_t* order = kOrder[x.mode >= 0 && x.mode <= 5 ? x.mode : 0];
  // The first transmitted bit is the top bit of byte 0, so bit 10 sets 0x20 in byte 1. The last
  // two bits of byte 6 stay 0.
  for (int i = 0; i < kBits600; ++i)
    if (logical[order[i]] != 0) out[i / 8] = static_cast<uint8_t>(out[i / 8] | (0x80 >> (i % 8)));
}

void melpeReadFrame600(const uint8_t in[7], Melpe600Indices& indices, int16_t codeVector[20],
                       MelpeFrameParameters frames[4]) {
  uint8_t received[kBits600];
  for (int i = 0; i < kBits600; ++i) received[i] = static_cast<uint8_t>((in[i / 8] >> (7 - i % 8)) & 1);
  int at = 0;
  indices = Melpe600Indices{};
  // Can be read straight from the received order, because each row of kOrder begins with 0 to 4. A
  // wrong bit here can change the mode and thus the meaning of everything after it.
  indices.voicingIndex = getField(received, at, 5);
  vecCopy(codeVector, voicingCode600(indices.voicingIndex), 20);
  for (int f = 0; f < kFrames600; ++f) {
    for (int b = 0; b < kBands; ++b) frames[f].bpvc[b] = codeVector[kBands * f + b] != 0 ? kBandOn : 0;
    frames[f].uvFlag = codeVector[kBands * f] != 0 ? 0 : 1;
  }
  selectMode600(codeVector, indices);
  uint8_t logical[kBits600];
  const uint8_t* order = kOrder[indices.mode];
  // Each kOrder row is a permutation, so every element is filled. The position still stands at 5,
  // just behind the voicing index, when the fields are read.
  for (int i = 0; i < kBits600; ++i) logical[order[i]] = received[i];
  forEachField(indices, [&](int16_t& value, int width) { value = getField(logical, at, width); });
}

// Needs the indices left in memory by melpeReadFrame600. Jitter and Fourier magnitudes have no
// bits at this rate and get fixed values.
void decodeSuperframe600(Melpe600DecoderMemory& memory, MelpeFrameParameters frames[4]) {
  const Melpe600Indices& x = memory.indices;
  for (int p = 0; p < 2; ++p) {
    int16_t lsf[kLsfPair];
    lsfDecode600(2 * x.pairClass[p] + x.pairReduced[p], x.lsfStageIndex[p], lsf);
    vecCopy(frames[2 * p].lsf, lsf, 10);
    vecCopy(frames[2 * p + 1].lsf, lsf + 10, 10);
  }
  int16_t gains[kGainValues600];
  gainDecode600(x.gainMode, x.gainStageIndex, gains);
  for (int f = 0; f < kFrames600; ++f) {
    frames[f].gain[0] = gains[2 * f];
    frames[f].gain[1] = gains[2 * f + 1];
    frames[f].jitter = 0;
    vecFill(frames[f].fsMag, 8192, 10);
  }
  if (x.mode == 1) {
    const int i = x.pitchIndex600 & 63;
    memory.previousPitch = Tables::pitchLevels600x64[i];
    memory.previousFrequency = Tables::frequencyLevels600x64[i];
  } else if (x.mode >= 2) {
    int32_t v[4];
    // The contour must be computed before the stored frequency is replaced below. Each point then
    // snaps to the nearest of the 32 levels, which also gives the pitch.
    contourFrequencies(memory.previousFrequency, Tables::frequencyLevels600x32[x.pitchIndex600 & 31],
                       x.pitchDelayFlag, x.pitchContour, v);
    int level = 0;
    for (int f = 0; f < kFrames600; ++f) {
      level = nearestLevel(Tables::frequencyLevels600x32, 32, saturate16(v[f]));
      frames[f].pitch = Tables::pitchLevels600x32[level];
    }
    // The level is now frame 3's, the end of the contour, which is the value the encoder stored
    // too. Returning here keeps the per-frame pitches from being overwritten by the loop below.
    memory.previousPitch = Tables::pitchLevels600x32[level];
    memory.previousFrequency = Tables::frequencyLevels600x32[level];
    return;
  }
  // In mode 1 all four frames get the pitch just received; in mode 0 they repeat the older one,
  // with the memory unchanged.
  for (int f = 0; f < kFrames600; ++f) frames[f].pitch = memory.previousPitch;
}

// The order matters: the mode needs the code vector, the three searches need the mode, and packing
// needs all the indices. The frames are changed on the way, so a caller that needs the unquantised
// values must copy them first.
void melpeEncodeSuperframe600(Melpe600EncoderMemory& memory, MelpeFrameParameters frames[4],
                              const int16_t lpc[4][10], uint8_t out[7]) {
  Melpe600Indices& indices = memory.indices;
  quantizeVoicing600(frames, indices.voicingIndex, memory.codeVector);
  selectMode600(memory.codeVector, indices);
  quantizeLsf600(frames, lpc, indices);
  quantizePitch600(frames, memory.previousFrequency, indices);
  quantizeGain600(frames, indices);
  for (int f = 0; f < kFrames600; ++f) frames[f].jitter = 0;
  melpeWriteFrame600(indices, out);
}

void melpeDecodeSuperframe600(Melpe600DecoderMemory& memory, const uint8_t in[7], MelpeFrameParameters frames[4]) {
  melpeReadFrame600(in, memory.indices, memory.codeVector, frames);
  decodeSuperframe600(memory, frames);
}

}  // namespace melpe
