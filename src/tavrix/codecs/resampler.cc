/*
 * Converts blocks of 16-bit samples between rates and between mono and stereo. With equal rates,
 * process() copies, duplicates or averages samples directly and leaves the filter alone. Otherwise
 * the samples become floats in input_, are folded to mono, pass through the libsamplerate state
 * into output_, are widened for stereo and converted back into the caller's buffer. The filter
 * state lasts across calls, so the blocks of one stream must arrive in order and streams must not
 * share an object.
 */
#include "tavrix/codecs/resampler.h"

#include <samplerate.h>

#include <cstring>

#include "foundation/i_logger.h"
#include "tavrix/codecs/audio_samples.h"

namespace AudioUtils {

namespace {
const char *const kTag = "AudioUtils";
}

Resampler::Resampler(int32_t fromRate, int32_t fromChannels, int32_t toRate, int32_t toChannels)
    : fromRate_(fromRate), fromChannels_(fromChannels), toRate_(toRate), toChannels_(toChannels),
      ratio_(fromRate > 0 ? static_cast<double>(toRate) / static_cast<double>(fromRate) : 0.0) {
    int error = 0;
    // If this fails the object still exists: equal-rate conversions work without the state, while
    // process() fails for differing rates.
    state_ = src_new(SRC_SINC_BEST_QUALITY, 1, &error);
    if (state_ == nullptr) {
        if (ILogger *log = processLog()) log->error(kTag, "Resampler: src_new failed (%s)", src_strerror(error));
        return;
    }
    if (ratio_ > 0.0 && src_is_valid_ratio(ratio_)) {
        src_set_ratio(state_, ratio_);
    }
}

Resampler::~Resampler() {
    if (state_ != nullptr) src_delete(state_);
}

// An upper bound for sizing buffers. For 320 samples from 8000 Hz mono to 16000 Hz stereo it gives
// (320 * 2 + 64) * 2 + 2 * 64 = 1536.
size_t Resampler::maxOutputFor(size_t n) const {
    if (fromChannels_ < 1 || toChannels_ < 1) return 0;
    size_t frames = n / static_cast<size_t>(fromChannels_);
    // The filter may release up to its delay on top of the ratio's share.
    return (static_cast<size_t>(static_cast<double>(frames) * ratio_) + 64) * static_cast<size_t>(toChannels_) +
           static_cast<size_t>(toChannels_) * 64;
}

size_t Resampler::process(const int16_t *in, size_t n, int16_t *out, size_t outCapacity) {
    lastCallFailed_ = true;
    if (in == nullptr || out == nullptr || n == 0 || outCapacity == 0) return 0;
    lastCallFailed_ = false;

    if (toRate_ == fromRate_) {
        if (fromChannels_ == 1 && toChannels_ == 2) {
            size_t frames = n;
            if (frames > outCapacity / 2) frames = outCapacity / 2;
            // Backwards, so that in and out may share a buffer.
            for (size_t i = frames; i-- > 0;) {
                int16_t s = in[i];
                out[2 * i] = s;
                out[2 * i + 1] = s;
            }
            return frames * 2;
        }
        if (fromChannels_ == 2 && toChannels_ == 1) {
            size_t frames = n / 2;
            if (frames > outCapacity) frames = outCapacity;
            for (size_t i = 0; i < frames; i++) {
                // The sum needs more than 16 bits. Going forwards works in a shared buffer,
                // because out[i] never lies ahead of the pair being read.
                out[i] = static_cast<int16_t>((static_cast<int32_t>(in[2 * i]) + static_cast<int32_t>(in[2 * i + 1])) / 2);
            }
            return frames;
        }
        if (fromChannels_ == toChannels_) {
            // Equal layouts are copied whole or fail; the two cases above shorten the output
            // instead.
            if (outCapacity < n) {
                lastCallFailed_ = true;
                return 0;
            }
            if (in != out) memmove(out, in, n * sizeof(int16_t));
            return n;
        }
        lastCallFailed_ = true;
        return 0;
    }

    // Failure is assumed from here on, so that each early return reports it. The flag is cleared
    // only after src_process succeeds, which lets a return of 0 with no failure mean that the
    // filter is still holding samples back.
    lastCallFailed_ = true;
    if (state_ == nullptr || ratio_ <= 0.0 || !src_is_valid_ratio(ratio_)) return 0;
    if ((fromChannels_ != 1 && fromChannels_ != 2) || (toChannels_ != 1 && toChannels_ != 2)) return 0;

    if (input_.capacity() < n && !input_.reserve(n)) return 0;
    float *inFloat = input_.data();
    src_short_to_float_array(in, inFloat, static_cast<int>(n));

    size_t frames = n;
    if (fromChannels_ == 2) {
        frames = n / 2;
        for (size_t i = 0; i < frames; i++) {
            // Folding in place works forwards, as slot i is written no earlier than its own pair
            // is read.
            inFloat[i] = (inFloat[2 * i] + inFloat[2 * i + 1]) * 0.5f;
        }
    }
    if (frames == 0) return 0;

    size_t room = 16 * msToSamples(toRate_, toChannels_, static_cast<int64_t>(samplesToMs(fromRate_, fromChannels_, n)));
    // The estimate above uses whole milliseconds and can come out too small for a tiny block, so
    // maxOutputFor sets the floor.
    size_t least = maxOutputFor(n);
    if (room < least) room = least;
    if (output_.capacity() < room && !output_.reserve(room)) return 0;

    SRC_DATA data;
    memset(&data, 0, sizeof(data));
    data.data_in = inFloat;
    data.data_out = output_.data();
    data.input_frames = static_cast<long>(frames);
    // Stereo output is widened in place, so only half the room is offered.
    data.output_frames = static_cast<long>(toChannels_ == 2 ? room / 2 : room);
    // The stream goes on after this block; the filter's tail stays in the state for the next call.
    data.end_of_input = 0;
    data.src_ratio = ratio_;
    if (src_process(state_, &data) != 0) return 0;
    lastCallFailed_ = false;
    if (data.output_frames_gen <= 0) return 0;

    size_t produced = static_cast<size_t>(data.output_frames_gen);
    float *outFloat = output_.data();
    if (toChannels_ == 2) {
        // Runs backwards so that each mono sample is read before a wider pair overwrites its slot.
        for (size_t i = produced; i-- > 0;) {
            outFloat[2 * i + 1] = outFloat[i];
            outFloat[2 * i] = outFloat[i];
        }
    }
    if (outCapacity < static_cast<size_t>(toChannels_) * produced) {
        // Cuts to whole frames: room for 5 stereo samples keeps 2 frames, which is 4 samples.
        produced = outCapacity / static_cast<size_t>(toChannels_);
    }
    size_t samples = produced * static_cast<size_t>(toChannels_);
    src_float_to_short_array(outFloat, out, static_cast<int>(samples));
    return samples;
}

} // namespace AudioUtils
