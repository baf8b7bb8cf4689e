#pragma once

// The 2400 bit/s parameter quantisers: each turns an analysed parameter into
// its index and replaces the parameter by the value the decoder will see, so
// the rest of the encoder works on decoded values. The uniform quantiser and
// the Fourier-magnitude search also serve the 1200 bit/s coder.

#include <cstdint>

namespace melpe {

constexpr int kMsvqStages = 4;
constexpr int kMsvqSurvivors = 8;

// Scalar quantiser of n + 1 levels from qmin to qmax; nQ = n * 2^(15 - scale).
// The value is replaced by its level; out-of-range values go to the end levels.
void quantizeUniform(int16_t& value, int16_t& index, int16_t qmin, int16_t qmax, int16_t n, int16_t nQ,
                     bool highPrecision, int16_t scale);
void dequantizeUniform(int16_t index, int16_t& value, int16_t qmin, int16_t qmax, int16_t nQ, int16_t scale);

// Log pitch quantiser of 99 levels from 20 to 160 samples. The Q7 pitch
// becomes 10^(quantised log); returns the index 0..98.
int16_t pitchQuantize2400(int16_t& pitch);
// The index's pitch (Q7).
int16_t pitchDequantize2400(int16_t index);

// Perceptual weights (Q11) of the LSF quantiser: the LPC power spectrum at
// each LSF raised to 0.3, the two highest de-emphasised.
void lsfWeights(int16_t weights[10], const int16_t lsf[10], const int16_t lpc[10]);

// The quantiser's target (LSF minus mean, Q17, saturated) and its weighted
// energy under the weights scaled the way the search scales them.
int16_t lsfMsvqTarget(const int16_t lsf[10], const int16_t weights[10], int16_t target[10]);

// Four-stage M-best search (8 survivors) over the stage codebooks; writes the
// four indices and the reconstructed LSFs (not yet ordered or spaced) and
// returns the weighted error.
int16_t lsfMsvqEncode(const int16_t lsf[10], const int16_t weights[10], int16_t lsfOut[10], int16_t index[4]);
void lsfMsvqReconstructEncoder(const int16_t index[4], int16_t lsf[10]);
void lsfMsvqDecode(const int16_t index[4], int16_t lsf[10]);

// 5-bit second-half gain and 3-bit first-half gain (0 = interpolated from
// the previous frame's second gain). previousGain is the quantiser memory.
void gainQuantize(int16_t& previousGain, int16_t gain[2], int16_t gainIndex[2]);

// Band voicing to voiced/unvoiced bands and the 4-bit index of bands 1..4;
// returns 1 for an unvoiced frame.
int16_t bpvcQuantize(int16_t bpvc[5], int16_t& bpvcIndex, int bands = 5);

// Nearest Fourier-magnitude codevector to the weighted magnitudes; the
// unweighted codevector replaces fsMag. Returns the squared error.
int32_t fourierVq(const int16_t weighted[10], int16_t fsMag[10], int16_t& fsIndex);

}  // namespace melpe
