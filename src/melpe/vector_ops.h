#pragma once

// Vector kernels over int16 words. Every kernel takes a count n and does
// nothing (returning 0 where it returns a value) when n <= 0.

#include <cstdint>

namespace melpe {

void vecCopy(int16_t* dst, const int16_t* src, int n);
void vecCopyLong(int32_t* dst, const int32_t* src, int n);
void vecZero(int16_t* v, int n);
int16_t vecFill(int16_t* v, int16_t value, int n);
void vecAddSat(int16_t* a, const int16_t* b, int n);
void vecSubSat(int16_t* dst, const int16_t* a, const int16_t* b, int n);
void vecMultiply(const int16_t* a, const int16_t* b, int16_t* out, int n);
void vecScale(int16_t* v, int16_t s, int n);
void vecScaleQ13(int16_t* v, int16_t s, int n);
void vecShiftCopy(int16_t* dst, const int16_t* src, int shift, int n);
void vecShiftLeftSat(int16_t* dst, const int16_t* src, int s, int n);
void vecShiftRight(int16_t* dst, const int16_t* src, int s, int n);
void vecHalve(int16_t* v, int n);
void vecQuarter(int16_t* v, int n);
int32_t vecEnergy(const int16_t* v, int n, int shift);
int64_t vecEnergyLong(const int16_t* v, int n);
int32_t vecInner(const int16_t* a, const int16_t* b, int n);
// Exact sum of products in 64 bits.
int64_t vecInnerLong(const int16_t* a, const int16_t* b, int n);
int32_t vecInnerSat(const int16_t* a, const int16_t* b, int n);
int32_t vecMaxAbs(const int16_t* v, int n);
int32_t vecSumAbs(const int16_t* v, int n);
int32_t vecMaxSumAbs(const int16_t* v, int32_t* sum, int n);

}  // namespace melpe
