#pragma once

// Fixed-point FFTs with block floating point: the data are shifted down
// only when their maximum grows past a threshold, never saturated inside a
// stage. Complex data are int16 pairs (re, im).

#include <cstdint>

namespace melpe {

// Forward 256-point transform in place (512 words); returns the number of
// right shifts s applied, the result being X[k] * 2^-s.
int16_t fftComplex256(int16_t data[512]);
// fftComplex256; a negative direction then reverses elements 1..255, which
// gives the inverse transform without its 1/256 factor.
int16_t fftComplex(int16_t data[512], int direction);
// 512 real samples in place into bins 0..255 of their 512-point transform
// (re, im pairs); the block scaling is discarded.
void fftReal512(int16_t data[512]);

}  // namespace melpe
