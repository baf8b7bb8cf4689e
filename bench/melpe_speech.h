#pragma once

// The speech the coder benchmarks run on, and codec2's 2400 bit/s encoder
// pass they are measured against.
//
// The speech is build/melpe-tables/heldout/melpe_heldout.raw (about 50 s,
// made by tools/melpe-tables/remake.sh), or MELPE_HELDOUT_SPEECH, or else
// the committed 5 s clip repeated ten times.

#include <codec2/codec2.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace melpebench {

inline std::vector<int16_t> readRaw(const std::string& path) {
  std::vector<int16_t> pcm;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return pcm;
  uint8_t b[2];
  while (std::fread(b, 1, 2, f) == 2) pcm.push_back(static_cast<int16_t>(b[0] | (b[1] << 8)));
  std::fclose(f);
  return pcm;
}

inline const std::vector<int16_t>& speech() {
  static const std::vector<int16_t> pcm = [] {
    const char* env = std::getenv("MELPE_HELDOUT_SPEECH");
    std::vector<int16_t> p = readRaw(env != nullptr ? env : MELPE_SOURCE_DIR "/build/melpe-tables/heldout/melpe_heldout.raw");
    if (p.empty()) {
      const std::vector<int16_t> clip = readRaw(MELPE_SOURCE_DIR "/tests/data/melpe_heldout_5s.raw");
      for (int i = 0; i < 10; ++i) p.insert(p.end(), clip.begin(), clip.end());
    }
    return p;
  }();
  return pcm;
}

inline double seconds(const std::vector<int16_t>& pcm) { return static_cast<double>(pcm.size()) / 8000.0; }

// codec2's whole 2400 bit/s encoder over the speech; returns the wall
// seconds of one pass.
inline double codec2Pass(CODEC2* codec, const std::vector<int16_t>& pcm, std::vector<unsigned char>& bits) {
  const int samples = codec2_samples_per_frame(codec);
  const auto start = std::chrono::steady_clock::now();
  for (size_t at = 0; at + samples <= pcm.size(); at += samples)
    codec2_encode(codec, bits.data(), const_cast<short*>(pcm.data() + at));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace melpebench
