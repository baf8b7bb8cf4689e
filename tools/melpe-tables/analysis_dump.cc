// Runs the coder's analysis (noise pre-processor, input high pass and frame
// analysis, as the encoder runs them) over raw 8000 Hz 16-bit samples at one
// rate and writes, per frame, its parameter
// record and LPC predictor and, at 1200 and 600 bit/s, its two half-frame
// records with their candidate lists. All values are little-endian int16:
//   frame:      30 parameter values, 10 LPC coefficients
//   half frame: 6 record values, then the lags and the correlations of the
//               rate's 8 (1200) or 10 (600) candidates
// The output is written to a temporary name and renamed into place.
//
// Usage: melpe-analysis-dump <rate> <in.raw> <out.bin>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "melpe/analysis_state.h"
#include "melpe/frame_analysis.h"
#include "melpe/filters.h"
#include "melpe/noise_preprocessor.h"
#include "melpe/tables.h"
#include "melpe/vector_ops.h"
#include "platform/regular_file.h"

namespace {

void put(std::vector<uint8_t>& out, const int16_t* values, int n) {
  for (int i = 0; i < n; ++i) {
    out.push_back(static_cast<uint8_t>(values[i] & 0xFF));
    out.push_back(static_cast<uint8_t>((values[i] >> 8) & 0xFF));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: melpe-analysis-dump <rate> <in.raw> <out.bin>\n");
    return 2;
  }
  const int rate = std::atoi(argv[1]);
  const int frames = melpe::framesPerCall(rate);
  if (frames == 0) {
    std::fprintf(stderr, "melpe-analysis-dump: rate %s is not 2400, 1200 or 600\n", argv[1]);
    return 2;
  }
  RegularFileOpen opened;
  FILE* f = platformOpenRegularFileStream(argv[2], RegularFileAccess::read, &opened);
  const std::string reason = opened.reason();
  if (f == nullptr) {
    std::fprintf(stderr, "melpe-analysis-dump: cannot open %s: %s\n", argv[2], reason.c_str());
    return 1;
  }
  std::vector<int16_t> pcm;
  uint8_t b[2];
  while (std::fread(b, 1, 2, f) == 2) pcm.push_back(static_cast<int16_t>(b[0] | (b[1] << 8)));
  std::fclose(f);

  auto state = std::make_unique<melpe::MelpeAnalysisState>();
  melpe::melpeAnalysisInit(*state);
  auto noise = std::make_unique<melpe::NoisePreprocessorState>();
  melpe::noisePreprocessInit(*noise);
  std::vector<int16_t> call(180 * 4);
  melpe::MelpeFrameParameters parameters[4];
  int16_t lpc[4][10];
  std::vector<uint8_t> out;
  const size_t perCall = 180 * static_cast<size_t>(frames);
  const int candidates = rate == 1200 ? 8 : 10;
  for (size_t at = 0; at + perCall <= pcm.size(); at += perCall) {
    std::copy(pcm.begin() + at, pcm.begin() + at + perCall, call.begin());
    for (int j = 0; j < frames; ++j) melpe::noisePreprocessFrame(*noise, &call[180 * j], &call[180 * j], rate);
    // The analysis of the call, frame by frame, with each voiced frame's
    // Fourier magnitudes measured before the buffer moves on (the encoder
    // measures them there too, on its quantised LSFs and pitch).
    for (int j = 0; j < frames; ++j) {
      int16_t* destination = state->speech + (rate == 2400 ? 231 : 360 + 180 * j);
      melpe::melpeInputHighPass(&call[180 * j], destination, state->inputHighPass);
      melpe::melpeAnalyzeFrame(*state, state->speech + 180 * j, parameters[j], j, rate, lpc[j]);
      if (parameters[j].bpvc[0] < 9831) continue;
      int16_t residual[210];
      melpe::vecCopy(residual, state->speech + 140 + 180 * j, 210);
      melpe::melpeZeroFilter(residual + 10, lpc[j], 200);
      melpe::vecMultiply(residual + 10, melpe::Tables::hamming200, residual + 10, 200);
      melpe::fourierMagnitudes(residual + 10, parameters[j].fsMag, parameters[j].pitch, 10);
    }
    std::memmove(state->speech, state->speech + perCall, 360 * sizeof(int16_t));
    for (int j = 0; j < frames; ++j) {
      put(out, reinterpret_cast<const int16_t*>(&parameters[j]), sizeof(melpe::MelpeFrameParameters) / 2);
      put(out, lpc[j], 10);
      if (rate == 2400) continue;
      melpe::HalfFrameAnalysis& h = rate == 1200 ? state->halfFrame1200 : state->halfFrame600;
      for (int i = 0; i < 2; ++i) {
        const int n = 2 * j + 3 + i;
        put(out, reinterpret_cast<const int16_t*>(&h.records[n]), 6);
        put(out, h.candidateLag[n], candidates);
        put(out, h.candidateCorrelation[n], candidates);
      }
    }
    if (rate != 2400) melpe::halfFrameAdvance(rate == 1200 ? state->halfFrame1200 : state->halfFrame600, rate);
  }
  const std::string path = argv[3];
  const std::string tmp = path + ".tmp";
  FILE* o = platformOpenRegularFileStream(tmp.c_str(), RegularFileAccess::writeTruncate);
  if (o == nullptr || std::fwrite(out.data(), 1, out.size(), o) != out.size() || std::fclose(o) != 0 ||
      std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::fprintf(stderr, "melpe-analysis-dump: cannot write %s\n", path.c_str());
    std::remove(tmp.c_str());
    return 1;
  }
  return 0;
}
