// The fixed-point kernels over arbitrary arguments.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "melpe/fft.h"
#include "melpe/filters.h"
#include "melpe/fixed_point.h"
#include "melpe/lpc.h"
#include "melpe/tables.h"
#include "melpe/vector_ops.h"

namespace {

// Turns the fuzz input into 16-bit arguments and runs the fixed-point kernels on them in one pass.
// Reader consumes the bytes front to back and yields zeros once fewer than two remain, so short
// inputs still reach the last kernel. Results are not compared with expected values; a run fails
// only by crashing or by a sanitizer report.
struct Reader {
  const uint8_t* data;
  size_t size;
  int16_t word() {
    if (size < 2) return 0;
    int16_t v;
    std::memcpy(&v, data, 2);
    data += 2;
    size -= 2;
    return v;
  }
  int32_t longWord() { return static_cast<int32_t>((static_cast<uint32_t>(static_cast<uint16_t>(word())) << 16) | static_cast<uint16_t>(word())); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace melpe;
  Reader in{data, size};
  const int16_t a = in.word(), b = in.word(), c = in.word();
  const int32_t l = in.longWord(), m = in.longWord();
  const int16_t q = static_cast<int16_t>(in.word() & 31);
  // Volatile, so the compiler cannot drop calls whose results are otherwise unused.
  volatile int64_t sink = 0;
  auto use = [&](int64_t v) { sink = sink ^ v; };
  use(fractionDivide(a, b));
  use(normShift32(l));
  use(normShift16(a));
  use(longDivide(l, m, static_cast<int16_t>(c & 31)));
  const int16_t three[3] = {a, b, c};
  use(interpolateQ15(a, b, c));
  use(median3(three));
  use(relativeDifference(a, b));
  use(log10Short(a, q));
  use(log10Long(l, q));
  use(pow10Short(a, q));
  use(powLong(l, b, q, static_cast<int16_t>(c & 15)));
  use(sqrtLong(l, q));
  use(sqrtShort(a, q));
  use(sqrtSeries(a));
  use(sinQ15(a));
  use(cosQ15(b));

  int16_t v[512], w[512];
  for (int i = 0; i < 512; ++i) v[i] = in.word();
  std::memcpy(w, v, sizeof v);
  // 1 to 128, well inside the 512-element buffers: c = -1 gives 127 + 1 = 128.
  const int n = (c & 0x7F) + 1;
  vecAddSat(w, v, n);
  vecSubSat(w, v, w, n);
  vecMultiply(v, w, w, n);
  vecScale(w, a, n);
  vecScaleQ13(w, b, n);
  // The remainder keeps the sign of a, so this shift runs from -39 to 39.
  vecShiftCopy(w, v, a % 40, n);
  vecShiftLeftSat(w, v, b & 31, n);
  vecShiftRight(w, v, b & 31, n);
  int32_t sum;
  use(vecEnergy(v, n, c & 1));
  use(vecInner(v, w, n));
  use(vecInnerSat(v, w, n));
  use(vecMaxAbs(v, n));
  use(vecSumAbs(v, n));
  use(vecMaxSumAbs(v, &sum, n));
  use(vecEnergyLong(v, n));
  int16_t state[4] = {a, b, c, a};
  // Clearing the sign bit keeps the index in 0 to 4: a = -1 gives 32767 % 5 = 2.
  iirSection(w, Tables::bandPass[(a & 0x7FFF) % 5][0], state, n);
  HighPassSectionState hp{a, b, l, m};
  inputHighPassSection(w, Tables::inputHighPass[0], hp);
  melpeZeroFilter(w + 10, v, 160);

  int16_t lsf[10], lpc[10], r[17];
  std::memcpy(lsf, v, sizeof lsf);
  lsfOrderAndSpace(lsf, static_cast<int16_t>(c & 0x3FF));
  lsfToLpc(lsf, lpc);
  lpcToLsf(v + 20, lsf);
  std::memcpy(r, v + 40, sizeof r);
  // Folds a negative r[0] to a non-negative one: -32768 becomes 32767, where plain negation would
  // not fit 16 bits.
  r[0] = static_cast<int16_t>(r[0] < 0 ? -(r[0] + 1) : r[0]);
  levinsonDurbin(r, lpc);
  lpcBandwidthExpand(v, lpc, a);
  lpcAutocorrelation(v + 100, r, (c & 1) ? 16 : 10);

  std::memcpy(w, v, sizeof v);
  use(fftComplex(w, a));
  std::memcpy(w, v, sizeof v);
  fftReal512(w);
  (void)sink;
  return 0;
}
