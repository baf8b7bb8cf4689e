// Arbitrary 7-byte frames through the 2400 bit/s unpacker.
#include <cstddef>
#include <cstdint>

#include "melpe/channel_frame.h"

// Unpacks one frame from the start of the input, traps on out-of-range indices unless the frame
// was reported erased, then packs the indices again and checks that the last byte's top two bits
// are clear.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < melpe::kFrameBytes2400) return 0;
  melpe::MelpeQuantIndices indices{};
  const bool erased = melpe::melpeUnpack2400(data, indices);
  // The pitch range is checked only when uvFlag[0] is 0.
  if (!erased && indices.uvFlag[0] == 0 && (indices.pitchIndex < 0 || indices.pitchIndex > 98)) __builtin_trap();
  if (!erased && (indices.msvqIndex[0] < 0 || indices.msvqIndex[0] > 127 || indices.gainIndex[1] > 31))
    __builtin_trap();
  // Whatever was read packs again without complaint.
  int16_t sync = 0;
  uint8_t out[melpe::kFrameBytes2400];
  melpe::melpePack2400(indices, sync, out);
  if ((out[6] & 0xC0) != 0) __builtin_trap();
  return 0;
}
