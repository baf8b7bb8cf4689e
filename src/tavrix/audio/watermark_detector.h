#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// Looks for a spread-spectrum watermark in received audio and reports which
// enterprise ID (1 to 500) it carries. Each ID is a 127-chip +1/-1 sequence
// (a Gold-type code from two 7-bit maximal-length shift registers); one chip
// spans samplesPerChip samples. The detector keeps the newest 32768 samples
// and, once checkIntervalSamples new ones have arrived, correlates the newest
// stretch with the code of every ID, stopping early at a score above 0.8.
//
// Nothing in the engine creates one: an inbound processor can be given a
// detector, none is by default. No lock: one thread at a time.
class WatermarkDetector {
public:
    // The code definition: it must match whatever embeds the watermark.
    // Register i shifts toward its low end and takes bit0 ^ bit(tap i) as its
    // new top bit (feedback polynomial x^7 + x^tap + 1); its seed is
    // id * multiplier i modulo 127, 0 becoming 1.
    struct Code {
        uint8_t firstTap = 1;  // x^7 + x + 1
        uint8_t secondTap = 3;  // x^7 + x^3 + 1
        uint32_t firstSeedMultiplier = 37;
        uint32_t secondSeedMultiplier = 91;
    };

    struct Settings {
        float threshold = 0.6f;  // minimum correlation for a detection
        uint64_t checkIntervalSamples = 8000;  // new samples between scans
        uint64_t samplesPerChip = 16;  // at least 1
        Code code;
    };

    struct Result {
        bool found = false;
        uint16_t id = 0;
        double correlation = 0.0;
    };

    static constexpr size_t kChips = 127;
    static constexpr uint16_t kMaxEnterpriseId = 500;

    WatermarkDetector();
    explicit WatermarkDetector(const Settings &settings);
    ~WatermarkDetector();
    WatermarkDetector(const WatermarkDetector &) = delete;
    WatermarkDetector &operator=(const WatermarkDetector &) = delete;

    // Adds the samples to the history and scans when due. Throws
    // std::invalid_argument("Buffer cannot be null") for a null pointer.
    Result extractEnterpriseId(const int16_t *samples, size_t count);

    // One step of a 7-bit register (see Code).
    static uint8_t stepRegister(uint8_t state, uint8_t tap);
    // The 127 chips (+1/-1) of an ID under a code.
    static std::vector<int8_t> chipSequence(uint16_t id, const Code &code);

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};
