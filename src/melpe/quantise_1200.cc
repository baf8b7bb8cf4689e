/*
 * Reduces three consecutive frames to joint indices and writes the quantised values back over the
 * frames. The voicing flags steer the pitch, jitter and Fourier branches, while the gain search
 * ignores them. The pitch and Fourier quantisers look back at the last frame of the preceding
 * superframe through Melpe1200QuantState and store the new last frame before they return, so the
 * state is initialised once and superframes must then pass in order. Gains and jitter depend on
 * the current superframe alone.
 */
#include "melpe/quantise_1200.h"

#include "melpe/filters.h"
#include "melpe/fixed_point.h"
#include "melpe/quantise.h"
#include "melpe/tables.h"

namespace melpe {

namespace {

constexpr int kPitchKept = 16;
constexpr int16_t kUnvoicedPitch = 6400;  // 50.0, Q7
constexpr int16_t kFlat = 8192;           // 1.0, Q13
constexpr int16_t kJitterHigh = 8192;

// Half the square, formed in 64 bits. Two 16-bit logs differ by at most 65535, whose half square,
// 2147418112, still fits the 32-bit result.
int32_t halfSquare(int32_t d) { return static_cast<int32_t>((int64_t{d} * d) >> 1); }

}  // namespace

// Starting as if the last frame were unvoiced keeps the first superframe from measuring a pitch
// change against, or interpolating magnitudes from, a frame that never existed.
void melpeQuant1200Init(Melpe1200QuantState& state) {
  state.previousUvFlag = 1;
  state.previousLogPitch = kLogPitch50;
  state.previousQuantisedLogPitch = kLogPitch50;
  state.keptUvFlag = 1;
  for (int16_t& m : state.keptFsMag) m = kFlat;
}

void pitchQuantize1200(Melpe1200QuantState& state, MelpeFrameParameters frames[3], MelpeQuantIndices& indices) {
  int16_t logPitch[3];
  int16_t delta[3];
  bool counts[3];
  bool voiced[3];
  int n = 0;
  // Each change is measured from the frame before, which for frame 0 is the last one of the
  // preceding superframe, and counts where both frames are voiced. The memories advance within the
  // loop, so each is read before it is overwritten.
  for (int j = 0; j < 3; ++j) {
    logPitch[j] = log10Short(frames[j].pitch, 7);
    voiced[j] = frames[j].uvFlag == 0;
    n += voiced[j] ? 1 : 0;
    counts[j] = voiced[j] && state.previousUvFlag == 0;
    delta[j] = counts[j] ? saturate16(int32_t{logPitch[j]} - state.previousLogPitch) : 0;
    state.previousLogPitch = logPitch[j];
    state.previousUvFlag = frames[j].uvFlag;
  }
  if (n == 0) {
    for (int j = 0; j < 3; ++j) frames[j].pitch = kUnvoicedPitch;
    state.previousQuantisedLogPitch = kLogPitch50;
    return;
  }
  if (n == 1) {
    // Unvoiced frames beside a single voiced one keep log 50 and pass through pow10Short, the same
    // route decodePitch takes, so both ends hold the same number.
    int16_t value[3] = {kLogPitch50, kLogPitch50, kLogPitch50};
    for (int j = 0; j < 3; ++j) {
      if (!voiced[j]) continue;
      int16_t q = logPitch[j];
      quantizeUniform(q, indices.pitchIndex, 5329, 9028, 98, 98 * 256, true, 7);
      dequantizeUniform(indices.pitchIndex, value[j], 5329, 9028, 98 * 256, 7);
    }
    state.previousQuantisedLogPitch = value[2];
    for (int j = 0; j < 3; ++j) frames[j].pitch = pow10Short(value[j], 7);
    return;
  }
  const int16_t* book = n == 3 ? Tables::pitchBook3Voiced : Tables::pitchBook2Voiced;
  const int size = n == 3 ? 2048 : 512;
  int32_t keptDistance[kPitchKept];
  int keptIndex[kPitchKept];
  // Empty slots hold the largest distance, so they are taken before a real candidate is displaced.
  for (int s = 0; s < kPitchKept; ++s) {
    keptDistance[s] = INT32_MAX;
    keptIndex[s] = 0;
  }
  int largest = 0;
  for (int k = 0; k < size; ++k) {
    const int16_t* c = book + 3 * k;
    int64_t d = 0;
    // The sum stops once it reaches the worst kept distance. Unvoiced frames add nothing, so their
    // codebook entries have no say.
    for (int j = 0; j < 3 && d < keptDistance[largest]; ++j)
      if (voiced[j]) d += halfSquare(int32_t{logPitch[j]} - c[j]);
    if (d >= keptDistance[largest]) continue;
    keptDistance[largest] = static_cast<int32_t>(d);
    keptIndex[largest] = k;
    for (int s = 0; s < kPitchKept; ++s)
      if (keptDistance[s] > keptDistance[largest]) largest = s;
  }
  // The survivors are judged again with the error in pitch movement added. A measured change of
  // 100 against a codevector change of 80 adds 20 * 20 / 2 = 200 to the first distance.
  int64_t bestTotal = INT64_MAX;
  int best = keptIndex[0];
  for (int s = 0; s < kPitchKept; ++s) {
    const int16_t* c = book + 3 * keptIndex[s];
    const int32_t change[3] = {int32_t{c[0]} - state.previousQuantisedLogPitch, int32_t{c[1]} - c[0],
                               int32_t{c[2]} - c[1]};
    int64_t total = keptDistance[s];
    for (int j = 0; j < 3 && total < bestTotal; ++j)
      if (counts[j]) total += halfSquare(delta[j] - change[j]);
    if (total < bestTotal) {
      bestTotal = total;
      best = keptIndex[s];
    }
  }
  indices.pitchIndex = static_cast<int16_t>(best);
  const int16_t* c = book + 3 * best;
  for (int j = 0; j < 3; ++j) frames[j].pitch = voiced[j] ? pow10Short(c[j], 7) : kUnvoicedPitch;
  state.previousQuantisedLogPitch = voiced[2] ? c[2] : kLogPitch50;
}

void gainVq1200(MelpeFrameParameters frames[3], MelpeQuantIndices& indices) {
  int16_t target[6];
  for (int j = 0; j < 3; ++j) {
    target[2 * j] = frames[j].gain[0];
    target[2 * j + 1] = frames[j].gain[1];
  }
  int64_t best = INT64_MAX;
  int bestIndex = 0;
  for (int k = 0; k < 1024; ++k) {
    const int16_t* c = Tables::gainBook1200 + 6 * k;
    const int32_t first = saturate16(int32_t{target[0]} - c[0]);
    int64_t d = (int64_t{first} * first) >> 2;
    // The first gain's error alone can rule a codevector out and spare the other five.
    if (d >= best) continue;
    for (int i = 1; i < 6; ++i) {
      const int32_t e = saturate16(int32_t{target[i]} - c[i]);
      d += (int64_t{e} * e) >> 2;
    }
    if (d < best) {
      best = d;
      bestIndex = k;
    }
  }
  indices.gainIndex[0] = static_cast<int16_t>(bestIndex);
  const int16_t* c = Tables::gainBook1200 + 6 * bestIndex;
  for (int j = 0; j < 3; ++j) {
    frames[j].gain[0] = c[2 * j];
    frames[j].gain[1] = c[2 * j + 1];
  }
}

void jitterDecide1200(MelpeFrameParameters frames[3], MelpeQuantIndices& indices) {
  const int pattern = 4 * frames[0].uvFlag + 2 * frames[1].uvFlag + frames[2].uvFlag;
  // The measured jitter is read here because the loop below overwrites it.
  const bool high[3] = {frames[0].jitter == kJitterHigh, frames[1].jitter == kJitterHigh,
                        frames[2].jitter == kJitterHigh};
  int16_t aperiodic = 0;
  // One flag serves the superframe. With all frames voiced two high jitters are needed; a lone
  // voiced frame decides for itself; of two adjacent voiced frames (patterns 1 and 4) the middle
  // one decides.
  switch (pattern) {
    case 0: aperiodic = (high[0] + high[1] + high[2]) >= 2 ? 1 : 0; break;
    case 3: aperiodic = high[0] ? 1 : 0; break;
    case 6: aperiodic = high[2] ? 1 : 0; break;
    case 1:
    case 4:
    case 5: aperiodic = high[1] ? 1 : 0; break;
    default: aperiodic = 0; break;  // 2 and 7
  }
  for (int j = 0; j < 3; ++j) frames[j].jitter = frames[j].uvFlag ? kJitterHigh : 0;
  if (aperiodic && pattern == 0)
    for (int j = 0; j < 3; ++j) frames[j].jitter = kJitterHigh;
  indices.jitterIndex[0] = aperiodic;
}

void fourierQuantize1200(Melpe1200QuantState& state, MelpeFrameParameters frames[3], MelpeQuantIndices& indices) {
  int last = -1;
  int voicedCount = 0;
  for (int j = 0; j < 3; ++j) {
    if (frames[j].uvFlag) {
      for (int16_t& m : frames[j].fsMag) m = kFlat;
    } else {
      melpeWeightFourier(frames[j].fsMag, Tables::fourierWeights, frames[j].fsMag);
      last = j;
      ++voicedCount;
    }
  }
  if (last >= 0) {
    int16_t v[10];
    fourierVq(frames[last].fsMag, v, indices.fsIndex1200);
    const int16_t* s = state.keptFsMag;
    auto take = [](int16_t* dst, const int16_t* src) {
      for (int i = 0; i < 10; ++i) dst[i] = src[i];
    };
    // With one voiced frame, no voiced frame kept, or an unvoiced frame 0, nothing is interpolated
    // and the voiced frames share v, the codevector of the last voiced frame.
    if (voicedCount == 1 || state.keptUvFlag || frames[0].uvFlag) {
      for (int j = 0; j <= last; ++j)
        if (!frames[j].uvFlag) take(frames[j].fsMag, v);
    } else if (frames[1].uvFlag) {
      take(frames[0].fsMag, s);
      take(frames[2].fsMag, v);
    } else if (frames[2].uvFlag) {
      take(frames[1].fsMag, v);
      for (int i = 0; i < 10; ++i) frames[0].fsMag[i] = static_cast<int16_t>((v[i] >> 1) + (s[i] >> 1));
    } else {
      for (int i = 0; i < 10; ++i) {
        // Weights of about 2/3 and 1/3 move from the kept magnitudes towards v. With s = 9000 and
        // v = 6000 the truncated products give 5999 + 2000 = 7999 for frame 0 and 3999 + 3000 =
        // 6999 for frame 1.
        const int16_t f0 = static_cast<int16_t>(((int32_t{21845} * s[i]) >> 15) + ((int32_t{10923} * v[i]) >> 15));
        const int16_t f1 = static_cast<int16_t>(((int32_t{21845} * v[i]) >> 15) + ((int32_t{10923} * s[i]) >> 15));
        frames[0].fsMag[i] = f0;
        frames[1].fsMag[i] = f1;
      }
      take(frames[2].fsMag, v);
    }
  }
  // s points into this memory, so it may change only after the interpolation. An unvoiced last
  // frame leaves flat magnitudes, and its flag stops the next superframe from interpolating from
  // them.
  for (int i = 0; i < 10; ++i) state.keptFsMag[i] = frames[2].fsMag[i];
  state.keptUvFlag = frames[2].uvFlag;
}

}  // namespace melpe
