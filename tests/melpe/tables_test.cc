// The trained codebooks: sizes, the vectors their format fixes, value
// ranges, and the 2400 bit/s LSF quantiser's spectral distortion on the
// held-out speech.

#include "melpe/tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "melpe/analysis_state.h"
#include "melpe/frame_analysis.h"
#include "melpe/heldout_clip.h"
#include "melpe/lpc.h"
#include "melpe/noise_preprocessor.h"
#include "melpe/quantise.h"
#include "melpe/superframe_600.h"
// Shared with the table tool, which prints the same measure.
#include "../../tools/melpe-tables/envelope_distortion.h"

namespace melpe {
namespace {

struct Book {
  const char* name;
  const int16_t* values;
  size_t bytes;
  int rows;
  int dim;
  int lo;
  int hi;
  std::vector<std::vector<int16_t>> given;  // the first rows
};

#define MELPE_BOOK(table) #table, Tables::table, sizeof(Tables::table)

std::vector<Book> books() {
  return {
      {MELPE_BOOK(lsfStage1), 128, 10, -32768, 32767, {{124, -1043, -5261, -6947, 8481, 7520, 2370, 2272, -729, -1243}}},
      {MELPE_BOOK(lsfStage2), 64, 10, -32768, 32767, {{20, -347, -6, -477, -2294, 1224, -2446, -5309, -11261, -5000}}},
      {MELPE_BOOK(lsfStage3), 64, 10, -32768, 32767, {{1097, 416, -2594, 70, 697, -622, 263, -1124, 2532, 1842}}},
      {MELPE_BOOK(lsfStage4), 64, 10, -32768, 32767, {{465, -649, 607, -82, -793, 1796, -1088, -232, -2505, -2156}}},
      {MELPE_BOOK(fourierBook), 256, 10, 0, 32767, {{7800, 13665, 5049, 10552, 6260, 4162, 3807, 4987, 6345, 4273}}},
      {MELPE_BOOK(lsfUnvoiced1200), 512, 10, 1, 32767,
       {{1235, 2611, 6431, 10332, 12622, 15841, 19465, 22803, 26190, 28376}}},
      {MELPE_BOOK(lsfVoiced1200Stage1), 256, 10, 1, 32767,
       {{5044, 7809, 11181, 13112, 15882, 18163, 20957, 23066, 25862, 27173}}},
      {MELPE_BOOK(lsfVoiced1200Stage2), 64, 10, -32768, 32767, {}},
      {MELPE_BOOK(lsfVoiced1200Stage3), 32, 10, -32768, 32767, {}},
      {MELPE_BOOK(lsfVoiced1200Stage4), 32, 10, -32768, 32767, {}},
      {MELPE_BOOK(lsfInterp1200), 16, 20, 0, 20480,
       {{14503, 16237, 17990, 18726, 18434, 18493, 18534, 17188, 15822, 13680, 9518, 14326, 18041, 18938, 17702, 17460,
         16425, 14729, 11114, 8989}}},
      {MELPE_BOOK(lsfResidual1200Stage1), 256, 20, -32768, 32767, {}},
      {MELPE_BOOK(lsfResidual1200Stage2), 64, 20, -32768, 32767, {}},
      {MELPE_BOOK(lsfResidual1200Stage3), 64, 20, -32768, 32767, {}},
      {MELPE_BOOK(lsfResidual1200Stage4), 64, 20, -32768, 32767, {}},
      {MELPE_BOOK(pitchBook3Voiced), 2048, 3, 5329, 9028, {{5764, 5782, 6975}, {6370, 5389, 7926}}},
      {MELPE_BOOK(pitchBook2Voiced), 512, 3, 5329, 9028, {{5975, 6068, 6231}, {6833, 5926, 7786}}},
      {MELPE_BOOK(gainBook1200), 1024, 6, 2560, 19712, {{12002, 8416, 4630, 3423, 3122, 12695}}},
  };
}

TEST(MelpeTables, TrainedBooks) {
  for (const Book& b : books()) {
    SCOPED_TRACE(b.name);
    ASSERT_EQ(b.bytes, sizeof(int16_t) * b.rows * b.dim);
    for (size_t r = 0; r < b.given.size(); ++r)
      for (int i = 0; i < b.dim; ++i) EXPECT_EQ(b.values[r * b.dim + i], b.given[r][i]) << "row " << r << " " << i;
    const auto [lo, hi] = std::minmax_element(b.values, b.values + b.rows * b.dim);
    EXPECT_GE(*lo, b.lo);
    EXPECT_LE(*hi, b.hi);
    // Trained rows differ from each other (no collapsed cells left over).
    std::vector<std::vector<int16_t>> rows;
    for (int r = 0; r < b.rows; ++r) rows.emplace_back(b.values + r * b.dim, b.values + (r + 1) * b.dim);
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(std::unique(rows.begin(), rows.end()) - rows.begin(), b.rows);
  }
}

TEST(MelpeTables, AbsoluteLsfBooksAscend) {
  for (const int16_t* book : {Tables::lsfUnvoiced1200, Tables::lsfVoiced1200Stage1}) {
    const int rows = book == Tables::lsfUnvoiced1200 ? 512 : 256;
    for (int r = 0; r < rows; ++r)
      for (int i = 1; i < 10; ++i) EXPECT_LT(book[10 * r + i - 1], book[10 * r + i]) << r;
  }
}

// The held-out speech through the encoder's front (noise pre-processor,
// analysis) and the LSF quantiser: RMS dB between the LPC envelopes before
// and after quantisation.
TEST(MelpeTables, LsfQuantiserSpectralDistortion) {
  const std::vector<int16_t> clip = readHeldoutClip();
  ASSERT_EQ(clip.size(), 40000u) << MELPE_HELDOUT_CLIP;
  auto analysis = std::make_unique<MelpeAnalysisState>();
  melpeAnalysisInit(*analysis);
  auto noise = std::make_unique<NoisePreprocessorState>();
  noisePreprocessInit(*noise);
  double sum[2] = {0, 0};  // 0..3 kHz, 0..4 kHz
  int frames = 0, above[2] = {0, 0};
  for (size_t at = 0; at + 180 <= clip.size(); at += 180) {
    int16_t pcm[180];
    std::copy(clip.begin() + at, clip.begin() + at + 180, pcm);
    noisePreprocessFrame(*noise, pcm, pcm, kRate2400);
    MelpeFrameParameters f[4];
    int16_t lpc[4][10];
    ASSERT_TRUE(melpeAnalyzeCall(*analysis, pcm, kRate2400, f, lpc));
    int16_t weights[10], q[10], index[4], before[10], lpcBefore[10], lpcAfter[10];
    lsfWeights(weights, f[0].lsf, lpc[0]);
    lsfMsvqEncode(f[0].lsf, weights, q, index);
    lsfOrderAndSpace(q, 409);
    std::copy(f[0].lsf, f[0].lsf + 10, before);
    lsfToLpc(before, lpcBefore);
    lsfToLpc(q, lpcAfter);
    double sd[2];  // 0..3 kHz, 0..4 kHz
    melpe_tables::spectralDistortion(lpcBefore, lpcAfter, &sd[1], &sd[0]);
    for (int band = 0; band < 2; ++band) {
      sum[band] += sd[band];
      above[band] += sd[band] > 2.0 ? 1 : 0;
    }
    ++frames;
  }
  // The measure counts 0..3 kHz: the 3..4 kHz band of 8 kHz speech lies in
  // the resampler's roll-off, where the envelope's deep valley moves by
  // decibels for any LSF error, and the quantiser's weights give the top two
  // LSFs little say by design. On the 50 s of held-out speech the table tool
  // measures 3 % of frames above 2 dB; these first 5 s hold more of the
  // hard frames (17 of 222), so the outlier bound here is 8 %. The full band
  // is held to its trained figure.
  const double average = sum[0] / frames, averageFull = sum[1] / frames;
  RecordProperty("sd_0_3khz_db", std::to_string(average));
  RecordProperty("sd_0_4khz_db", std::to_string(averageFull));
  EXPECT_LE(average, 1.5);
  EXPECT_LE(above[0], frames * 8 / 100) << "of " << frames << " frames, average " << average << " dB";
  EXPECT_LE(averageFull, 1.9) << above[1] << " of " << frames << " frames above 2 dB";
}

// The 600 bit/s books: every set's stages are where the coder looks for
// them, filled and distinct; the means are ascending LSF vectors; the gains
// stay in a speech range.
TEST(MelpeTables, Books600) {
  int rows = 0;
  for (int set = 0; set < kLsfSets600; ++set) {
    SCOPED_TRACE(set);
    const int16_t* mean = lsfMean600(set);
    for (int frame = 0; frame < 2; ++frame)
      for (int i = 1; i < 10; ++i) EXPECT_LT(mean[10 * frame + i - 1], mean[10 * frame + i]);
    for (int stage = 0; stage < lsfStageCount600(set); ++stage) {
      const int size = 1 << lsfStageBits600(set, stage);
      const int16_t* book = lsfStageBook600(set, stage);
      EXPECT_EQ(book, Tables::lsfBook600 + 20 * rows);
      rows += size;
      std::vector<std::vector<int16_t>> vectors;
      for (int r = 0; r < size; ++r) vectors.emplace_back(book + 20 * r, book + 20 * (r + 1));
      std::sort(vectors.begin(), vectors.end());
      EXPECT_EQ(std::unique(vectors.begin(), vectors.end()) - vectors.begin(), size) << "stage " << stage;
    }
  }
  EXPECT_EQ(rows, kLsfBookRows600);
  EXPECT_EQ(sizeof(Tables::lsfBook600), sizeof(int16_t) * 20 * kLsfBookRows600);
  for (int mode = 0; mode < 3; ++mode) {
    SCOPED_TRACE(mode);
    const int size = 1 << gainStageBits600(mode, 0);
    const int16_t* first = gainStageBook600(mode, 0);
    const auto [lo, hi] = std::minmax_element(first, first + 8 * size);
    EXPECT_GE(*lo, 2560 - 1536);
    EXPECT_LE(*hi, 19712);
    std::vector<std::vector<int16_t>> vectors;
    for (int r = 0; r < size; ++r) vectors.emplace_back(first + 8 * r, first + 8 * (r + 1));
    std::sort(vectors.begin(), vectors.end());
    EXPECT_EQ(std::unique(vectors.begin(), vectors.end()) - vectors.begin(), size);
  }
}

}  // namespace
}  // namespace melpe
