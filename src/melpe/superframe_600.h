#pragma once

// The 600 bit/s superframe coder: four frames (90 ms) in 54 bits. The four
// frames' band voicings are vector-quantised together; the voicing of the
// two frame pairs picks one of six modes, and the mode divides the remaining
// bits among pitch, the LSFs of the two pairs and the eight gains, and fixes
// the order in which the bits go out. No jitter or Fourier magnitudes are
// sent; the synthesis uses its 600 bit/s defaults for them.

#include <cstdint>

#include "melpe/frame_parameters.h"

namespace melpe {

constexpr int kFrames600 = 4;
constexpr int kBits600 = 54;
constexpr int kBytes600 = 7;
constexpr int kVoicingCodes600 = 32;
constexpr int kPairClasses600 = 6;
// One codebook set per pair class and reduced flag.
constexpr int kLsfSets600 = 2 * kPairClasses600;
constexpr int kLsfBookRows600 = 1648;
constexpr int kGainValues600 = 8;
constexpr int16_t kPreviousFrequency600 = 8903;  // Q6 Hz, about 57.5 samples
constexpr int16_t kPreviousPitch600 = 7361;      // Q7

// The superframe's quantiser indices and the allocation its voicing chose.
struct Melpe600Indices {
  int16_t mode;  // 0..5
  int16_t voicingIndex;  // 0..31
  int16_t pairClass[2];
  int16_t pairReduced[2];
  int16_t lsfStageCount[2];  // 3 or 4
  int16_t lsfStageBits[2][4];
  int16_t lsfStageIndex[2][4];
  int16_t pitchIndex600;  // 6 bits in mode 1, 5 bits in modes 2..5
  int16_t pitchContour;   // 0..3
  int16_t pitchDelayFlag;
  int16_t gainMode;  // 0..2
  int16_t gainStageCount;
  int16_t gainStageBits[2];
  int16_t gainStageIndex[2];
};

// What the encoder carries from one superframe to the next.
struct Melpe600EncoderMemory {
  int16_t previousFrequency;  // Q6 Hz
  Melpe600Indices indices;
  int16_t codeVector[20];  // the chosen voicing code vector, frame f band b at 5f + b
};

struct Melpe600DecoderMemory {
  int16_t previousPitch;      // Q7
  int16_t previousFrequency;  // Q6 Hz
  Melpe600Indices indices;
  int16_t codeVector[20];
};

void melpe600EncoderInit(Melpe600EncoderMemory& memory);
void melpe600DecoderInit(Melpe600DecoderMemory& memory);

// One entry of a ranking: a distortion with two companion values (vector
// and path numbers) that move with it.
struct RankedDistance {
  int16_t distance;
  int32_t first;
  int32_t second;
};

// Heap sort of entries[0..n-1] into ascending distance. The placing of
// equal distances is part of the format's encoder behaviour, so this is the
// one ranking every 600 bit/s search uses.
void sortDistances(RankedDistance* entries, int n);

// The 20 band decisions, their vector quantisation, and each frame's bpvc
// (16384 or 0) and uvFlag from the chosen code vector.
void quantizeVoicing600(MelpeFrameParameters frames[4], int16_t& voicingIndex, int16_t codeVector[20]);
// Pair classes, mode, reduced flags and the LSF and gain allocation of a
// voicing code vector.
void selectMode600(const int16_t codeVector[20], Melpe600Indices& indices);
// The voicing index's code vector.
const int16_t* voicingCode600(int index);
// 0 = neither frame voiced, 1 = only the second, 2 = only the first, 3..5
// both voiced (3: band 1 unvoiced in either, 5: band 3 voiced in both).
int16_t pairClass600(const int16_t* pairCode);

// Where a codebook set's mean and stage books are in the 600 bit/s tables:
// set = 2 * class + reduced.
const int16_t* lsfMean600(int set);
const int16_t* lsfStageBook600(int set, int stage);
int lsfStageCount600(int set);
int lsfStageBits600(int set, int stage);
// The gain books of a gain mode: stage count and bits, stage vectors.
int gainStageCount600(int gainMode);
int gainStageBits600(int gainMode, int stage);
const int16_t* gainStageBook600(int gainMode, int stage);

// One frame's LSF weights (Q11), scaled down by the largest as the pair
// search wants them.
void lsfWeights600(const int16_t lsf[10], const int16_t lpc[10], int16_t weights[10]);
// Searches both pairs' LSFs (weights from each frame's LSFs and lpc) and
// replaces them by their reconstruction.
void quantizeLsf600(MelpeFrameParameters frames[4], const int16_t lpc[4][10], Melpe600Indices& indices);
// Pitch index, contour and delay flag; previousFrequency (Q6 Hz) is the
// encoder's memory.
void quantizePitch600(const MelpeFrameParameters frames[4], int16_t& previousFrequency, Melpe600Indices& indices);
// The eight gains; replaced by their reconstruction.
void quantizeGain600(MelpeFrameParameters frames[4], Melpe600Indices& indices);

// The 600 bit/s LSF reconstruction of one pair (20 values: frame 2p, then 2p+1).
void lsfDecode600(int set, const int16_t* stageIndex, int16_t lsf[20]);
// The reconstruction of the eight gains.
void gainDecode600(int gainMode, const int16_t* stageIndex, int16_t gains[8]);

void melpeWriteFrame600(const Melpe600Indices& indices, uint8_t out[7]);
// Unpacks the 54 bits into indices and sets every frame's bpvc and uvFlag
// from the voicing code vector.
void melpeReadFrame600(const uint8_t in[7], Melpe600Indices& indices, int16_t codeVector[20],
                       MelpeFrameParameters frames[4]);
// LSFs, gains and pitch of the four frames from the unpacked indices.
void decodeSuperframe600(Melpe600DecoderMemory& memory, MelpeFrameParameters frames[4]);

// Encoder: the superframe's quantisation after the analysis of its four
// frames, ending in the 7 channel bytes.
void melpeEncodeSuperframe600(Melpe600EncoderMemory& memory, MelpeFrameParameters frames[4],
                              const int16_t lpc[4][10], uint8_t out[7]);
// Decoder: unpacking and parameter reconstruction of one superframe.
void melpeDecodeSuperframe600(Melpe600DecoderMemory& memory, const uint8_t in[7], MelpeFrameParameters frames[4]);

}  // namespace melpe
