/*
 * Gives the coded bytes, duration and sample count of one call, all zero for an unsupported rate.
 */
#include "melpe/coder.h"
#include "melpe/frame_parameters.h"

namespace melpe {

int32_t melpeFrameBytes(int32_t rate) { return rate == 2400 || rate == 600 ? 7 : (rate == 1200 ? 11 : 0); }

double melpeFrameDurationMs(int32_t rate) { return 22.5 * framesPerCall(rate); }

int32_t melpeFrameSamples(int32_t rate) { return kFrameSamples * framesPerCall(rate); }

}  // namespace melpe
