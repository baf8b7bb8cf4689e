// Arbitrary byte streams through the 600 bit/s decoder, 7-byte superframe
// after superframe: every superframe gives exactly 720 samples.
#include "melpe_decode_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static melpe::MelpeDecoderState state;
  fuzzMelpeDecodeStream(state, data, size, 600);
  return 0;
}
