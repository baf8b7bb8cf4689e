/*
 * Delegates encoding to an application module through codec_. start() creates and configures the
 * codec, addPcm() feeds it and encode() collects packets; the last two do nothing while the handle
 * is 0. stop() and the destructor release the codec.
 */
#include "tavrix/codecs/external_encoder.h"

ExternalEncoder::ExternalEncoder(IExternalCodecModule *module) : codec_(module, "encoder") {}

ExternalEncoder::~ExternalEncoder() { codec_.release(tag(), this); }

bool ExternalEncoder::start() {
    IExternalCodecModule *module = codec_.module();
    if (module == nullptr) return false;
    if (codec_.handle() == 0) {
        if (!codec_.create(tag(), this)) return false;
        // A descriptor without a usable multiplier (absent: -1) keeps the
        // 8 kHz clock rather than a nonsense step.
        const int32_t multiplier = module->descriptorRtpTsMultiplier();
        // The upper bound protects the narrowing cast: 65537 would otherwise become a multiplier
        // of 1.
        if (multiplier > 0 && multiplier <= 0xFFFF) setRtpTsMultiplier(static_cast<uint16_t>(multiplier));
        // The module gets the framing held at this moment, before the codec starts.
        module->codecSetFramingMs(codec_.handle(), framingMs_);
        codec_.start();
    }
    return true;
}

void ExternalEncoder::stop() { codec_.release(tag(), this); }

void ExternalEncoder::reset() {
    codec_.reset();
    // The base class has its own PCM buffers, which the module's reset does not reach.
    IEncoder::reset();
}

void ExternalEncoder::addPcm(const int16_t *samples, size_t count, int32_t voice) {
    // A null pointer only sizes the pending buffer, which the module keeps.
    if (codec_.handle() == 0 || samples == nullptr) return;
    codec_.addPcm(samples, count, voice);
}

int64_t ExternalEncoder::encode(uint8_t *out, size_t outCapacity, uint64_t &samplesOut) {
    samplesOut = 0;
    if (codec_.handle() == 0 || out == nullptr) return 0;
    const int64_t bytes = codec_.encode(out, &samplesOut);
    // Testing the sign first keeps a negative result out of the unsigned comparison, where it
    // would look like a huge packet; it is returned to the caller as it is.
    if (bytes > 0 && static_cast<uint64_t>(bytes) > outCapacity) {
        warnPacketTooLarge(static_cast<size_t>(bytes), outCapacity);
        samplesOut = 0;
        return 0;
    }
    return bytes;
}

int32_t ExternalEncoder::getCodecSamplingRate() {
    return codec_.module() != nullptr ? codec_.module()->descriptorSamplingRate() : 0;
}
int32_t ExternalEncoder::getCodecChannels() {
    return codec_.module() != nullptr ? codec_.module()->descriptorChannels() : 0;
}
