// The speech coder at 2400, 1200 and 600 bit/s next to codec2 2400, 1200
// and 700C on the same held-out speech in the same run: encode + decode time as a
// real-time factor, and the log-spectral distance of each decoded output to
// the input.
//
// Targets: MELPe encode + decode takes at most 16 times its codec2
// partner's encode + decode time, at 2400 bit/s its distance is at most
// codec2's + 1.0 dB, and melpeEncode / melpeDecode allocate nothing.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "allocation_counter.h"
#include "melpe/coder.h"
#include "melpe/decoder_state.h"
#include "melpe/encoder_state.h"
#include "melpe_speech.h"
#include "support/speech_quality.h"

namespace {

using benchalloc::allocationCount;
using melpebench::seconds;
using melpebench::speech;

// What one run over the speech yields. The codec2 round trip leaves allocations at 0 because it
// does not read the counter, so that zero is no measurement.
struct Pass {
  double seconds = 0;
  uint64_t allocations = 0;
  std::vector<int16_t> output;
};

Pass codec2RoundTrip(const std::vector<int16_t>& pcm, int mode) {
  CODEC2* codec = codec2_create(mode);
  const int samples = codec2_samples_per_frame(codec);
  std::vector<unsigned char> bits(static_cast<size_t>(codec2_bytes_per_frame(codec)));
  Pass pass;
  // Integer division rounds down to whole frames, and the loop below stops at the same bound, so
  // each decode writes inside the output. The tail that fills no frame is dropped: with 540-sample
  // frames, 400,000 samples would give 740 frames, or 399,600 samples.
  pass.output.resize(pcm.size() / samples * samples);
  std::vector<short> in(static_cast<size_t>(samples));
  // The clock starts once the codec and the buffers exist, so pass.seconds holds only the
  // per-frame copy, encode and decode.
  const auto start = std::chrono::steady_clock::now();
  for (size_t at = 0; at + samples <= pcm.size(); at += samples) {
    std::copy(pcm.begin() + at, pcm.begin() + at + samples, in.begin());
    codec2_encode(codec, bits.data(), in.data());
    codec2_decode(codec, pass.output.data() + at, bits.data());
  }
  pass.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  codec2_destroy(codec);
  return pass;
}

Pass melpeRoundTrip(const std::vector<int16_t>& pcm, int16_t rate) {
  // Both states are made and initialised anew for each pass, so no pass inherits filter or
  // predictor history from the one before.
  auto encoder = std::make_unique<melpe::MelpeEncoderState>();
  auto decoder = std::make_unique<melpe::MelpeDecoderState>();
  melpe::melpeEncoderInit(encoder.get());
  melpe::melpeDecoderInit(decoder.get());
  const size_t samples = static_cast<size_t>(melpe::melpeFrameSamples(rate));
  Pass pass;
  pass.output.resize(pcm.size() / samples * samples);
  // Both arrays must hold the largest frame of the three rates, as the copy below checks no
  // bounds. The byte count is set by 1200 bit/s: 540 samples last 67.5 ms at 8000 Hz and carry 81
  // bits, which need 11 bytes.
  int16_t frame[720];
  uint8_t bytes[11];
  // Read after the states and the output have been allocated, so that only allocations made inside
  // the loop are counted.
  const uint64_t before = allocationCount.load();
  const auto start = std::chrono::steady_clock::now();
  for (size_t at = 0; at + samples <= pcm.size(); at += samples) {
    std::copy(pcm.begin() + at, pcm.begin() + at + samples, frame);
    melpe::melpeEncode(encoder.get(), frame, 0, rate, bytes);
    melpe::melpeDecode(decoder.get(), pass.output.data() + at, 0, static_cast<int16_t>(samples), rate, bytes);
  }
  pass.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  pass.allocations = allocationCount.load() - before;
  return pass;
}

double distance(const std::vector<int16_t>& pcm, const std::vector<int16_t>& output) {
  // The output can be shorter than the speech by less than one frame, so the speech is cut to the
  // same length. The output must never be the longer one, or the range would run past the end of
  // pcm.
  return speech_quality::logSpectralDistance(std::vector<int16_t>(pcm.begin(), pcm.begin() + output.size()), output);
}

void codec2Rows(benchmark::State& state, int mode) {
  const std::vector<int16_t>& pcm = speech();
  Pass pass;
  for (auto _ : state) {
    pass = codec2RoundTrip(pcm, mode);
    benchmark::DoNotOptimize(pass.output.data());
  }
  // The rate comes from the library's own timing of the whole loop body, codec creation included,
  // not from pass.seconds. If 50 s of speech takes 0.25 s per iteration, it shows 200.
  state.counters["x_real_time"] = benchmark::Counter(seconds(pcm), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["lsd_db"] = distance(pcm, pass.output);
}

void BM_Codec2RoundTrip2400(benchmark::State& state) { codec2Rows(state, CODEC2_MODE_2400); }
BENCHMARK(BM_Codec2RoundTrip2400)->Unit(benchmark::kMillisecond);
void BM_Codec2RoundTrip1200(benchmark::State& state) { codec2Rows(state, CODEC2_MODE_1200); }
BENCHMARK(BM_Codec2RoundTrip1200)->Unit(benchmark::kMillisecond);
void BM_Codec2RoundTrip700C(benchmark::State& state) { codec2Rows(state, CODEC2_MODE_700C); }
BENCHMARK(BM_Codec2RoundTrip700C)->Unit(benchmark::kMillisecond);

// MELPe at a rate next to its codec2 partner mode.
void melpeRows(benchmark::State& state, int16_t rate, int codec2Mode) {
  const std::vector<int16_t>& pcm = speech();
  // The baselines in the same run: codec2's best of three passes.
  double codec2Seconds = 1e9;
  Pass codec2;
  // These passes run before the measured loop and so stay out of x_real_time. The fastest counts,
  // since interference from other work can only lengthen a pass.
  for (int i = 0; i < 3; ++i) {
    codec2 = codec2RoundTrip(pcm, codec2Mode);
    codec2Seconds = std::min(codec2Seconds, codec2.seconds);
  }
  Pass pass;
  double best = 1e9;
  uint64_t allocations = 0;
  for (auto _ : state) {
    pass = melpeRoundTrip(pcm, rate);
    best = std::min(best, pass.seconds);
    allocations += pass.allocations;
  }
  const double melpeLsd = distance(pcm, pass.output);
  const double codec2Lsd = distance(pcm, codec2.output);
  state.counters["x_real_time"] = benchmark::Counter(seconds(pcm), benchmark::Counter::kIsIterationInvariantRate);
  // Best pass against best pass, both timed without their setup: 0.40 s against 0.05 s gives 8.
  state.counters["vs_codec2"] = best / codec2Seconds;
  state.counters["lsd_db"] = melpeLsd;
  state.counters["codec2_lsd_db"] = codec2Lsd;
  state.counters["allocs/iter"] = benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
  // Tests the sum over all iterations, so a single allocation in one of them marks the row as
  // failed, even where the average per iteration would look like zero.
  if (allocations != 0) state.SkipWithError("melpeEncode or melpeDecode allocated");
}

void BM_MelpeRoundTrip2400(benchmark::State& state) { melpeRows(state, 2400, CODEC2_MODE_2400); }
BENCHMARK(BM_MelpeRoundTrip2400)->Unit(benchmark::kMillisecond);
void BM_MelpeRoundTrip1200(benchmark::State& state) { melpeRows(state, 1200, CODEC2_MODE_1200); }
BENCHMARK(BM_MelpeRoundTrip1200)->Unit(benchmark::kMillisecond);
// The partner here runs at 700 bit/s, so this row compares unequal bit rates, unlike the two
// above.
void BM_MelpeRoundTrip600(benchmark::State& state) { melpeRows(state, 600, CODEC2_MODE_700C); }
BENCHMARK(BM_MelpeRoundTrip600)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
