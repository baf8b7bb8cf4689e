#pragma once

#include <cstdint>

namespace melpe {

// Every constant table the coder reads. The formula tables are generated
// into tables/*.inc by tools/melpe-tables/remake.sh and compiled in; the
// trained tables are added the same way, so another set can be dropped in
// by replacing the data files.
struct Tables {
  // Entry k-1 = 8192 * log10(k), k = 1..256.
  static const int16_t log10[256];
  // Entry j = 2048 * 10^(j/256), j = 0..256 (Q11 mantissas).
  static const int16_t pow10Mantissa[257];
  // 10^n for the integer part n = -4..4 of a Q12 logarithm; the negative
  // decades are held in Q(decadeShift[n + 4]).
  static const int16_t decade[9];
  static const int16_t decadeShift[4];
  // Entry i = 32768 * sin(i*pi/256) and cos(i*pi/256), capped at 32767.
  static const int16_t sineQuarter[129];
  static const int16_t cosineQuarter[129];
  // (cos, sin) of 2*pi*k/512, k = 0..255, Q15, interleaved.
  static const int16_t fftTwiddle[512];
  // The 120 pairs (i, r(i)) of the 8-bit bit reversal with i < r(i).
  static const int16_t fftBitReversal[240];
  // cos(m * k * pi / 256) for grid point k = 1..256 (row k - 1) and m = 1..5.
  static const int16_t lsfGrid[256 * 5];
  // 200-point Hamming window, Q15.
  static const int16_t hamming200[200];

  // The 2400 bit/s channel frame.
  static const int16_t pitchCode[100];
  static const int16_t bitOrder2400[54];

  // Filters, {b0, b1, b2, a0, a1, a2} per section in Q13.
  static const int16_t inputHighPass[3][6];
  static const int16_t lowPass1k[3][6];
  static const int16_t bandPass[5][3][6];
  static const int16_t lpcLagWindow[16];
  static const int16_t halfFramePreFilter[4];
  static const int16_t halfFrameLowBandWeights[17];
  static const int16_t halfFrameHighBandWeights[17];

  // The 2400 bit/s quantisers. The codebooks are trained by the table tool
  // (tables/*.inc); the LSF stages hold Q17 values, stage 1 without the mean.
  static const int16_t lsfMean[10];
  static const int16_t lsfStage1[128 * 10];
  static const int16_t lsfStage2[64 * 10];
  static const int16_t lsfStage3[64 * 10];
  static const int16_t lsfStage4[64 * 10];
  // Fourier magnitudes, Q13, and the weights (Q14) of their search.
  static const int16_t fourierBook[256 * 10];
  static const int16_t fourierWeights[10];

  // The 1200 bit/s codebooks (trained). LSFs in Q15 unless stated.
  static const int16_t lsfUnvoiced1200[512 * 10];
  static const int16_t lsfVoiced1200Stage1[256 * 10];
  static const int16_t lsfVoiced1200Stage2[64 * 10];
  static const int16_t lsfVoiced1200Stage3[32 * 10];
  static const int16_t lsfVoiced1200Stage4[32 * 10];
  // 16 sets of 20 Q14 weights of the previous superframe's last LSFs for
  // frames 0 (first ten) and 1 (last ten).
  static const int16_t lsfInterp1200[16 * 20];
  // Joint residual of frames 0 and 1, Q17.
  static const int16_t lsfResidual1200Stage1[256 * 20];
  static const int16_t lsfResidual1200Stage2[64 * 20];
  static const int16_t lsfResidual1200Stage3[64 * 20];
  static const int16_t lsfResidual1200Stage4[64 * 20];
  // Three log10 pitches (Q12) per vector, for three and two voiced frames.
  static const int16_t pitchBook3Voiced[2048 * 3];
  static const int16_t pitchBook2Voiced[512 * 3];
  // Six gains (Q8 dB): gain[0], gain[1] of frames 0, 1, 2.
  static const int16_t gainBook1200[1024 * 6];

  // The 600 bit/s tables. Pitch levels geometric from 20 to 160 samples
  // (Q7) with their fundamental frequencies (Q6 Hz), 64 and 32 levels.
  static const int16_t pitchLevels600x64[64];
  static const int16_t frequencyLevels600x64[64];
  static const int16_t pitchLevels600x32[32];
  static const int16_t frequencyLevels600x32[32];
  // LSF codebook sets (trained), set = 2 * pair class + reduced flag: a
  // 20-value mean (Q15, frame 2p then 2p+1) per set, and every set's stage
  // books in set order, stage 1 in Q17 and the later stages in Q19 (the
  // reconstruction adds 4 * s1 + s2 + s3 [+ s4], shifted right 4).
  static const int16_t lsfMean600[12 * 20];
  static const int16_t lsfBook600[1648 * 20];
  // Eight gains (Q8 dB) per vector, gain[0] and gain[1] of frames 0..3; two
  // stages in gain modes 0 and 1, one in mode 2 (trained).
  static const int16_t gainBook600Mode0Stage1[128 * 8];
  static const int16_t gainBook600Mode0Stage2[64 * 8];
  static const int16_t gainBook600Mode1Stage1[64 * 8];
  static const int16_t gainBook600Mode1Stage2[32 * 8];
  static const int16_t gainBook600Mode2[512 * 8];
};

}  // namespace melpe
