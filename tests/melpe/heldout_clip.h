#pragma once

// The committed 5 s of held-out speech (8000 Hz, 16-bit little-endian).

#include <cstdint>
#include <cstdio>
#include <vector>

namespace melpe {

inline std::vector<int16_t> readHeldoutClip() {
  std::vector<int16_t> pcm;
  FILE* f = std::fopen(MELPE_HELDOUT_CLIP, "rb");
  if (f == nullptr) return pcm;
  uint8_t b[2];
  while (std::fread(b, 1, 2, f) == 2) pcm.push_back(static_cast<int16_t>(b[0] | (b[1] << 8)));
  std::fclose(f);
  return pcm;
}

}  // namespace melpe
