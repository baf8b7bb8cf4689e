#include "melpe/lpc.h"

#include "melpe/fixed_point.h"
#include "melpe/tables.h"
#include "melpe/vector_ops.h"

namespace melpe {

void lpcAutocorrelation(const int16_t* signal, int16_t* r, int order) {
  int16_t w[200];
  for (int t = 0; t < 200; ++t) w[t] = static_cast<int16_t>((int32_t{signal[t] >> 4} * Tables::hamming200[t]) >> 15);
  const int half = normShift32(vecEnergy(w, 200, 1)) / 2;
  const int s = half < 5 ? 4 - half : 0;
  for (int t = 0; t < 200; ++t)
    w[t] = static_cast<int16_t>((int32_t{signal[t]} * Tables::hamming200[t]) >> (15 + s));
  const int64_t r0 = vecEnergyLong(w, 200);
  if (r0 <= 0) {
    r[0] = 32767;
    for (int k = 1; k <= order; ++k) r[k] = 0;
    return;
  }
  // White-noise correction of 2^-13 on the zero lag.
  const int64_t corrected = r0 + (r0 >> 13);
  r[0] = static_cast<int16_t>(r0 * 32767 / corrected);
  for (int k = 1; k <= order; ++k) {
    int64_t acc = 0;
    for (int t = k; t < 200; ++t) acc += int32_t{w[t]} * w[t - k];
    const int64_t q15 = (acc * 32768 * 2 / corrected + 1) >> 1;
    r[k] = saturate16((q15 * Tables::lpcLagWindow[k - 1] + 16384) >> 15);
  }
}

int16_t levinsonDurbin(const int16_t r[11], int16_t a[10]) {
  // Reflection coefficients from a high-precision recursion; the predictor
  // follows by the Q12 step-up below.
  int16_t k[10] = {};
  int64_t poly[11] = {int64_t{1} << 24};  // Q24
  int64_t error = int64_t{r[0]} << 15;    // Q30
  for (int i = 1; i <= 10; ++i) {
    int64_t acc = 0;
    for (int j = 0; j < i; ++j) acc += poly[j] * r[i - j];  // Q39
    const int64_t numerator = acc >> 9;                       // Q30
    const int64_t magnitude = numerator < 0 ? -numerator : numerator;
    if (error <= 0 || error < magnitude) break;
    int64_t ki = -numerator * 32768 / error;
    if (ki > 32767) ki = 32767;
    if (ki < -32767) ki = -32767;
    k[i - 1] = static_cast<int16_t>(ki);
    int64_t next[11];
    for (int j = 0; j <= 10; ++j) next[j] = poly[j];
    for (int j = 1; j < i; ++j) next[j] = poly[j] + ((ki * poly[i - j]) >> 15);
    next[i] = ki * 512;
    for (int j = 0; j <= 10; ++j) poly[j] = next[j];
    error -= (ki * ki * error) >> 30;
  }
  int32_t q12[11] = {};
  for (int i = 1; i <= 10; ++i) {
    int32_t previous[11];
    for (int j = 0; j <= 10; ++j) previous[j] = q12[j];
    q12[i] = (k[i - 1] + 4) >> 3;
    for (int j = 1; j < i; ++j) q12[j] = previous[j] + ((int32_t{k[i - 1]} * previous[i - j]) >> 15);
  }
  int32_t e = r[0];
  for (int i = 0; i < 10; ++i) e = (e * ((32767 - ((int32_t{k[i]} * k[i]) >> 15)))) >> 15;
  for (int i = 0; i < 10; ++i) a[i] = saturate16(q12[i + 1]);
  return static_cast<int16_t>(e);
}

void lpcBandwidthExpand(const int16_t a[10], int16_t out[10], int16_t gamma) {
  int32_t g = gamma;
  for (int i = 0; i < 10; ++i) {
    out[i] = static_cast<int16_t>((int32_t{a[i]} * g) >> 15);
    g = (int32_t{gamma} * g) >> 15;
  }
}

namespace {

// c0 cos 5w + c1 cos 4w + c2 cos 3w + c3 cos 2w + c4 cos w + c5 / 2 at grid
// point k (w = k pi / 256), Q25 for Q10 coefficients.
int64_t evaluate(const int32_t c[6], int k) {
  if (k == 0) return (int64_t{c[0]} + c[1] + c[2] + c[3] + c[4]) * 32768 + int64_t{c[5]} * 16384;
  const int16_t* g = Tables::lsfGrid + (k - 1) * 5;  // cos(m w), m = 1..5
  return int64_t{c[0]} * g[4] + int64_t{c[1]} * g[3] + int64_t{c[2]} * g[2] + int64_t{c[3]} * g[1] +
         int64_t{c[4]} * g[0] + int64_t{c[5]} * 16384;
}

// Roots are the sign changes between neighbouring grid points, placed by
// linear interpolation. (Looking for minima of |C| instead misses a root
// in the first grid step and roots closer than two steps.)
int findRoots(const int32_t c[6], int16_t roots[5]) {
  int found = 0;
  int64_t previous = evaluate(c, 0);
  for (int k = 1; k <= 256 && found <= 5; ++k) {
    const int64_t current = evaluate(c, k);
    if ((previous >= 0) != (current >= 0)) {
      const int64_t a = previous < 0 ? -previous : previous;
      const int64_t b = current < 0 ? -current : current;
      const int64_t offset = a + b > 0 ? 64 * a / (a + b) : 0;  // 1/64 of a grid step
      if (found < 5) roots[found] = saturate16(2 * (64 * (k - 1) + offset));
      ++found;
    }
    previous = current;
  }
  return found;
}

}  // namespace

void lpcToLsf(const int16_t a[10], int16_t lsf[10]) {
  int64_t p[6], q[6];
  p[0] = q[0] = int64_t{1} << 26;
  for (int j = 1; j <= 5; ++j) {
    p[j] = (int64_t{a[j - 1]} + a[10 - j]) * 16384 - p[j - 1];
    q[j] = q[j - 1] + (int64_t{a[j - 1]} - a[10 - j]) * 16384;
  }
  int32_t pc[6], qc[6];
  for (int j = 0; j < 6; ++j) {
    pc[j] = saturate32((p[j] + 32768) >> 16);
    qc[j] = saturate32((q[j] + 32768) >> 16);
  }
  static const int16_t kFallback[5] = {999, 2998, 4997, 6996, 8995};
  int16_t pr[5], qr[5];
  if (findRoots(pc, pr) != 5) vecCopy(pr, kFallback, 5);
  if (findRoots(qc, qr) != 5) vecCopy(qr, kFallback, 5);
  for (int i = 0; i < 5; ++i) {
    lsf[2 * i] = pr[i];
    lsf[2 * i + 1] = qr[i];
  }
}

void lsfToLpc(int16_t lsf[10], int16_t a[10]) {
  lsfOrderAndSpace(lsf, 0);
  int64_t p[12] = {}, q[12] = {};
  p[0] = q[0] = (int64_t{1} << 25) - 1;
  for (int i = 0; i < 5; ++i) {
    const int64_t cp = cosQ15(lsf[2 * i]);
    const int64_t cq = cosQ15(lsf[2 * i + 1]);
    const int n = 2 * i;  // current degree
    for (int j = n + 2; j >= 2; --j) {
      p[j] += -((2 * cp * p[j - 1]) >> 15) + p[j - 2];
      q[j] += -((2 * cq * q[j - 1]) >> 15) + q[j - 2];
    }
    p[1] += -((2 * cp * p[0]) >> 15);
    q[1] += -((2 * cq * q[0]) >> 15);
  }
  for (int j = 11; j >= 1; --j) {
    p[j] += p[j - 1];
    q[j] -= q[j - 1];
  }
  for (int i = 1; i <= 5; ++i) {
    a[i - 1] = saturate16((p[i] + q[i]) >> 14);
    a[10 - i] = saturate16((p[i] - q[i]) >> 14);
  }
}

void lsfOrderAndSpace(int16_t lsf[10], int16_t delta) {
  for (int pass = 0; pass < 10; ++pass) {
    bool exchanged = false;
    for (int j = 0; j < 9; ++j) {
      if (lsf[j] > lsf[j + 1]) {
        const int16_t t = lsf[j];
        lsf[j] = lsf[j + 1];
        lsf[j + 1] = t;
        exchanged = true;
      }
    }
    if (!exchanged) break;
  }
  if (delta <= 0) return;
  for (int sweep = 0; sweep < 10; ++sweep) {
    for (int j = 0; j < 9; ++j) {
      const int32_t gap = int32_t{lsf[j + 1]} - lsf[j];
      if (gap >= delta) continue;
      const int32_t e = (delta - gap) >> 1;
      int32_t down;
      if (j == 0) {
        down = lsf[0] < delta ? lsf[0] >> 1 : e;
      } else {
        const int32_t d = int32_t{lsf[j]} - lsf[j - 1];
        down = d < delta ? 0 : (d < 2 * delta ? (d - delta) >> 1 : e);
      }
      int32_t up;
      if (j == 8) {
        up = lsf[9] > 32767 - delta ? (32767 - int32_t{lsf[9]}) >> 1 : e;
      } else {
        const int32_t d = int32_t{lsf[j + 2]} - lsf[j + 1];
        up = d < delta ? 0 : (d < 2 * delta ? (d - delta) >> 1 : e);
      }
      lsf[j] = saturate16(int32_t{lsf[j]} - down);
      lsf[j + 1] = saturate16(int32_t{lsf[j + 1]} + up);
    }
  }
  // The sweeps cannot separate a run of values that are closer than the
  // spacing on both sides (equal values stay equal); push such runs apart,
  // up from the bottom and then down from the top, so that the spacing
  // always holds inside 0..32767.
  int32_t spaced[10];
  for (int j = 0; j < 10; ++j) spaced[j] = lsf[j];
  bool tight = false;
  for (int j = 1; j < 10; ++j) tight = tight || spaced[j] - spaced[j - 1] < delta;
  if (!tight) return;
  if (spaced[0] < 0) spaced[0] = 0;
  for (int j = 1; j < 10; ++j)
    if (spaced[j] < spaced[j - 1] + delta) spaced[j] = spaced[j - 1] + delta;
  if (spaced[9] > 32767) spaced[9] = 32767;
  for (int j = 8; j >= 0; --j)
    if (spaced[j] > spaced[j + 1] - delta) spaced[j] = spaced[j + 1] - delta;
  for (int j = 0; j < 10; ++j) lsf[j] = saturate16(spaced[j]);
}

}  // namespace melpe
