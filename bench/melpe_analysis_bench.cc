// The speech coder's analysis (input high pass and frame analysis) per
// second of held-out speech at 2400, 1200 and 600 bit/s, next to codec2's
// whole 2400 bit/s encoder on the same speech in the same run.
//
// Target: the analysis takes at most 8 times codec2's encoder time (about
// 65 times real time or better) and allocates nothing inside the calls.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "melpe/analysis_state.h"
#include "melpe/frame_analysis.h"
#include "melpe_speech.h"

namespace {

using benchalloc::allocationCount;
using melpebench::codec2Pass;
using melpebench::seconds;
using melpebench::speech;

void BM_Codec2Encode2400(benchmark::State& state) {
  const std::vector<int16_t>& pcm = speech();
  CODEC2* codec = codec2_create(CODEC2_MODE_2400);
  std::vector<unsigned char> bits(static_cast<size_t>(codec2_bytes_per_frame(codec)));
  for (auto _ : state) {
    codec2Pass(codec, pcm, bits);
    benchmark::DoNotOptimize(bits.data());
  }
  codec2_destroy(codec);
  state.counters["speech_s/iter"] = seconds(pcm);
  state.counters["x_real_time"] =
      benchmark::Counter(seconds(pcm), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Codec2Encode2400)->Unit(benchmark::kMillisecond);

void BM_MelpeAnalysis(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const std::vector<int16_t>& pcm = speech();
  auto analysis = std::make_unique<melpe::MelpeAnalysisState>();
  melpe::MelpeFrameParameters frames[4];
  int16_t lpc[4][10];
  const size_t perCall = 180 * static_cast<size_t>(melpe::framesPerCall(rate));

  // The baseline in the same run: the best of three codec2 passes.
  CODEC2* codec = codec2_create(CODEC2_MODE_2400);
  std::vector<unsigned char> bits(static_cast<size_t>(codec2_bytes_per_frame(codec)));
  double codec2Seconds = 1e9;
  for (int i = 0; i < 3; ++i) codec2Seconds = std::min(codec2Seconds, codec2Pass(codec, pcm, bits));
  codec2_destroy(codec);

  uint64_t allocations = 0;
  double best = 1e9;
  for (auto _ : state) {
    melpe::melpeAnalysisInit(*analysis);
    const uint64_t before = allocationCount.load();
    const auto start = std::chrono::steady_clock::now();
    for (size_t at = 0; at + perCall <= pcm.size(); at += perCall)
      melpe::melpeAnalyzeCall(*analysis, pcm.data() + at, rate, frames, lpc);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    allocations += allocationCount.load() - before;
    benchmark::DoNotOptimize(frames);
  }
  state.counters["allocs/iter"] = benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
  state.counters["x_real_time"] = benchmark::Counter(seconds(pcm), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["vs_codec2"] = best / codec2Seconds;
  if (allocations != 0) state.SkipWithError("the analysis allocated");
}
BENCHMARK(BM_MelpeAnalysis)->Arg(2400)->Arg(1200)->Arg(600)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
