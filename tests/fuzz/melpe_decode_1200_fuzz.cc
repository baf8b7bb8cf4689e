// Arbitrary byte streams through the 1200 bit/s decoder, superframe after
// superframe from a fresh state: every 11-byte superframe gives exactly 540
// samples and the held count stays below one longest period.
#include <cstddef>
#include <cstdint>

#include "melpe_decode_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static melpe::MelpeDecoderState state;
  fuzzMelpeDecodeStream(state, data, size, 1200);
  return 0;
}
