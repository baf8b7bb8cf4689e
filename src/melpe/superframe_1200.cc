// The 1200 bit/s superframe's bit layout, its protection and the superframe
// decoder with its error recovery.

#include "melpe/superframe_1200.h"

#include "melpe/channel_frame.h"
#include "melpe/decoder_state.h"
#include "melpe/filters.h"
#include "melpe/fixed_point.h"
#include "melpe/quantise.h"
#include "melpe/quantise_1200.h"
#include "melpe/tables.h"
#include "melpe/vector_ops.h"

namespace melpe {

namespace {

constexpr int16_t kUnvoicedPitch = 6400;  // 50.0, Q7
constexpr int16_t kFlat = 8192;           // 1.0, Q13
constexpr int16_t kJitterHigh = 8192;     // 0.25, Q15
constexpr int kPitchLevels = 99;

// The bit positions the decoder looks at before it knows the pattern.
constexpr int kFillerBit = 53;
// Bits 66 to 71 are shared: with one voiced frame or none, c and d take bits 68 and 70; with two,
// d stays at 70; with three, band voicing fills all six.
constexpr int kPositionC = 68;
constexpr int kPositionD = 70;
constexpr int kLsfSection = 14;
constexpr int kGainBits = 10;

constexpr int bitCount(int v) {
  int n = 0;
  for (; v != 0; v >>= 1) n += v & 1;
  return n;
}

// The single-voiced-frame pitch codes: frame 0 by the smallest 9-bit values
// with five bits set, frame 1 with four, frame 2 the values with six bits
// set and then the smallest with seven; the decoder's map of every value.
struct JointPitchCodes {
  int16_t code[3][kPitchLevels];
  int16_t decode[512];
};

// The number of set bits tells the decoder which frame is voiced. The smallest value with five
// bits is 31, so code[0][0] = 31 and decode[31] = 2, the index plus 2. Decoded 0 means at most one
// bit set, and 1 means a value that is no code.
constexpr JointPitchCodes makeJointPitchCodes() {
  JointPitchCodes t{};
  int filled[3] = {0, 0, 0};
  for (int v = 0; v < 512; ++v) {
    const int bits = bitCount(v);
    t.decode[v] = bits <= 1 ? 0 : 1;
    const int frame = bits == 5 ? 0 : bits == 4 ? 1 : bits == 6 ? 2 : -1;
    if (frame >= 0 && filled[frame] < kPitchLevels) {
      t.code[frame][filled[frame]] = static_cast<int16_t>(v);
      t.decode[v] = static_cast<int16_t>(filled[frame] + 2);
      ++filled[frame];
    }
  }
  // Only 84 nine-bit values have six bits set, so indices 84 to 98 of frame 2 come from here; 127
  // becomes index 84. This pass must follow the first, which fills the lower indices.
  for (int v = 0; v < 512 && filled[2] < kPitchLevels; ++v) {
    if (bitCount(v) != 7) continue;
    t.code[2][filled[2]] = static_cast<int16_t>(v);
    t.decode[v] = static_cast<int16_t>(filled[2] + 2);
    ++filled[2];
  }
  return t;
}

constexpr JointPitchCodes kJointPitch = makeJointPitchCodes();

// The LSF section (42 bits) by pattern 4 uv0 + 2 uv1 + uv2: lsfIndex entry
// and width in transmission order; entry -1 stands for three 0 bits, -2 for
// three 1 bits; a width of 0 ends the list.
struct LsfField {
  int8_t index;
  int8_t width;
};

// The widths of each row add up to 42, which puts the gain index at bit 56 whatever the pattern.
// Rows with seven entries have no terminator and end with the array. In the last row entries 1, 5
// and 9 are the checks that melpeFecEncode1200 writes.
constexpr LsfField kLsfLayout[8][7] = {
    {{0, 8}, {1, 6}, {2, 5}, {3, 5}, {4, 4}, {8, 8}, {9, 6}},
    {{0, 9}, {4, 4}, {8, 8}, {9, 6}, {10, 6}, {11, 6}, {-2, 3}},
    {{0, 8}, {1, 6}, {2, 5}, {3, 5}, {4, 4}, {8, 8}, {9, 6}},
    {{0, 8}, {1, 6}, {2, 5}, {3, 5}, {4, 9}, {8, 9}, {0, 0}},
    {{0, 8}, {1, 6}, {2, 5}, {3, 5}, {4, 4}, {8, 8}, {9, 6}},
    {{0, 9}, {4, 8}, {5, 6}, {6, 5}, {7, 5}, {8, 9}, {0, 0}},
    {{0, 9}, {4, 9}, {8, 8}, {9, 6}, {10, 5}, {11, 5}, {0, 0}},
    {{0, 9}, {4, 9}, {8, 9}, {1, 4}, {5, 4}, {9, 4}, {-1, 3}},
};

// The 4-bit band pattern of a 2-bit voicing index.
constexpr int16_t kBandPattern[4] = {0, 8, 12, 15};

// Appends the low n bits of a value, lowest first, one bit per byte: put(6, 3) stores 0, 1, 1. The
// buffer must have room for all bits put.
class BitWriter {
 public:
  explicit BitWriter(uint8_t* bits) : bits_(bits) {}
  void put(int value, int n) {
    for (int i = 0; i < n; ++i) bits_[at_++] = static_cast<uint8_t>((value >> i) & 1);
  }

 private:
  uint8_t* bits_;
  int at_ = 0;
};

// Reads in the writer's order. peek leaves the position alone, so the redundant fields can be
// examined before the pattern, and with it the layout, is known.
class BitReader {
 public:
  explicit BitReader(const uint8_t* bits) : bits_(bits) {}
  int16_t take(int n) {
    int v = 0;
    for (int i = 0; i < n; ++i) v |= bits_[at_++] << i;
    return static_cast<int16_t>(v);
  }
  int16_t peek(int at, int n) const {
    int v = 0;
    for (int i = 0; i < n; ++i) v |= bits_[at + i] << i;
    return static_cast<int16_t>(v);
  }
  void seek(int at) { at_ = at; }

 private:
  const uint8_t* bits_;
  int at_ = 0;
};

int pattern(const MelpeQuantIndices& q) { return 4 * (q.uvFlag[0] != 0) + 2 * (q.uvFlag[1] != 0) + (q.uvFlag[2] != 0); }

// Loads `count` bits of value, given from code word position 0.
void load(int* word, int value, const int* bits, int count) {
  for (int i = 0; i < count; ++i) word[i] = (value >> bits[i]) & 1;
}

// The reverse of load: replaces the listed bits and leaves the others. Storing 1, 0, 1, 0 at
// positions 7 to 4 of the value 15 gives 175.
int16_t store(int value, const int* word, const int* bits, int count) {
  for (int i = 0; i < count; ++i) value = (value & ~(1 << bits[i])) | (word[i] << bits[i]);
  return static_cast<int16_t>(value);
}

// Bit positions for the all-unvoiced superframe. The ten gain bits split into two words of four
// and one of two; their parity travels in the Fourier, band voicing and jitter fields, which carry
// no speech parameters there.
constexpr int kGainHigh[4] = {9, 8, 7, 6};
constexpr int kGainMid[4] = {5, 4, 3, 2};
constexpr int kGainLow[2] = {1, 0};
constexpr int kFsHigh[4] = {7, 6, 5, 4};
constexpr int kFsLow[4] = {3, 2, 1, 0};
constexpr int kBpvcParity[2] = {1, 0};

// ---- Decoder steps ----

enum class PitchMode { kNone, kNormal, kTwoVoiced };

// What the first pass over the bits concludes. kNormal lets the pitch and LSF fields be decoded;
// the other modes repeat the previous LSFs. pitchOffset restores the two high bits of a
// three-voiced pitch index, which the mode code carries.
struct VoicingDecision {
  bool uv[3] = {true, true, true};
  PitchMode mode = PitchMode::kNormal;
  bool forcedUnvoiced = false;
  bool voicingUncertain = false;
  int pitchOffset = 0;
};

void setPattern(VoicingDecision& v, int a) {
  v.uv[0] = (a & 4) != 0;
  v.uv[1] = (a & 2) != 0;
  v.uv[2] = (a & 1) != 0;
}

// Pattern 0 makes the rest of the superframe read as three voiced frames; melpeReadFrame1200 then
// removes the upper bands' voicing and flattens the magnitudes.
void setUncertain(VoicingDecision& v, int offset, PitchMode mode = PitchMode::kNormal) {
  setPattern(v, 0);
  v.voicingUncertain = true;
  v.pitchOffset = offset;
  v.mode = mode;
}

// Used when the redundant fields contradict each other: the frames become unvoiced, and neither
// pitch nor LSFs are taken from the bits.
void setForced(VoicingDecision& v) {
  setPattern(v, 7);
  v.forcedUnvoiced = true;
  v.mode = PitchMode::kNone;
}

// The voicing pattern from the mode code, its parity and the redundant
// fields (filler f, positions c and d, the joint pitch code).
VoicingDecision decideVoicing(int m, bool parityError, int field, int f, int c, int d, int16_t& pitchIndex) {
  VoicingDecision v;
  const bool twoVoicedMode = m == 1 || m == 2 || m == 4;
  const bool fullPattern = d == 1 && f == 7;  // (0,0,1) repeated by filler and d
  // For two voiced frames the mode code is the pattern itself.
  if (!parityError && twoVoicedMode) {
    setPattern(v, m);
  } else if (!parityError && m != 0) {
    setPattern(v, 0);
    // Undoes the writer's kModes: pitch index 1100 was sent as mode 6 with field 76, and 76 + 1024
    // restores it.
    v.pitchOffset = m == 3 ? 0 : m == 5 ? 512 : m == 6 ? 1024 : 1536;
  } else if ((m == 0 && (!parityError || d == 0)) || (twoVoicedMode && d == 0)) {
    // The writer sends d = 0 with at most one voiced frame and a nonzero d with two. A mode of 1,
    // 2 or 4 with bad parity and d = 0 is therefore read as a damaged 0.
    const int t = kJointPitch.decode[field & 511];
    if (t == 0) {
      // All-unvoiced needs a second witness: the three zero filler bits if the mode was damaged,
      // otherwise c = 0.
      if (twoVoicedMode ? f == 0 : c == 0)
        setPattern(v, 7);
      else
        setForced(v);
    } else if (t == 1) {
      setForced(v);
    } else {
      // The bit count names the voiced frame and c, sent as 3 minus the frame number, must agree.
      // Field 31 has five bits, so frame 0 is voiced, the pattern is 3 and c must be 3.
      pitchIndex = static_cast<int16_t>(t - 2);
      const int bits = bitCount(field & 511);
      const int a = bits >= 6 ? 6 : bits == 4 ? 5 : 3;
      const int expectedC = bits >= 6 ? 1 : bits == 4 ? 2 : 3;
      if (c == expectedC)
        setPattern(v, a);
      else
        setForced(v);
    }
  } else if (m == 0) {
    // Mode 0 with bad parity and a nonzero d points to a two-voiced mode that lost its one bit, so
    // d names the pattern. A d of 1 also needs the filler; failing that, the two-voiced pitch book
    // is still used.
    if (fullPattern)
      setPattern(v, 1);
    else if (d == 2)
      setPattern(v, 2);
    else if (d == 3)
      setPattern(v, 4);
    else
      setUncertain(v, 0, PitchMode::kTwoVoiced);
  } else if (twoVoicedMode) {
    // One flipped bit could have turned a three-voiced mode into this one, so d alone proves
    // nothing: in that case bits 70 and 71 are band voicing. Only d and the filler together settle
    // on pattern 1.
    if (fullPattern)
      setPattern(v, 1);
    else
      setUncertain(v, 0);
  } else if (m == 3 || m == 5) {
    // Modes 3 and 5 are each one bit away from mode 1, hence the test for its pattern.
    if (fullPattern)
      setPattern(v, 1);
    else
      setUncertain(v, m == 5 ? 512 : 0);
  } else if (m == 6) {
    // Mode 6 is one bit away from 4 and 2, which the writer marks with d = 3 and d = 2.
    if (d == 3)
      setPattern(v, 4);
    else if (d == 2)
      setPattern(v, 2);
    else
      setUncertain(v, 1024);
  } else {
    // One flipped bit leads from 7 to 3, 5 or 6, which also mean three voiced frames, so just the
    // high pitch bits and the voicing detail are in doubt.
    setUncertain(v, 1536);
  }
  return v;
}

void decodePitch(const VoicingDecision& v, const MelpeQuantIndices& q, MelpeFrameParameters f[3]) {
  const int voiced = !v.uv[0] + !v.uv[1] + !v.uv[2];
  if (v.mode == PitchMode::kTwoVoiced) {
    // It is not known which frame is unvoiced, so all three entries of the codevector are used.
    for (int k = 0; k < 3; ++k) f[k].pitch = pow10Short(Tables::pitchBook2Voiced[3 * (q.pitchIndex & 511) + k], 7);
    return;
  }
  const int16_t unvoiced50 = pow10Short(kLogPitch50, 7);
  for (int k = 0; k < 3; ++k) {
    if (voiced <= 1) {
      f[k].pitch = unvoiced50;
      if (!v.uv[k]) {
        int16_t logPitch = 0;
        dequantizeUniform(static_cast<int16_t>(q.pitchIndex < kPitchLevels ? q.pitchIndex : kPitchLevels - 1),
                          logPitch, 5329, 9028, 98 * 256, 7);
        f[k].pitch = pow10Short(logPitch, 7);
      }
    } else if (v.uv[k]) {
      f[k].pitch = kUnvoicedPitch;
    } else {
      // The masks match the codebook sizes of pitchQuantize1200, 2048 and 512 vectors, and keep
      // the lookup inside them.
      const int16_t* book = voiced == 3 ? Tables::pitchBook3Voiced + 3 * (q.pitchIndex & 2047)
                                        : Tables::pitchBook2Voiced + 3 * (q.pitchIndex & 511);
      f[k].pitch = pow10Short(book[k], 7);
    }
  }
}

// Weighted average of two LSF vectors (Q15 weights, each product truncated).
void blend(const int16_t* a, int16_t wa, const int16_t* b, int16_t wb, int16_t* out) {
  // Truncating each product can lose a unit: 8192 blended with 8192 by 21845 and 10923 gives 5461
  // + 2730 = 8191.
  for (int i = 0; i < 10; ++i)
    out[i] = saturate16(((int32_t{a[i]} * wa) >> 15) + ((int32_t{b[i]} * wb) >> 15));
}

void decodeLsfs(Melpe1200DecoderMemory& memory, const MelpeQuantIndices& q, const bool uv[3], const bool bad[3],
                const int16_t previous[10], MelpeFrameParameters f[3]) {
  const int a = 4 * uv[0] + 2 * uv[1] + uv[2];
  // With at most one voiced frame each frame has its own indices, starting at entry 4 * k.
  // Otherwise frame 2 is coded directly, and frames 0 and 1 are interpolated between it and the
  // preceding superframe, then corrected by a residual.
  if (a == 3 || a >= 5) {
    for (int k = 0; k < 3; ++k) {
      if (uv[k])
        lsfUnvoicedDecode(q.lsfIndex[4 * k], f[k].lsf);
      else
        lsfStagesDecode(q.lsfIndex + 4 * k, f[k].lsf);
    }
  } else {
    if (a == 1)
      lsfUnvoicedDecode(q.lsfIndex[0], f[2].lsf);
    else
      lsfStagesDecode(q.lsfIndex, f[2].lsf);
    lsfInterpolate1200(q.lsfIndex[4], memory.previousLsf, f[2].lsf, f[0].lsf, f[1].lsf);
    // The first ten residuals belong to frame 0 and the next ten to frame 1. Pattern 1 sends four
    // residual indices and the other interpolated patterns two, as in kLsfLayout.
    int32_t residual[20];
    lsfResidualDecode(q.lsfIndex + 8, a == 1 ? 4 : 2, residual);
    for (int i = 0; i < 10; ++i) {
      f[0].lsf[i] = saturate16(int32_t{f[0].lsf[i]} + (residual[i] >> 2));
      f[1].lsf[i] = saturate16(int32_t{f[1].lsf[i]} + (residual[10 + i] >> 2));
    }
  }
  if (a == 7) {
    // A frame whose index failed its check is rebuilt from its neighbours.
    int16_t* f0 = f[0].lsf;
    int16_t* f1 = f[1].lsf;
    int16_t* f2 = f[2].lsf;
    if (bad[0] && bad[1] && bad[2]) {
      for (int k = 0; k < 3; ++k) vecCopy(f[k].lsf, previous, 10);
    } else if (bad[0] && bad[1]) {
      // With only frame 2 intact the gap is bridged in thirds: frame 0 leans on the previous LSFs
      // and frame 1 on frame 2.
      blend(previous, 21845, f2, 10923, f0);
      blend(f2, 21845, previous, 10923, f1);
    } else if (bad[0] && bad[2]) {
      vecCopy(f2, f1, 10);
      blend(previous, 16384, f1, 16384, f0);
    } else if (bad[0]) {
      blend(f1, 16384, previous, 16384, f0);
    } else if (bad[1] && bad[2]) {
      vecCopy(f1, f0, 10);
      vecCopy(f2, f0, 10);
    } else if (bad[1]) {
      blend(f0, 16384, f2, 16384, f1);
    } else if (bad[2]) {
      vecCopy(f2, f1, 10);
    }
  }
  // Spacing comes last because residuals and blends alter the LSFs after they are looked up.
  for (int k = 0; k < 3; ++k) lsfSpacing1200(f[k].lsf);
}

void decodeFourier(Melpe1200DecoderMemory& memory, const MelpeQuantIndices& q, const bool uv[3],
                   MelpeFrameParameters f[3]) {
  for (int k = 0; k < 3; ++k) vecFill(f[k].fsMag, kFlat, 10);
  int last = -1;
  int voiced = 0;
  for (int k = 0; k < 3; ++k)
    if (!uv[k]) {
      last = k;
      ++voiced;
    }
  if (last >= 0) {
    const int16_t* row = Tables::fourierBook + 10 * (q.fsIndex1200 & 255);
    vecCopy(f[last].fsMag, row, 10);
    // Repeats the choices of fourierQuantize1200 so that both ends interpolate alike; a change to
    // one must be made in the other. The memory still describes the preceding superframe here and
    // is updated below.
    if (voiced >= 2) {
      const int16_t* kept = memory.previousFsMag;
      if (memory.previousUvFlag != 0) {
        for (int k = 0; k < last; ++k)
          if (!uv[k]) vecCopy(f[k].fsMag, row, 10);
      } else if (uv[0]) {
        vecCopy(f[1].fsMag, row, 10);
      } else if (uv[1]) {
        vecCopy(f[0].fsMag, kept, 10);
      } else if (uv[2]) {
        blend(row, 16384, kept, 16384, f[0].fsMag);
      } else {
        blend(kept, 21845, row, 10923, f[0].fsMag);
        blend(row, 21845, kept, 10923, f[1].fsMag);
      }
    }
  }
  memory.previousUvFlag = uv[2] ? 1 : 0;
  if (uv[2]) {
    int16_t flat[10];
    vecFill(flat, kFlat, 10);
    melpeWeightFourier(flat, Tables::fourierWeights, memory.previousFsMag);
  } else {
    vecCopy(memory.previousFsMag, f[2].fsMag, 10);
  }
}

void decodeJitter(const bool uv[3], int16_t aperiodic, MelpeFrameParameters f[3]) {
  for (int k = 0; k < 3; ++k) f[k].jitter = uv[k] ? kJitterHigh : 0;
  if (aperiodic != 1) return;
  const int a = 4 * uv[0] + 2 * uv[1] + uv[2];
  // Matches the frame that jitterDecide1200 consulted: pattern 5 has only frame 1 voiced, so the
  // flag goes there. Pattern 7 has to ignore the bit, which carries Hamming parity in that case.
  static constexpr int8_t kJitteredFrame[8] = {-1, 1, -2, 0, 1, 1, 2, -2};  // -1 all, -2 none
  const int which = kJitteredFrame[a];
  if (which == -1) {
    for (int k = 0; k < 3; ++k) f[k].jitter = kJitterHigh;
  } else if (which >= 0) {
    f[which].jitter = kJitterHigh;
  }
}

// One step of the decoder's running smoother: about the mean of the
// running value and the new one.
int16_t smoothStep(int16_t& running, int16_t value) {
  // The halves are truncated separately: running 6400 and value 8000 give 3199 + 4000 = 7199,
  // which is also the start of the next step.
  running = saturate16(((int32_t{running} * 16383) >> 15) + (shiftLeft(value, 14) >> 15));
  return running;
}

void smoothGains(int16_t start, MelpeFrameParameters f[3]) {
  int16_t running = start;
  for (int k = 0; k < 3; ++k)
    for (int g = 0; g < 2; ++g) f[k].gain[g] = smoothStep(running, f[k].gain[g]);
}

void smoothAfterParityError(const MelpeFrameParameters& previous, MelpeFrameParameters f[3]) {
  int16_t running = previous.pitch;
  for (int k = 0; k < 3; ++k) {
    // An unvoiced frame restarts the smoother at 50, so a later voiced pitch is eased from there
    // rather than from an older pitch.
    if (f[k].uvFlag != 0) {
      f[k].pitch = kUnvoicedPitch;
      running = kUnvoicedPitch;
    } else {
      f[k].pitch = smoothStep(running, f[k].pitch);
    }
  }
  smoothGains(previous.gain[1], f);
  for (int i = 0; i < 10; ++i) {
    int16_t r = previous.lsf[i];
    for (int k = 0; k < 3; ++k) f[k].lsf[i] = smoothStep(r, f[k].lsf[i]);
  }
  // Smoothing changed the LSFs after decodeLsfs had spaced them, so they are spaced again.
  for (int k = 0; k < 3; ++k) lsfSpacing1200(f[k].lsf);
}

void checkGains(Melpe1200DecoderMemory& memory, MelpeFrameParameters f[3]) {
  int32_t sum = 0;
  int32_t kept = 0;
  for (int k = 0; k < 3; ++k) sum += f[k].gain[0] + f[k].gain[1];
  for (int16_t g : memory.keptGains) kept += g;
  // keptGains holds two superframes, so half its sum is what six gains usually add up to. A
  // departure above 92160, or 15360 per gain, starts the smoother from the mean kept gain: twelve
  // gains of 2560 give 15360, 3840 after the shift, and 2560 again.
  const int32_t halfKept = kept >> 1;
  const int32_t jump = sum - halfKept;
  if (jump > 92160 || jump < -92160) smoothGains(saturate16(((halfKept >> 2) * 10923) >> 14), f);
}

}  // namespace

void melpe1200EncoderMemoryInit(Melpe1200EncoderMemory& memory) {
  memory.voicedRun = 0;
  memory.previousPitch = kUnvoicedPitch;
  memory.previousUvFlag = 1;
  memory.previousPattern = 0;
  // The same evenly spaced LSFs as in the decoder's memory, from 2621 to 26210.
  for (int k = 0; k < 10; ++k) memory.previousLsf[k] = static_cast<int16_t>(2621 * (k + 1));
}

// The unvoiced flag keeps the first superframe from interpolating magnitudes, and the gains of
// 2560 give checkGains a sum of 15360 to compare it with.
void melpe1200DecoderMemoryInit(Melpe1200DecoderMemory& memory) {
  memory.previousUvFlag = 1;
  vecFill(memory.previousFsMag, kFlat, 10);
  for (int k = 0; k < 10; ++k) memory.previousLsf[k] = static_cast<int16_t>(2621 * (k + 1));
  vecFill(memory.keptGains, 2560, 12);
}

// Frame and index are clamped to 0..2 and 0..98, so the table is not read outside its bounds.
int16_t jointPitchCode(int frame, int pitchIndex) {
  const int i = pitchIndex < 0 ? 0 : pitchIndex >= kPitchLevels ? kPitchLevels - 1 : pitchIndex;
  return kJointPitch.code[frame < 0 ? 0 : frame > 2 ? 2 : frame][i];
}

// Returns 0 for at most one bit set, 1 for a value that is no code, and otherwise the pitch index
// plus 2. Bits above the ninth are ignored.
int16_t jointPitchDecode(int field) { return kJointPitch.decode[field & 511]; }

// A shift register for the polynomial x^4 + x + 1, fed with the low nine bits, lowest first. It
// starts at zero, so data 0 gives 0; data 256 sets only the last bit fed and gives 8 + 4 = 12.
int16_t melpeCrc4(int16_t data) {
  int r0 = 0, r1 = 0, r2 = 0, r3 = 0;
  for (int i = 0; i < 9; ++i) {
    const int f = ((data >> i) & 1) ^ r3;
    r3 = r2;
    r2 = r1;
    r1 = r0 ^ f;
    r0 = f;
  }
  return static_cast<int16_t>((r0 << 3) | (r1 << 2) | (r2 << 1) | r3);
}

// For all-unvoiced superframes only, since it overwrites the Fourier index, the first band voicing
// index and the jitter flag with parity.
void melpeFecEncode1200(MelpeQuantIndices& q) {
  int word[8];
  load(word, q.gainIndex[0], kGainHigh, 4);
  hammingParity(word, true);
  int fs = store(q.fsIndex1200, word + 4, kFsHigh, 4);
  load(word, q.gainIndex[0], kGainMid, 4);
  hammingParity(word, true);
  fs = store(fs, word + 4, kFsLow, 4);
  q.fsIndex1200 = static_cast<int16_t>(fs);
  // Just two gain bits remain, so the word is filled up with zeros that are not sent; the decoder
  // sets the same two zeros.
  load(word, q.gainIndex[0], kGainLow, 2);
  word[2] = word[3] = 0;
  hammingParity(word, false);
  q.bpvcIndex[0] = store(q.bpvcIndex[0], word + 4, kBpvcParity, 2);
  q.jitterIndex[0] = static_cast<int16_t>(word[6]);
  for (int f = 0; f < 3; ++f) q.lsfIndex[4 * f + 1] = melpeCrc4(q.lsfIndex[4 * f]);
}

// Returns true if either word over the upper eight gain bits cannot be corrected. q and lsfBad are
// then left as they were, and the caller conceals the superframe.
bool melpeFecDecode1200(MelpeQuantIndices& q, bool lsfBad[3]) {
  int word[8];
  int gain = q.gainIndex[0];
  load(word, gain, kGainHigh, 4);
  load(word + 4, q.fsIndex1200, kFsHigh, 4);
  if (!hammingCorrect(word, true)) return true;
  gain = store(gain, word, kGainHigh, 4);
  load(word, gain, kGainMid, 4);
  load(word + 4, q.fsIndex1200, kFsLow, 4);
  if (!hammingCorrect(word, true)) return true;
  gain = store(gain, word, kGainMid, 4);
  load(word, gain, kGainLow, 2);
  word[2] = word[3] = 0;
  load(word + 4, q.bpvcIndex[0], kBpvcParity, 2);
  word[6] = q.jitterIndex[0] & 1;
  // The result is not consulted, so this word corrects gain bits but does not declare an erasure.
  hammingCorrect(word, false);
  q.gainIndex[0] = store(gain, word, kGainLow, 2);
  for (int f = 0; f < 3; ++f) lsfBad[f] = melpeCrc4(q.lsfIndex[4 * f]) != (q.lsfIndex[4 * f + 1] & 15);
  return false;
}

// Changes q as well as writing the bits: parity may replace some indices, and pitchIndex becomes
// the 9-bit field sent. syncBit must be 0 or 1 and flips with each call.
void melpeWriteFrame1200(MelpeQuantIndices& q, int16_t& syncBit, uint8_t out[kFrameBytes1200]) {
  const int a = pattern(q);
  const int voiced = !(a & 4) + !(a & 2) + !(a & 1);
  if (voiced == 0) melpeFecEncode1200(q);
  syncBit = static_cast<int16_t>(1 - syncBit);

  // These zeros are what an all-unvoiced superframe sends, and decideVoicing tests for them.
  int m = 0, c = 0, d = 0, field = 0;
  if (voiced == 1) {
    const int k = (a & 4) == 0 ? 0 : (a & 2) == 0 ? 1 : 2;
    field = jointPitchCode(k, q.pitchIndex);
    c = 3 - k;
  } else if (voiced == 2) {
    m = a;  // (1,0,0) 4, (0,1,0) 2, (0,0,1) 1
    d = a == 4 ? 3 : a;
    field = q.pitchIndex & 511;
  } else if (voiced == 3) {
    // The two high bits of the 11-bit pitch index choose among the modes with at least two bits
    // set, which keeps them distinct from 0 and from the one-bit modes of two voiced frames.
    static constexpr int kModes[4] = {3, 5, 6, 7};
    m = kModes[(q.pitchIndex >> 9) & 3];
    field = q.pitchIndex & 511;
  }
  q.pitchIndex = static_cast<int16_t>(field);

  uint8_t bits[kSuperframeBits1200];
  BitWriter w(bits);
  w.put(syncBit, 1);
  w.put(m, 3);
  w.put((m ^ (m >> 1) ^ (m >> 2)) & 1, 1);
  w.put(field, 9);
  for (const LsfField& f : kLsfLayout[a]) {
    if (f.width == 0) break;
    w.put(f.index == -1 ? 0 : f.index == -2 ? 7 : q.lsfIndex[f.index], f.width);
  }
  w.put(q.gainIndex[0], kGainBits);
  // Band voicing, c and d together take six bits in each case, for example 2 + 2 + 2 with one
  // voiced frame and 4 + 2 with two, so the Fourier index starts at bit 72.
  for (int k = 0; k < 3; ++k)
    if (q.uvFlag[k] == 0) w.put(q.bpvcIndex[k], 2);
  if (voiced == 0) w.put(q.bpvcIndex[0], 2);
  if (voiced <= 1) w.put(c, 2);
  if (voiced <= 2) w.put(d, 2);
  w.put(q.fsIndex1200, 8);
  w.put(q.jitterIndex[0], 1);

  // The bits are ORed in, so the bytes must start at zero, which also clears the unused bits at
  // the end. Bit 10 lands in byte 1 as bit 2.
  for (int i = 0; i < kFrameBytes1200; ++i) out[i] = 0;
  for (int i = 0; i < kSuperframeBits1200; ++i) out[i / 8] = static_cast<uint8_t>(out[i / 8] | (bits[i] << (i % 8)));
}

bool melpeReadFrame1200(Melpe1200DecoderMemory& memory, MelpeQuantIndices& q, MelpeFrameParameters f[3],
                        const MelpeFrameParameters& previous, const uint8_t in[kFrameBytes1200]) {
  uint8_t bits[kSuperframeBits1200];
  for (int i = 0; i < kSuperframeBits1200; ++i) bits[i] = static_cast<uint8_t>((in[i / 8] >> (i % 8)) & 1);
  BitReader r(bits);
  r.take(1);  // sync
  const int m = r.take(3);
  const bool parityError = ((m ^ (m >> 1) ^ (m >> 2)) & 1) != r.take(1);
  const int field = r.take(9);
  q.pitchIndex = static_cast<int16_t>(field);
  // The pattern must be settled first, because it determines how the LSF and band voicing bits
  // divide. For a joint pitch code the call replaces pitchIndex, and the offset is added
  // afterwards.
  VoicingDecision v = decideVoicing(m, parityError, field, r.peek(kFillerBit, 3), r.peek(kPositionC, 2),
                                    r.peek(kPositionD, 2), q.pitchIndex);
  q.pitchIndex = static_cast<int16_t>(q.pitchIndex + v.pitchOffset);
  const int a = 4 * v.uv[0] + 2 * v.uv[1] + v.uv[2];
  for (int k = 0; k < 3; ++k) {
    q.uvFlag[k] = v.uv[k] ? 1 : 0;
    f[k].uvFlag = q.uvFlag[k];
  }

  // The fields as the decided pattern lays them out.
  r.seek(kLsfSection);
  // The layouts leave some entries out, so old values are cleared first.
  for (int16_t& index : q.lsfIndex) index = 0;
  for (const LsfField& lsfField : kLsfLayout[a]) {
    if (lsfField.width == 0) break;
    const int16_t value = r.take(lsfField.width);
    if (lsfField.index >= 0) q.lsfIndex[lsfField.index] = value;
  }
  q.gainIndex[0] = r.take(kGainBits);
  const int voiced = !v.uv[0] + !v.uv[1] + !v.uv[2];
  for (int k = 0; k < 3; ++k) q.bpvcIndex[k] = 0;
  if (voiced == 0) {
    for (int k = 0; k < 3; ++k) q.bpvcIndex[k] = r.take(2);
  } else {
    for (int k = 0; k < 3; ++k)
      if (!v.uv[k]) q.bpvcIndex[k] = r.take(2);
  }
  // c and d were peeked at, not taken, so the reader may stand short of the Fourier index.
  r.seek(72);
  q.fsIndex1200 = r.take(8);
  q.jitterIndex[0] = r.take(1);

  bool lsfBad[3] = {false, false, false};
  // Run only without a voiced frame; otherwise these fields hold real parameters that the
  // correction would damage.
  const bool erased = voiced == 0 && melpeFecDecode1200(q, lsfBad);

  if (v.mode == PitchMode::kNone) {
    for (int k = 0; k < 3; ++k) f[k].pitch = kUnvoicedPitch;
  } else {
    decodePitch(v, q, f);
  }
  if (v.mode == PitchMode::kNormal) {
    decodeLsfs(memory, q, v.uv, lsfBad, previous.lsf, f);
  } else {
    for (int k = 0; k < 3; ++k) vecCopy(f[k].lsf, previous.lsf, 10);
  }
  // decodeLsfs interpolates from the old value, so the update follows it. It precedes the
  // smoothing below, so the next superframe starts from the unsmoothed LSFs.
  vecCopy(memory.previousLsf, f[2].lsf, 10);

  const int16_t* gains = Tables::gainBook1200 + 6 * (q.gainIndex[0] & 1023);
  for (int k = 0; k < 3; ++k) {
    f[k].gain[0] = gains[2 * k];
    f[k].gain[1] = gains[2 * k + 1];
    melpeDecodeVoicing(f[k].uvFlag, kBandPattern[q.bpvcIndex[k] & 3], f[k].bpvc);
  }
  decodeFourier(memory, q, v.uv, f);
  decodeJitter(v.uv, q.jitterIndex[0], f);

  if (parityError)
    smoothAfterParityError(previous, f);
  else
    checkGains(memory, f);
  // The older six gains drop out and the new ones enter, after checkGains has compared them with
  // the previous twelve.
  for (int i = 0; i < 6; ++i) memory.keptGains[i] = memory.keptGains[i + 6];
  for (int k = 0; k < 3; ++k) {
    memory.keptGains[6 + 2 * k] = f[k].gain[0];
    memory.keptGains[7 + 2 * k] = f[k].gain[1];
  }

  // Both cases make the frames fully unvoiced with flat magnitudes. An erasure also repeats the
  // last LSFs and gain, whereas forced unvoicing keeps the gains decoded above.
  if (erased || v.forcedUnvoiced) {
    for (int k = 0; k < 3; ++k) {
      f[k].pitch = kUnvoicedPitch;
      f[k].uvFlag = 1;
      q.uvFlag[k] = 1;
      for (int16_t& b : f[k].bpvc) b = 0;
      vecFill(f[k].fsMag, kFlat, 10);
      f[k].jitter = kJitterHigh;
      if (erased) {
        vecCopy(f[k].lsf, previous.lsf, 10);
        f[k].gain[0] = f[k].gain[1] = previous.gain[1];
      }
    }
    // Undoes the update made above from LSFs that have now been discarded.
    if (erased) vecCopy(memory.previousLsf, previous.lsf, 10);
    memory.previousUvFlag = 1;
    vecFill(memory.previousFsMag, kFlat, 10);
  } else if (v.voicingUncertain) {
    // The upper bands are set unvoiced while the lowest keeps its decoded voicing. The memory is
    // marked voiced but flat, so the next superframe may interpolate from neutral magnitudes.
    for (int k = 0; k < 3; ++k) {
      for (int band = 1; band < 5; ++band) f[k].bpvc[band] = 0;
      vecFill(f[k].fsMag, kFlat, 10);
    }
    memory.previousUvFlag = 0;
    vecFill(memory.previousFsMag, kFlat, 10);
  }
  return erased;
}

}  // namespace melpe
