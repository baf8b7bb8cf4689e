#pragma once

// The 1200 bit/s superframe: three 180-sample frames analysed one by one and
// coded jointly in 81 bits (11 bytes). The voicing pattern of the three
// frames decides how the pitch and the LSFs are coded and which bits carry
// redundancy; the decoder uses that redundancy to recover from bit errors.

#include <cstdint>

#include "melpe/analysis_state.h"
#include "melpe/frame_parameters.h"
#include "melpe/pitch_smoothing_shared.h"

namespace melpe {

constexpr int kFrameBytes1200 = 11;
constexpr int kSuperframeBits1200 = 81;

// The encoder's superframe memories (the pitch, gain and Fourier quantisers
// keep theirs in Melpe1200QuantState; the background and floor levels and
// the half-frame records live in the analysis state).
struct Melpe1200EncoderMemory {
  int16_t voicedRun;        // consecutive voiced frames
  int16_t previousPitch;    // Q7, the last frame's pitch with its fraction cleared
  int16_t previousUvFlag;   // the last frame's unvoiced flag
  int16_t previousPattern;  // the last frame's 4-bit band pattern, -1 unvoiced
  int16_t previousLsf[10];  // the last frame's quantised LSFs, Q15
};

// The decoder's superframe memories.
struct Melpe1200DecoderMemory {
  int16_t previousUvFlag;     // the last frame's unvoiced flag
  int16_t previousFsMag[10];  // the last frame's Fourier magnitudes, Q13
  int16_t previousLsf[10];    // the last frame's LSFs, Q15
  int16_t keptGains[12];      // the last two superframes' gains, Q8 dB
};

void melpe1200EncoderMemoryInit(Melpe1200EncoderMemory& memory);
void melpe1200DecoderMemoryInit(Melpe1200DecoderMemory& memory);

// ---- Encoder ----

// Pitch and band-voicing smoothing across the superframe, from the
// half-frame records and candidate lists of the 1200 bit/s analysis; moves
// the last three half frames to the front for the next superframe.
void melpeSuperframeSmooth1200(Melpe1200EncoderMemory& memory, MelpeAnalysisState& analysis,
                               MelpeFrameParameters frames[3]);
// Joint LSF quantisation: writes lsfIndex and replaces the frames' LSFs by
// the decoder's.
void quantizeLsf1200(Melpe1200EncoderMemory& memory, MelpeFrameParameters frames[3], MelpeQuantIndices& indices);
// Protection of an all-unvoiced superframe, sync toggle, mode and pitch
// codes and packing into 11 bytes (the top seven bits of the last are 0).
// The index record is changed as the protection requires.
void melpeWriteFrame1200(MelpeQuantIndices& indices, int16_t& syncBit, uint8_t out[kFrameBytes1200]);

// ---- Decoder ----

// Decodes one superframe into frames 0..2 (their uvFlag included);
// previous is the last decoded frame. Returns true when the superframe is
// erased (its frames then repeat previous).
bool melpeReadFrame1200(Melpe1200DecoderMemory& memory, MelpeQuantIndices& indices, MelpeFrameParameters frames[3],
                        const MelpeFrameParameters& previous, const uint8_t in[kFrameBytes1200]);

// ---- Parts shared by both directions, open for tests ----

// Relative distance of the larger lag to the nearest multiple of the
// smaller one, Q15.
int16_t pitchMultipleDistance(int16_t a, int16_t b);
// Index of the candidate (of eight) that best continues the Q7 lag a.
int nearestPitchCandidate(int16_t a, const int16_t lags[8], const int16_t correlations[8]);
// Dynamic-programming pitch track over candidate lists first..first+count;
// returns the Q7 lag of the cheapest start in list first.
int16_t trackPitchCandidates(const HalfFrameAnalysis& halfFrames, int first, int count);
// 4-bit check value (generator x^4 + x + 1) of 9 data bits.
int16_t melpeCrc4(int16_t data);
// Hamming protection of the gain index and check values of the LSF indices
// of an all-unvoiced superframe.
void melpeFecEncode1200(MelpeQuantIndices& indices);
// Corrects the gain index; sets lsfBad[f] for a frame whose LSF index fails
// its check. Returns true when the gain index cannot be corrected.
bool melpeFecDecode1200(MelpeQuantIndices& indices, bool lsfBad[3]);
// Raises the first LSF to 52 and each next one to 205 above its
// predecessor, with the last at most 32702 (pulling the ones below down
// where they crowd it).
void lsfSpacing1200(int16_t lsf[10]);

// LSF codebook reconstructions: an unvoiced frame's vector, the sum of the
// four voiced stages (Q15, saturated) and the frames 0 and 1 residual of two
// or four stages (Q17 sums, 20 values).
void lsfUnvoicedDecode(int16_t index, int16_t lsf[10]);
void lsfStagesDecode(const int16_t index[4], int16_t lsf[10]);
void lsfResidualDecode(const int16_t index[4], int stages, int32_t residual[20]);
// Frames 0 and 1 between the previous superframe's last LSFs and frame 2's
// with interpolation set `set` (0..15).
void lsfInterpolate1200(int set, const int16_t previous[10], const int16_t last[10], int16_t frame0[10],
                        int16_t frame1[10]);

// The 9-bit pitch field of a superframe whose only voiced frame is
// `frame`, for pitch quantiser index 0..98.
int16_t jointPitchCode(int frame, int pitchIndex);
// 0 for all unvoiced, 1 for an invalid field, else pitch index + 2.
int16_t jointPitchDecode(int field);

}  // namespace melpe
