/*
 * Delegates decoding to an application module through codec_, which pairs that module with one
 * codec handle. start() creates the codec, decode() produces samples only while the handle is
 * non-zero, and both stop() and the destructor release it.
 */
#include "tavrix/codecs/external_decoder.h"

ExternalDecoder::ExternalDecoder(IExternalCodecModule *module) : codec_(module, "decoder") {}

ExternalDecoder::~ExternalDecoder() { codec_.release(tag(), this); }

bool ExternalDecoder::start() {
    if (codec_.module() == nullptr) return false;
    // A repeated start() keeps the existing codec and its state.
    if (codec_.handle() == 0) {
        if (!codec_.create(tag(), this)) return false;
        codec_.start();
    }
    return true;
}

void ExternalDecoder::stop() { codec_.release(tag(), this); }

void ExternalDecoder::reset() { codec_.reset(); }

int32_t ExternalDecoder::decode(const uint8_t *payload, uint64_t payloadBytes, int16_t *out, size_t outCapacity) {
    decodeStatus = kDecodeOk;
    if (codec_.handle() == 0) return 0;
    const int32_t samples = codec_.decode(payload, payloadBytes, out, outCapacity);
    if (samples < 0 || static_cast<uint64_t>(samples) > outCapacity) return 0;
    return samples;
}

int32_t ExternalDecoder::getCodecSamplingRate() {
    // Asks the module rather than the codec, so the rate is available before start().
    return codec_.module() != nullptr ? codec_.module()->descriptorSamplingRate() : 0;
}
int32_t ExternalDecoder::getCodecChannels() {
    return codec_.module() != nullptr ? codec_.module()->descriptorChannels() : 0;
}
