/*
 * Buffers engine-format PCM and cuts it into packets for the codecs. addPcm() fills pendingPcm_;
 * with a resampler, nextPacketSamples() moves that audio through conversion into codecPcm_. A
 * codec asks for a packet, checks its size with fitsOutput(), encodes it and calls packetDone().
 * The framing decides how much audio each packet takes.
 */
#include "tavrix/codecs/i_encoder.h"

#include "foundation/i_logger.h"
#include "tavrix/codecs/resampler.h"

IEncoder::IEncoder() {
    pendingPcm_.reserve(4000);
    setBufferMs(framingMs_);
}

IEncoder::~IEncoder() = default;

bool IEncoder::start() {
    if (resampler_) return true;
    if (getCodecSamplingRate() == engineRate_ && getCodecChannels() == engineChannels_) return true;
    createResampler(engineRate_, engineChannels_, getCodecSamplingRate(), getCodecChannels());
    return true;
}

void IEncoder::reset() {
    // Both buffers are emptied, since converted audio may be waiting in codecPcm_.
    pendingPcm_.setLength(0);
    codecPcm_.setLength(0);
}

void IEncoder::addPcm(const int16_t *samples, size_t count, int32_t) { pendingPcm_.append(samples, count); }

void IEncoder::setFramingMs(uint16_t ms) { applyFramingMs(ms, 10); }

uint16_t IEncoder::getFramingMs() { return framingMs_; }
void IEncoder::setBlockCount(uint16_t count) { blockCount_ = count; }
uint16_t IEncoder::getBlockCount() { return blockCount_; }
void IEncoder::setRtpTsMultiplier(uint16_t multiplier) { rtpTsMultiplier_ = multiplier; }
uint16_t IEncoder::getRtpTsMultiplier() { return rtpTsMultiplier_; }
void IEncoder::consumePcm(size_t n) { pendingPcm_.consume(n); }
double IEncoder::getSmoothingTxMs() { return framingMs_; }

size_t IEncoder::packetEngineSamples() {
    if (engineRate_ < 100 || engineChannels_ < 1) return 0;
    // Counts samples over all channels, in 10 ms units: 48000 Hz stereo at 20 ms gives 480 * 2 * 2
    // = 1920. A framing below 10 ms gives 0, which nextPacketSamples() treats as no packet.
    return static_cast<size_t>(engineRate_ / 100) * static_cast<size_t>(engineChannels_) * (framingMs_ / 10);
}

size_t IEncoder::packetCodecSamples() {
    int32_t rate = getCodecSamplingRate();
    int32_t channels = getCodecChannels();
    if (rate < 100 || channels < 1) return 0;
    return (framingMs_ / 10) * static_cast<size_t>(rate / 100) * static_cast<size_t>(channels);
}

// 0 means the size is unknown, so applyFramingMs() never caps such a codec.
size_t IEncoder::packetBytesForFraming(uint16_t) { return 0; }

void IEncoder::applyFramingMs(uint16_t ms, uint16_t stepMs) {
    // Rounds down to whole 10 ms units: 25 becomes 20, and 5 becomes 0.
    uint16_t framing = static_cast<uint16_t>(ms - ms % 10);
    const size_t limit = maxPacketBytes();
    if (packetBytesForFraming(framing) > limit) {
        uint16_t capped = framing;
        // Steps down until the packet fits, but not once stepMs is reached, even if that is still
        // too large. With a limit of 400 bytes and 80 bytes per 10 ms, 60 ms needs 480 and is cut
        // to 50.
        while (capped > stepMs && packetBytesForFraming(capped) > limit) {
            capped = static_cast<uint16_t>(capped - stepMs);
        }
        warnFramingCapped(framing, capped);
        framing = capped;
    }
    framingMs_ = framing;
    setBufferMs(framing);
}

// Moves all pending audio through the resampler into codecPcm_. Needs resampler_ to be set; it is
// dereferenced without a check.
bool IEncoder::convertPending() {
    AudioUtils::Resampler *converter = resampler_.get();
    size_t pending = static_cast<size_t>(pendingPcm_.length());
    if (pending == 0) return true;
    size_t room = converter->maxOutputFor(pending);
    // The scratch buffer only grows, so later calls seldom allocate.
    if (convertScratch_.size() < room) convertScratch_.resize(room);
    size_t produced = converter->process(pendingPcm_.data(), pending, convertScratch_.data(), room);
    // Cleared before the failure check, so a block that fails to convert is dropped rather than
    // tried again.
    pendingPcm_.setLength(0);
    if (converter->lastCallFailed()) {
        if (ILogger *log = processLog()) log->debug(tag(), "abandoned %zu samples due to resampling", pending);
        return false;
    }
    codecPcm_.append(convertScratch_.data(), produced);
    return true;
}

// Returns one packet of codec-format audio without consuming it, or null if there is too little.
// The pointer leads into a member buffer, so it must not be used after packetDone(), reset() or
// more addPcm().
const int16_t *IEncoder::nextPacketSamples() {
    size_t engineNeed = packetEngineSamples();
    size_t codecNeed = packetCodecSamples();
    if (engineNeed == 0 || codecNeed == 0) return nullptr;
    if (!resampler_) {
        return pendingPcm_.length() >= engineNeed ? pendingPcm_.data() : nullptr;
    }
    // The result can be ignored: after a failed conversion, codecPcm_ may still hold a full packet
    // from earlier audio.
    convertPending();
    return codecPcm_.length() >= codecNeed ? codecPcm_.data() : nullptr;
}

// Consumes from the buffer that nextPacketSamples() read. The size is computed again here, so the
// framing must not change between the two calls.
void IEncoder::packetDone() {
    if (!resampler_) {
        pendingPcm_.consume(packetEngineSamples());
    } else {
        codecPcm_.consume(packetCodecSamples());
    }
}

bool IEncoder::fitsOutput(size_t bytes, size_t outCapacity) {
    if (bytes <= outCapacity) return true;
    warnPacketTooLarge(bytes, outCapacity);
    // Drops the packet's audio as well; otherwise the next call would meet the same oversized
    // packet again. Call this only after nextPacketSamples() returned a packet.
    packetDone();
    return false;
}

void IEncoder::warnPacketTooLarge(size_t bytes, size_t outCapacity) {
    if (ILogger *log = processLog()) {
        log->warning(tag(), "{%p} packet of %zu bytes exceeds output capacity %zu - dropped", this, bytes, outCapacity);
    }
}

void IEncoder::warnFramingCapped(unsigned framingMs, unsigned selectedMs) {
    if (ILogger *log = processLog()) {
        log->warning(tag(), "{%p} framing of %ums exceeds the %zu-byte packet limit - selected %ums", this, framingMs,
                     kMaxPacketBytes, selectedMs);
    }
}
