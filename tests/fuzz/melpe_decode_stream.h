#pragma once

// The speech decoder's fuzz body, shared by its rates: from a fresh state,
// the first byte's low bit picks the post-filter bypass and the rest is cut
// into the rate's frames. Every frame gives exactly the rate's samples (a
// guard zone behind them stays untouched) and the held count stays below
// one longest period; anything else traps.
#include <cstddef>
#include <cstdint>

#include "melpe/coder.h"
#include "melpe/decoder_state.h"

inline void fuzzMelpeDecodeStream(melpe::MelpeDecoderState& state, const uint8_t* data, size_t size, int16_t rate) {
  if (size < 1) return;
  melpe::melpeDecoderInit(&state);
  const int32_t bypass = data[0] & 1;
  const int samples = melpe::melpeFrameSamples(rate);
  const size_t bytes = static_cast<size_t>(melpe::melpeFrameBytes(rate));
  constexpr int kGuard = 8;
  int16_t out[720 + kGuard];
  if (samples <= 0 || samples > 720) __builtin_trap();
  for (size_t at = 1; at + bytes <= size; at += bytes) {
    for (int i = samples; i < samples + kGuard; ++i) out[i] = 0x5A5A;
    melpe::melpeDecode(&state, out, bypass, static_cast<int16_t>(samples), rate, data + at);
    for (int i = samples; i < samples + kGuard; ++i)
      if (out[i] != 0x5A5A) __builtin_trap();
    if (state.synthesis.holdCount < 0 || state.synthesis.holdCount > 159) __builtin_trap();
  }
}
