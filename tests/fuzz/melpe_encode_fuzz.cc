// Arbitrary PCM through the 2400 bit/s encoder from a fresh state: the first
// byte's low bit picks the noise pre-processor bypass, the rest is 16-bit
// samples coded 180 at a time. Every frame gives 7 bytes with the two top
// bits of the last one clear.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "melpe/coder.h"
#include "melpe/encoder_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static melpe::MelpeEncoderState state;
  melpe::melpeEncoderInit(&state);
  const int32_t bypass = data[0] & 1;
  int16_t speech[180];
  uint8_t out[7 + 4];
  for (size_t at = 1; at + 360 <= size; at += 360) {
    std::memcpy(speech, data + at, sizeof speech);
    std::memset(out, 0xA5, sizeof out);
    melpe::melpeEncode(&state, speech, bypass, 2400, out);
    if ((out[6] & 0xC0) != 0) __builtin_trap();
    for (int i = 7; i < 11; ++i)
      if (out[i] != 0xA5) __builtin_trap();
  }
  return 0;
}
