// Arbitrary byte streams through the 2400 bit/s decoder, 7-byte frame after
// frame: every frame gives exactly 180 samples.
#include "melpe_decode_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static melpe::MelpeDecoderState state;
  fuzzMelpeDecodeStream(state, data, size, 2400);
  return 0;
}
