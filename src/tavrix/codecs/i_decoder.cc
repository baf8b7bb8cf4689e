/*
 * Supplies the parts decoders share: start() sets up a converter if the codec and engine formats
 * differ, and finishDecode() applies it to what a codec decoded. Loss concealment is off unless a
 * codec overrides it.
 */
#include "tavrix/codecs/i_decoder.h"

#include "tavrix/codecs/resampler.h"

IDecoder::IDecoder() = default;
IDecoder::~IDecoder() = default;

bool IDecoder::start() {
    // A repeated start() keeps the converter already in place.
    if (resampler_) return true;
    if (getCodecSamplingRate() == engineRate_ && getCodecChannels() == engineChannels_) return true;
    createResampler(getCodecSamplingRate(), getCodecChannels(), engineRate_, engineChannels_);
    return true;
}

bool IDecoder::supportsPlc() { return false; }

int32_t IDecoder::concealLoss(int16_t *, size_t) { return 0; }

int32_t IDecoder::finishDecode(int16_t *out, size_t count, size_t outCapacity) {
    if (count == 0) return 0;
    if (count > outCapacity) count = outCapacity;
    if (!resampler_) return static_cast<int32_t>(count);
    // Input and output are the same buffer, so converted audio replaces the decoded samples.
    size_t converted = resampler_->process(out, count, out, outCapacity);
    if (converted == 0) decodeStatus = kDecodeNotConverted;
    return static_cast<int32_t>(converted);
}
