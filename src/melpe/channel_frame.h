#pragma once

// The 2400 bit/s channel frame: 54 bits in 7 bytes, with the sync bit, the
// pitch code and the Hamming protection of unvoiced frames.

#include <cstdint>

#include "melpe/frame_parameters.h"

namespace melpe {

constexpr int kFrameBytes2400 = 7;

// Packs one frame. Changes the index record as the protection requires:
// pitchIndex becomes the pitch code and, for an unvoiced frame, bpvcIndex[0],
// fsIndex and jitterIndex[0] carry parity. syncBit (0 after init) is toggled
// and sent.
void melpePack2400(MelpeQuantIndices& indices, int16_t& syncBit, uint8_t out[kFrameBytes2400]);

// Unpacks one frame into the index record (pitchIndex is the quantiser
// index 0..98 of a voiced frame, uvFlag[0] is set for an unvoiced one).
// Returns true when the frame is erased: a pitch code with exactly two bits
// set, or an unvoiced frame whose first LSF stage cannot be corrected.
bool melpeUnpack2400(const uint8_t in[kFrameBytes2400], MelpeQuantIndices& indices);

// The Hamming codes that protect unvoiced frames (and all-unvoiced 1200
// bit/s superframes): word[0..3] are the data bits, word[4..] the parity
// bits, four of the (8,4) code or three of the (7,4) code.
void hammingParity(int word[8], bool extended);
// Corrects a received word in place; false when the (8,4) code finds it
// uncorrectable.
bool hammingCorrect(int word[8], bool extended);

}  // namespace melpe
