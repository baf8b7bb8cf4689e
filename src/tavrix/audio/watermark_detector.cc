/*
 * Searches 16-bit audio for a spread-spectrum watermark and reports the enterprise ID that matches
 * best. Each call appends its samples to a ring of recent audio; once enough new ones have
 * arrived, a scan generates the ±1 chip sequence of one ID after another from two shift registers
 * and correlates it with the newest audio. Calls between scans return a default Result, so
 * detection builds up over successive calls. Nothing here locks that state, so calls on one
 * detector must not overlap.
 */
#include "tavrix/audio/watermark_detector.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "foundation/i_logger.h"

namespace {

constexpr char kTag[] = "Watermarking";
constexpr size_t kHistorySize = 32768;
// Offsets tried around the newest sequence, and the most tried.
constexpr uint64_t kOffsetStep = 32;
constexpr uint64_t kMaxOffsetSpan = 64;
constexpr double kEarlyStopCorrelation = 0.8;
// The ID whose score is always reported, and the neighbourhood reported with it.
constexpr uint16_t kWatchedId = 122;
constexpr uint16_t kWatchedFirst = 120;
constexpr uint16_t kWatchedLast = 125;

// The product is formed in 64 bits so that a large multiplier cannot wrap before the remainder is
// taken. A remainder of 0 becomes 1, because a register holding zero feeds back only zeros and
// would never leave that state.
uint8_t seedFor(uint16_t id, uint32_t multiplier) {
    const uint8_t seed = static_cast<uint8_t>((static_cast<uint64_t>(id) * multiplier) % WatermarkDetector::kChips);
    return seed == 0 ? 1 : seed;
}

}  // namespace

class WatermarkDetector::Impl {
public:
    explicit Impl(const Settings &settings)
        : settings_(settings),
          history_(kHistorySize, 0),
          samplesPerChip_(std::max<uint64_t>(settings.samplesPerChip, 1)) {}

    Result extract(const int16_t *samples, size_t count);

private:
    // The correlation of the held audio with one ID's chips, best over the
    // window offsets.
    double score(const std::vector<int8_t> &chips, uint64_t sequenceLength) const;
    int16_t at(uint64_t position) const { return history_[position % kHistorySize]; }

    Settings settings_;
    std::vector<int16_t> history_;
    // The next slot to overwrite: the newest sample sits just before it, and fill_ tells how many
    // samples behind it are real audio.
    uint64_t writeIndex_ = 0;
    uint64_t fill_ = 0;
    double lastBestCorrelation_ = 0.0;
    uint16_t lastBestId_ = 0;
    uint64_t samplesSinceCheck_ = 0;
    uint64_t samplesPerChip_;
};

WatermarkDetector::Result WatermarkDetector::Impl::extract(const int16_t *samples, size_t count) {
    ILogger *log = processLog();
    const bool debug = log != nullptr && log->isLoggable(kLogDebug);
    if (debug) log->debug(kTag, "Starting extractEnterpriseId with %zu samples", count);

    for (size_t i = 0; i < count; ++i) {
        history_[writeIndex_ % kHistorySize] = samples[i];
        writeIndex_ = (writeIndex_ + 1) % kHistorySize;
    }
    // A call with more samples than the ring holds leaves only its last kHistorySize ones, so the
    // fill stops there.
    fill_ = std::min<uint64_t>(fill_ + count, kHistorySize);
    samplesSinceCheck_ += count;
    if (debug) {
        log->debug(kTag, "Added samples to history buffer. Fill: %zu, SinceLastCheck: %zu", static_cast<size_t>(fill_),
                   static_cast<size_t>(samplesSinceCheck_));
    }
    // With an interval of 8000 and blocks of 160 samples, for example, every 50th call gets past
    // this test.
    if (samplesSinceCheck_ < settings_.checkIntervalSamples) {
        if (debug) {
            log->debug(kTag, "Not enough samples since last check (%zu < %zu)", static_cast<size_t>(samplesSinceCheck_),
                       static_cast<size_t>(settings_.checkIntervalSamples));
        }
        return {};
    }
    // Cleared before the history is checked, so a history that is still too short waits another
    // whole interval for its next try.
    samplesSinceCheck_ = 0;
    const uint64_t sequenceLength = samplesPerChip_ * kChips;
    if (fill_ < sequenceLength) {
        if (debug) {
            log->debug(kTag, "Not enough samples in history (%zu < %zu)", static_cast<size_t>(fill_),
                       static_cast<size_t>(sequenceLength));
        }
        return {};
    }

    if (debug) log->debug(kTag, "Starting enterprise ID scan");
    double best = 0.0;
    uint16_t bestId = 0;
    uint16_t scanned = 0;
    uint16_t id = 1;
    bool stoppedEarly = false;
    for (; scanned < kMaxEnterpriseId; ++id) {
        const double value = score(chipSequence(id, settings_.code), sequenceLength);
        if (log != nullptr && id == kWatchedId && log->isLoggable(kLogInfo)) {
            log->info(kTag, "Enterprise ID 122 correlation: %.3f (threshold: %.3f) - %s", value,
                      static_cast<double>(settings_.threshold),
                      value >= settings_.threshold ? "DETECTED!" : "below threshold");
        }
        if (log != nullptr && id >= kWatchedFirst && id <= kWatchedLast && log->isLoggable(kLogInfo)) {
            log->info(kTag, "Enterprise ID %u correlation: %.3f", static_cast<unsigned>(id), value);
        }
        // Strictly greater, so the lowest ID wins a tie, and bestId stays 0 when every score is 0.
        if (value > best) {
            if (debug) log->debug(kTag, "New best correlation %.3f for ID %u", value, static_cast<unsigned>(id));
            best = value;
            bestId = id;
        }
        // Leaving here skips the loop's ++id, so id still names the matching ID when the warning
        // below tests it.
        if (best > kEarlyStopCorrelation) {
            if (debug) log->debug(kTag, "Found very high correlation (%.3f) - early termination", best);
            stoppedEarly = true;
            break;
        }
        ++scanned;
    }
    if (debug) {
        log->debug(kTag, "Checked %u enterprise IDs, best correlation: %.3f", static_cast<unsigned>(scanned), best);
    }
    if (stoppedEarly && id < kWatchedId && log != nullptr && log->isLoggable(kLogWarning)) {
        log->warning(kTag, "Enterprise ID 122 was not tested (outside search range or limit)");
    }

    lastBestCorrelation_ = best;
    lastBestId_ = bestId;
    Result result;
    // The best ID and its correlation are returned even when found is false, so callers must look
    // at found first.
    result.found = best > settings_.threshold;
    result.id = bestId;
    result.correlation = best;
    if (debug) {
        log->debug(kTag, "Extraction complete. Found: %d, ID: %u, Correlation: %.3f", result.found ? 1 : 0,
                   static_cast<unsigned>(result.id), result.correlation);
    }
    return result;
}

double WatermarkDetector::Impl::score(const std::vector<int8_t> &chips, uint64_t sequenceLength) const {
    // Every second sample of a chip, averaged; a one-sample chip still
    // averages over its one sample.
    const double divisor = static_cast<double>(std::max<uint64_t>(samplesPerChip_ / 2, 1));
    // Only history beyond one sequence leaves room to shift the window: a span of 40 tries offsets
    // 0 and 32, a span of 20 only offset 0.
    const uint64_t span = std::min(fill_ - sequenceLength, kMaxOffsetSpan);
    double best = 0.0;
    for (uint64_t offset = 0; offset < span; offset += kOffsetStep) {
        // Later offsets look further back, so every window lies in held audio.
        const uint64_t start = writeIndex_ + 2 * kHistorySize - sequenceLength - offset;
        // The start above adds two ring lengths to keep the unsigned subtraction from going below
        // zero; at() takes the remainder, so they do not change which sample is read.
        double dot = 0.0;
        double energy = 0.0;
        for (size_t k = 0; k < kChips; ++k) {
            const uint64_t chipStart = start + k * samplesPerChip_;
            double sum = 0.0;
            for (uint64_t j = 0; j < samplesPerChip_; j += 2) sum += at(chipStart + j);
            const double average = sum / divisor;
            dot += chips[k] * average;
            energy += average * average;
        }
        // Dividing by both vectors' lengths (the ±1 chips have length sqrt(kChips)) gives 0 to 1
        // whatever the loudness. The absolute value lets inverted audio match too, and the energy
        // test skips near silence and a division by zero.
        if (energy > 1.0) best = std::max(best, std::fabs(dot) / std::sqrt(energy * kChips));
    }
    return best;
}

WatermarkDetector::WatermarkDetector() : WatermarkDetector(Settings()) {}

WatermarkDetector::WatermarkDetector(const Settings &settings) : impl_(std::make_unique<Impl>(settings)) {}

WatermarkDetector::~WatermarkDetector() = default;

WatermarkDetector::Result WatermarkDetector::extractEnterpriseId(const int16_t *samples, size_t count) {
    if (samples == nullptr) throw std::invalid_argument("Buffer cannot be null");
    return impl_->extract(samples, count);
}

// A 7-bit shift register: bit 0 XOR the tapped bit enters at bit 6 while the rest move down. With
// tap 1, state 1 becomes 64, then 32.
uint8_t WatermarkDetector::stepRegister(uint8_t state, uint8_t tap) {
    const uint8_t feedback = static_cast<uint8_t>((state ^ (state >> (tap % 7))) & 1);
    return static_cast<uint8_t>(((state >> 1) | (feedback << 6)) & 0x7F);
}

std::vector<int8_t> WatermarkDetector::chipSequence(uint16_t id, const Code &code) {
    uint8_t first = seedFor(id, code.firstSeedMultiplier);
    uint8_t second = seedFor(id, code.secondSeedMultiplier);
    std::vector<int8_t> chips(kChips);
    for (size_t k = 0; k < kChips; ++k) {
        // The low bits are combined before either register steps, so the first chip comes from the
        // seeds themselves; differing bits give 1, equal bits -1.
        chips[k] = ((first ^ second) & 1) != 0 ? 1 : -1;
        first = stepRegister(first, code.firstTap);
        second = stepRegister(second, code.secondTap);
    }
    return chips;
}
