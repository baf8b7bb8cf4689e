#pragma once

#include <cstdint>

// The step-size adaptation that the CVSD encoder and decoder share; both
// sides run it on the same bits, so they stay in step. 32-bit floats, as the
// bit stream's peers compute them.
struct CvsdState {
    static constexpr float initialStep = 2000.0f;
    static constexpr float minStep = 50.0f;
    static constexpr float maxStep = 16000.0f;
    static constexpr float integratorLeak = 0.98f;
    static constexpr float stepGrowth = 1.06f;
    static constexpr float stepDecay = 0.98f;
    static constexpr int32_t runThreshold = 3;
    static constexpr float inputFilterCoefficient = 0.995f;

    float integrator = 0.0f;
    float stepSize = initialStep;
    int32_t runLength = 0;
    int32_t lastBit = 0;

    // Moves the integrator by one bit, then adapts the step.
    void applyBit(int32_t bit) {
        integrator = integrator * integratorLeak + (bit ? stepSize : -stepSize);
        if (bit == lastBit) {
            runLength += 1;
            if (runLength >= runThreshold) {
                float grown = stepSize * stepGrowth;
                stepSize = grown < maxStep ? grown : maxStep;
            }
        } else {
            runLength = 1;
            lastBit = bit;
            float decayed = stepSize * stepDecay;
            stepSize = decayed > minStep ? decayed : minStep;
        }
    }
};
