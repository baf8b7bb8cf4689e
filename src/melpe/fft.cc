/*
 * Computes a radix-2 transform: bit-reversed reordering, then eight butterfly stages, with the
 * data scaled down as a block whenever the next stage could overflow 16 bits. The inverse and the
 * real transform both reuse fftComplex256, the first by reversing its output, the second by
 * treating 512 real samples as 256 complex ones and separating the bins afterwards.
 */
#include "melpe/fft.h"

#include "melpe/fixed_point.h"
#include "melpe/tables.h"
#include "melpe/vector_ops.h"

namespace melpe {

namespace {

void swapComplex(int16_t* data, int i, int j) {
  for (int part = 0; part < 2; ++part) {
    const int16_t t = data[2 * i + part];
    data[2 * i + part] = data[2 * j + part];
    data[2 * j + part] = t;
  }
}

void shiftAll(int16_t data[512], int s) {
  for (int i = 0; i < 512; ++i) data[i] = static_cast<int16_t>(data[i] >> s);
}

}  // namespace

int16_t fftComplex256(int16_t data[512]) {
  // Of the 256 indices, 16 read the same with their eight bits reversed and stay put; the other
  // 240 form these 120 pairs, each swapped once.
  for (int p = 0; p < 120; ++p) {
    swapComplex(data, Tables::fftBitReversal[2 * p], Tables::fftBitReversal[2 * p + 1]);
  }
  int16_t s = 0;
  // Two values below 16384 sum to at most 32766, so one halving from this peak on is enough for
  // the stage.
  if (vecMaxAbs(data, 512) >= 16384) {
    shiftAll(data, 1);
    s = 1;
  }
  for (int k = 0; k < 512; k += 4) {
    const int16_t ur = data[k], ui = data[k + 1], wr = data[k + 2], wi = data[k + 3];
    data[k] = static_cast<int16_t>(ur + wr);
    data[k + 1] = static_cast<int16_t>(ui + wi);
    data[k + 2] = static_cast<int16_t>(ur - wr);
    data[k + 3] = static_cast<int16_t>(ui - wi);
  }
  if (vecMaxAbs(data, 512) >= 16384) {
    shiftAll(data, 1);
    s += 1;
  }
  // Distance 2: twiddles 1 and -j.
  for (int g = 0; g < 256; g += 4) {
    int16_t* x = data + 2 * g;
    const int32_t r0 = x[0], i0 = x[1], r1 = x[2], i1 = x[3], r2 = x[4], i2 = x[5], r3 = x[6], i3 = x[7];
    x[0] = static_cast<int16_t>(r0 + r2);
    x[1] = static_cast<int16_t>(i0 + i2);
    x[4] = static_cast<int16_t>(r0 - r2);
    x[5] = static_cast<int16_t>(i0 - i2);
    x[2] = static_cast<int16_t>(r1 + i3);
    x[3] = static_cast<int16_t>(i1 - r3);
    x[6] = static_cast<int16_t>(r1 - i3);
    x[7] = static_cast<int16_t>(i1 + r3);
  }
  for (int m = 4; m <= 128; m *= 2) {
    // A rotated product mixes both parts, so a value can grow by up to 1 + sqrt 2, about 2.41. A
    // peak of 8191 then stays under 19800, while a peak of 13000 is halved to 6500 first.
    const int32_t peak = vecMaxAbs(data, 512);
    if (peak > 16383) {
      shiftAll(data, 2);
      s += 2;
    } else if (peak > 8191) {
      shiftAll(data, 1);
      s += 1;
    }
    // Twiddle entries are 1/512 of a turn apart: at m = 4 the step is 64, so k = 1 takes entry 64,
    // which is 45 degrees.
    const int step = 256 / m;
    for (int g = 0; g < 256; g += 2 * m) {
      for (int k = 0; k < m; ++k) {
        const int32_t c = Tables::fftTwiddle[2 * k * step];
        const int32_t sn = Tables::fftTwiddle[2 * k * step + 1];
        int16_t* a = data + 2 * (g + k);
        int16_t* b = data + 2 * (g + k + m);
        const int32_t tr = (c * b[0] + sn * b[1] + 16384) >> 15;
        // ti is the negated imaginary part of the product, hence the subtraction for a and the
        // addition for b.
        const int32_t ti = (sn * b[0] - c * b[1] + 16384) >> 15;
        const int32_t ar = a[0], ai = a[1];
        a[0] = static_cast<int16_t>(ar + tr);
        a[1] = static_cast<int16_t>(ai - ti);
        b[0] = static_cast<int16_t>(ar - tr);
        b[1] = static_cast<int16_t>(ai + ti);
      }
    }
  }
  return s;
}

int16_t fftComplex(int16_t data[512], int direction) {
  const int16_t s = fftComplex256(data);
  if (direction < 0) {
    for (int k = 1; k < 128; ++k) swapComplex(data, k, 256 - k);
  }
  return s;
}

namespace {

// One bin of the real-transform split from A = Z[k], B = Z[256 - k] and
// twiddle entry e = k: X = E - j W^e O with E, O halves of A +- conj(B).
void splitBin(int32_t ar, int32_t ai, int32_t br, int32_t bi, int e, int16_t* out) {
  const int32_t er = (ar + br) >> 1;
  const int32_t ei = (ai - bi) >> 1;
  const int32_t orr = (ar - br) >> 1;
  const int32_t oi = (ai + bi) >> 1;
  const int32_t c = Tables::fftTwiddle[2 * e];
  const int32_t sn = Tables::fftTwiddle[2 * e + 1];
  out[0] = saturate16(er + ((c * oi + 16384) >> 15) - ((sn * orr + 16384) >> 15));
  out[1] = saturate16(ei - ((c * orr + 16384) >> 15) - ((sn * oi + 16384) >> 15));
}

}  // namespace

void fftReal512(int16_t data[512]) {
  fftComplex256(data);
  if (vecMaxAbs(data, 512) > 16383) shiftAll(data, 1);
  for (int k = 1; k < 128; ++k) {
    const int j = 256 - k;
    // Both bins are read before either is written, since each result needs the old values of both.
    const int32_t ar = data[2 * k], ai = data[2 * k + 1], br = data[2 * j], bi = data[2 * j + 1];
    splitBin(ar, ai, br, bi, k, data + 2 * k);
    splitBin(br, bi, ar, ai, j, data + 2 * j);
  }
  // The two parts of bin 0 are the sums of the even and the odd samples, so adding them gives bin
  // 0 of the 512-point transform.
  data[0] = saturate16(int32_t{data[0]} + data[1]);
  data[1] = 0;
}

}  // namespace melpe
