/*
 * Defines the storage for the constant tables declared in Tables. Short tables are written out,
 * while long ones include a data file between the braces, so each such file must be a bare list of
 * initialisers. The array sizes are fixed here and in the header: surplus values fail to compile,
 * but missing ones silently become zero. Two-dimensional books are mostly stored flat, so row r of
 * a book with ten columns starts at element 10 * r.
 */
#include "melpe/tables.h"

namespace melpe {


// The index is the argument minus one, so log10(10) = 1 sits in entry 9 as 8192.
const int16_t Tables::log10[256] = {
#include "melpe/tables/log10.inc"
};
// One entry more than the 256 steps, so that interpolation from the last step has an upper
// neighbour.
const int16_t Tables::pow10Mantissa[257] = {
#include "melpe/tables/pow10_mantissa.inc"
};
// The negative decades use the largest shift that still fits 16 bits: 26844 / 2^28 is 0.0001, and
// one more bit would pass 32767.
const int16_t Tables::decade[9] = {26844, 16777, 20972, 26214, 1, 10, 100, 1000, 10000};
// Only the four negative decades have a shift; the index n + 4 must not be used here for n of zero
// or more.
const int16_t Tables::decadeShift[4] = {28, 24, 21, 18};
// Both ends of the quarter wave are included, hence 129 entries for 128 steps.
const int16_t Tables::sineQuarter[129] = {
#include "melpe/tables/sine_quarter.inc"
};
const int16_t Tables::cosineQuarter[129] = {
#include "melpe/tables/cosine_quarter.inc"
};
// Holds 256 pairs, with the cosine of pair k at 2k and the sine at 2k + 1.
const int16_t Tables::fftTwiddle[512] = {
#include "melpe/tables/fft_twiddle.inc"
};
// Sixteen of the 256 indices read the same in reverse and need no exchange; the other 240 form the
// 120 pairs, each listed once so that a swap is not undone.
const int16_t Tables::fftBitReversal[240] = {
#include "melpe/tables/fft_bit_reversal.inc"
};
// Five columns per grid point, so order m at point k is element 5 * (k - 1) + m - 1.
const int16_t Tables::lsfGrid[256 * 5] = {
#include "melpe/tables/lsf_grid.inc"
};
const int16_t Tables::hamming200[200] = {
#include "melpe/tables/hamming200.inc"
};

// Entry 0 is the unvoiced code; entries 1..99 are the seven-bit words with at
// least three bits set, ascending, so that one bit error in an unvoiced code
// still reads as unvoiced and two-bit words mark an erased frame.
const int16_t Tables::pitchCode[100] = {
    0, 7, 11, 13, 14, 15, 19, 21, 22, 23, 25, 26, 27, 28, 29, 30, 31, 35, 37, 38, 39, 41, 42, 43, 44,
    45, 46, 47, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 67, 69, 70, 71, 73, 74, 75,
    76, 77, 78, 79, 81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 91, 92, 93, 94, 95, 97, 98, 99, 100, 101,
    102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114, 115, 116, 117, 118, 119, 120, 121,
    122, 123, 124, 125, 126, 127};

// Each number from 0 to 53 appears exactly once, three rows of 18. Any edit must keep it a
// permutation, or one bit of the frame is lost and another is sent twice.
const int16_t Tables::bitOrder2400[54] = {
    0,  17, 9,  28, 34, 3,  4,  39, 1,  2,  13, 38, 14, 10, 11, 40, 15, 21,
    27, 45, 12, 26, 25, 33, 20, 24, 23, 32, 44, 46, 22, 31, 53, 52, 51, 7,
    6,  19, 18, 29, 37, 30, 36, 35, 43, 42, 16, 41, 50, 49, 48, 47, 8,  5};

// Stop band below 60 Hz, -3 dB near 90 Hz, unity gain above 150 Hz.
const int16_t Tables::inputHighPass[3][6] = {{8192, -16376, 8192, -8192, 15729, -7569},
                                             {8192, -16370, 8192, -8192, 16111, -7959},
                                             {7353, -14706, 7353, -8192, 15520, -7353}};
// -3 dB at 1000 Hz.
const int16_t Tables::lowPass1k[3][6] = {{713, 1426, 713, -8192, 6884, -1543},
                                         {798, 1600, 801, -8192, 7723, -2731},
                                         {1016, 2028, 1012, -8192, 9793, -5657}};
// Bands 0-500, 500-1000, 1000-2000, 2000-3000 and 3000-4000 Hz.
const int16_t Tables::bandPass[5][3][6] = {
    {{285, 567, 283, -8192, 13772, -6715}, {245, 491, 245, -8192, 11913, -4703}, {227, 455, 228, -8192, 11051, -3770}},
    {{5001, -10001, 5001, -8192, 14036, -7108}, {429, 857, 429, -8192, 10624, -6408}, {1359, 0, -1359, -8192, 11585, -5474}},
    {{4470, -8941, 4470, -8192, 9687, -6002}, {1624, 3248, 1624, -8192, 645, -5339}, {2399, 0, -2399, -8192, 4799, -3393}},
    {{4470, 8941, 4470, -8192, -9687, -6002}, {1624, -3248, 1624, -8192, -645, -5339}, {2399, 0, -2399, -8192, -4799, -3393}},
    {{1020, -2028, 1008, -8192, -9793, -5657}, {795, -1599, 805, -8192, -7723, -2731}, {713, -1426, 713, -8192, -6883, -1543}}};
// Read in Q15, the factors fall from 0.9996 to 0.913, damping longer lags more.
const int16_t Tables::lpcLagWindow[16] = {32756, 32721, 32663, 32582, 32478, 32351, 32201, 32030,
                                          31837, 31622, 31387, 31131, 30855, 30560, 30246, 29914};
const int16_t Tables::halfFramePreFilter[4] = {20113, -20113, 9437, -1720};
// Weights of the autocorrelation lags 0..16 that estimate the energy below and above 1 kHz.
const int16_t Tables::halfFrameLowBandWeights[17] = {6764, 4336, -274, -2536, -1491, 24,  -228, -1370, -1502,
                                                     -480, 383,  390,  57,    -18,   104, 132, 51};
const int16_t Tables::halfFrameHighBandWeights[17] = {7783, -5211, 439, 1707, -483, -978, 564, 630, -861,
                                                      214,  205,   -86, -82,  43,   26,   -18, 2};

// LSF mean of the 2400 bit/s quantiser, Q15 (about 349 to 3407 Hz).
const int16_t Tables::lsfMean[10] = {2858, 4291, 6569, 9792, 12935, 15703, 19199, 21921, 25572, 27909};
// Emphasis of the low harmonics in the Fourier-magnitude search.
const int16_t Tables::fourierWeights[10] = {18956, 18267, 17267, 16068, 14800, 13559, 12379, 11311, 10341, 9475};

// Trained codebooks (tools/melpe-tables/remake.sh).
const int16_t Tables::lsfStage1[128 * 10] = {
#include "melpe/tables/lsf_stage1.inc"
};
// One row is chosen per stage, so 7 + 6 + 6 + 6 = 25 index bits cover the LSFs with only 320
// stored rows.
const int16_t Tables::lsfStage2[64 * 10] = {
#include "melpe/tables/lsf_stage2.inc"
};
const int16_t Tables::lsfStage3[64 * 10] = {
#include "melpe/tables/lsf_stage3.inc"
};
const int16_t Tables::lsfStage4[64 * 10] = {
#include "melpe/tables/lsf_stage4.inc"
};
// An eight-bit index selects ten magnitudes.
const int16_t Tables::fourierBook[256 * 10] = {
#include "melpe/tables/fourier_book.inc"
};
// A single stage with a nine-bit index, unlike the voiced books that follow.
const int16_t Tables::lsfUnvoiced1200[512 * 10] = {
#include "melpe/tables/lsf_unvoiced_1200.inc"
};
// The four voiced stages take 8 + 6 + 5 + 5 = 24 index bits.
const int16_t Tables::lsfVoiced1200Stage1[256 * 10] = {
#include "melpe/tables/lsf_voiced_1200_stage1.inc"
};
const int16_t Tables::lsfVoiced1200Stage2[64 * 10] = {
#include "melpe/tables/lsf_voiced_1200_stage2.inc"
};
const int16_t Tables::lsfVoiced1200Stage3[32 * 10] = {
#include "melpe/tables/lsf_voiced_1200_stage3.inc"
};
const int16_t Tables::lsfVoiced1200Stage4[32 * 10] = {
#include "melpe/tables/lsf_voiced_1200_stage4.inc"
};
// A four-bit index picks a row; the second frame's weights start at column 10.
const int16_t Tables::lsfInterp1200[16 * 20] = {
#include "melpe/tables/lsf_interp_1200.inc"
};
// Each row spans two frames of ten values. The four stages together take 8 + 6 + 6 + 6 = 26 index
// bits.
const int16_t Tables::lsfResidual1200Stage1[256 * 20] = {
#include "melpe/tables/lsf_residual_1200_stage1.inc"
};
const int16_t Tables::lsfResidual1200Stage2[64 * 20] = {
#include "melpe/tables/lsf_residual_1200_stage2.inc"
};
const int16_t Tables::lsfResidual1200Stage3[64 * 20] = {
#include "melpe/tables/lsf_residual_1200_stage3.inc"
};
const int16_t Tables::lsfResidual1200Stage4[64 * 20] = {
#include "melpe/tables/lsf_residual_1200_stage4.inc"
};
// Eleven index bits for three pitches. A pitch of 100 samples appears as 8192, since its logarithm
// is 2 in Q12.
const int16_t Tables::pitchBook3Voiced[2048 * 3] = {
#include "melpe/tables/pitch_book_3voiced.inc"
};
const int16_t Tables::pitchBook2Voiced[512 * 3] = {
#include "melpe/tables/pitch_book_2voiced.inc"
};
// Ten index bits for six gains; 60 dB is stored as 15360.
const int16_t Tables::gainBook1200[1024 * 6] = {
#include "melpe/tables/gain_book_1200.inc"
};
// Neighbouring levels differ by about 3.4 percent, since 63 equal ratios span a factor of eight.
const int16_t Tables::pitchLevels600x64[64] = {
#include "melpe/tables/pitch_levels_600x64.inc"
};
// Must stay in step with the pitch levels, entry by entry: 20 samples is 2560 in Q7 and, at 8000
// samples per second, 400 Hz or 25600 in Q6.
const int16_t Tables::frequencyLevels600x64[64] = {
#include "melpe/tables/frequency_levels_600x64.inc"
};
// With 31 ratios over the same range, the step grows to about 6.9 percent.
const int16_t Tables::pitchLevels600x32[32] = {
#include "melpe/tables/pitch_levels_600x32.inc"
};
const int16_t Tables::frequencyLevels600x32[32] = {
#include "melpe/tables/frequency_levels_600x32.inc"
};
// Twelve sets, that is six pair classes with and without the reduced flag.
const int16_t Tables::lsfMean600[12 * 20] = {
#include "melpe/tables/lsf_mean_600.inc"
};
// The sets share one array, so a stage is found by its row offset, and resizing one stage moves
// all those behind it.
const int16_t Tables::lsfBook600[1648 * 20] = {
#include "melpe/tables/lsf_book_600.inc"
};
// The two mode 0 stages reach 8192 combinations from 192 stored rows.
const int16_t Tables::gainBook600Mode0Stage1[128 * 8] = {
#include "melpe/tables/gain_book_600_mode0_stage1.inc"
};
const int16_t Tables::gainBook600Mode0Stage2[64 * 8] = {
#include "melpe/tables/gain_book_600_mode0_stage2.inc"
};
// Mode 1 reaches 2048 combinations with 6 + 5 index bits.
const int16_t Tables::gainBook600Mode1Stage1[64 * 8] = {
#include "melpe/tables/gain_book_600_mode1_stage1.inc"
};
const int16_t Tables::gainBook600Mode1Stage2[32 * 8] = {
#include "melpe/tables/gain_book_600_mode1_stage2.inc"
};
// A nine-bit index selects all eight gains directly, with no second stage to add.
const int16_t Tables::gainBook600Mode2[512 * 8] = {
#include "melpe/tables/gain_book_600_mode2.inc"
};

}  // namespace melpe
