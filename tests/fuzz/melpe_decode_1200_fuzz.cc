// Arbitrary byte streams through the 1200 bit/s decoder, superframe after
// superframe from a fresh state: the first byte's low bit picks the
// post-filter bypass, the rest is cut into 11-byte superframes. Every
// superframe gives exactly 540 samples and the held count stays below one
// longest period.
#include <cstddef>
#include <cstdint>

#include "melpe/coder.h"
#include "melpe/decoder_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static melpe::MelpeDecoderState state;
  melpe::melpeDecoderInit(&state);
  const int32_t bypass = data[0] & 1;
  int16_t out[540 + 8];
  for (size_t at = 1; at + 11 <= size; at += 11) {
    for (int i = 540; i < 548; ++i) out[i] = 0x5A5A;
    melpe::melpeDecode(&state, out, bypass, 540, 1200, data + at);
    for (int i = 540; i < 548; ++i)
      if (out[i] != 0x5A5A) __builtin_trap();
    if (state.synthesis.holdCount < 0 || state.synthesis.holdCount > 159) __builtin_trap();
  }
  return 0;
}
