// Arbitrary PCM through the frame analysis: the first byte picks the rate,
// the rest is 16-bit samples, analysed call by call from a fresh state.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "melpe/analysis_state.h"
#include "melpe/frame_analysis.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const int kRates[3] = {2400, 1200, 600};
  const int rate = kRates[data[0] % 3];
  const size_t perCall = 180 * static_cast<size_t>(melpe::framesPerCall(rate));
  const size_t samples = (size - 1) / 2;
  if (samples < perCall) return 0;
  static melpe::MelpeAnalysisState state;
  melpe::melpeAnalysisInit(state);
  std::unique_ptr<int16_t[]> pcm(new int16_t[samples]);
  std::memcpy(pcm.get(), data + 1, samples * 2);
  melpe::MelpeFrameParameters frames[4];
  int16_t lpc[4][10];
  for (size_t at = 0; at + perCall <= samples; at += perCall) {
    melpe::melpeAnalyzeCall(state, pcm.get() + at, rate, frames, lpc);
    for (int j = 0; j < melpe::framesPerCall(rate); ++j) {
      const melpe::MelpeFrameParameters& f = frames[j];
      if (f.pitch < 2560 || f.pitch > 20480 || f.gain[0] < 0 || f.gain[1] < 0) __builtin_trap();
      for (int k = 1; k < 10 && rate != 2400; ++k)
        if (f.lsf[k] - f.lsf[k - 1] < 409) __builtin_trap();
    }
  }
  return 0;
}
