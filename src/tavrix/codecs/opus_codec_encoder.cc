/*
 * Codes mono PCM at the engine rate into Opus packets of a fixed duration. setFramingMs() keeps
 * the duration in milliseconds, the buffer length and the matching Opus constant in step; start()
 * creates the encoder and applies them, and encode() codes one packet from the base class queue.
 * The constant reaches Opus only when an encoder is created, so a new framing belongs before
 * start(), or between stop() and the next start().
 */
#include "tavrix/codecs/opus_codec_encoder.h"

#include <opus.h>

#include "foundation/i_logger.h"

OpusCodecEncoder::OpusCodecEncoder(int32_t bitRate) : bitRate_(bitRate), frameDurationCode_(OPUS_FRAMESIZE_60_MS) {
    // Opus RTP timestamps run at 48 kHz whatever the coding rate, which is 48 ticks per
    // millisecond.
    rtpTsMultiplier_ = 48;
    framingMs_ = 60;
    setBufferMs(60);
}

OpusCodecEncoder::~OpusCodecEncoder() { release(); }

void OpusCodecEncoder::release() {
    if (encoder_ == nullptr) return;
    opus_encoder_destroy(encoder_);
    encoder_ = nullptr;
    if (ILogger *log = processLog()) log->debug(tag(), "{%p} destroyed encoder", this);
}

// Accepts only durations Opus has a constant for, without rounding to a neighbour: 30 becomes 60,
// not 20 or 40.
void OpusCodecEncoder::setFramingMs(uint16_t ms) {
    int32_t code;
    switch (ms) {
    case 20: code = OPUS_FRAMESIZE_20_MS; break;
    case 40: code = OPUS_FRAMESIZE_40_MS; break;
    case 60: code = OPUS_FRAMESIZE_60_MS; break;
    case 80: code = OPUS_FRAMESIZE_80_MS; break;
    case 100: code = OPUS_FRAMESIZE_100_MS; break;
    case 120: code = OPUS_FRAMESIZE_120_MS; break;
    default:
        if (ILogger *log = processLog()) {
            log->warning(tag(), "framing rate of %ums is not supported by Opus - selected 60ms", static_cast<unsigned>(ms));
        }
        // Replaced before the assignments below, so that milliseconds, buffer length and constant
        // describe the same duration.
        ms = 60;
        code = OPUS_FRAMESIZE_60_MS;
        break;
    }
    framingMs_ = ms;
    setBufferMs(ms);
    frameDurationCode_ = code;
}

bool OpusCodecEncoder::start() {
    ILogger *log = processLog();
    // A repeated start() keeps the existing encoder with the settings it was created with.
    if (encoder_ == nullptr) {
        int error = OPUS_OK;
        encoder_ = opus_encoder_create(engineRate_, 1, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
        if (error < 0 || encoder_ == nullptr) {
            if (encoder_ != nullptr) opus_encoder_destroy(encoder_);
            encoder_ = nullptr;
            if (log) log->error(tag(), "failed to create encoder err=%d, (%s)", error, opus_strerror(error));
            return false;
        }
        int result = opus_encoder_ctl(encoder_, OPUS_SET_APPLICATION(OPUS_APPLICATION_RESTRICTED_LOWDELAY));
        if (result < 0 && log) log->fatal(tag(), "OPUS_SET_APPLICATION failed, err=%d, (%s)", result, opus_strerror(result));
        result = opus_encoder_ctl(encoder_, OPUS_SET_BITRATE(bitRate_));
        if (result != OPUS_OK) {
            if (log) {
                log->error(tag(), "failed to create encoder - OPUS_SET_BITRATE failed err=%d, (%s)", result,
                           opus_strerror(result));
            }
        } else {
            result = opus_encoder_ctl(encoder_, OPUS_SET_EXPERT_FRAME_DURATION(frameDurationCode_));
            if (result != OPUS_OK) {
                if (log) log->error(tag(), "opus_encoder_ctl(OPUS_SET_EXPERT_FRAME_DURATION) failed - defaulting to 60ms");
                // The framing has to fall back together with the constant: encode() sizes its
                // input from the framing, and Opus rejects input shorter than the duration it was
                // set to.
                framingMs_ = 60;
                setBufferMs(60);
                frameDurationCode_ = OPUS_FRAMESIZE_60_MS;
                opus_encoder_ctl(encoder_, OPUS_SET_EXPERT_FRAME_DURATION(frameDurationCode_));
            }
            result = opus_encoder_ctl(encoder_, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
            if (result != OPUS_OK && log) {
                log->warning(tag(), "opus_encoder_ctl(OPUS_SET_SIGNAL) failed err=%d, (%s)", result, opus_strerror(result));
            }
            if (log) log->debug(tag(), "{%p} created encoder", this);
        }
    }
    return IEncoder::start();
}

void OpusCodecEncoder::stop() { release(); }

int64_t OpusCodecEncoder::encode(uint8_t *out, size_t outCapacity, uint64_t &samplesOut) {
    samplesOut = 0;
    if (encoder_ == nullptr || out == nullptr || outCapacity == 0) return 0;
    const int16_t *samples = nextPacketSamples();
    if (samples == nullptr) return 0;
    // Passed to Opus as the size limit of the packet, so the coder keeps within the caller's
    // buffer by itself and fitsOutput() is not needed.
    const size_t room = outCapacity < kMaxOpusPacketBytes ? outCapacity : kMaxOpusPacketBytes;
    opus_int32 bytes = opus_encode(encoder_, samples, static_cast<int>(packetCodecSamples()), out,
                                   static_cast<opus_int32>(room));
    if (bytes > 0) {
        // Consumes the samples only now that Opus has read them, and only on success.
        packetDone();
        // Counted in engine-format samples, unlike the count passed to opus_encode(), which is in
        // codec format.
        samplesOut = packetEngineSamples();
        return bytes;
    }
    // An error empties the pending PCM, so the next call does not run into the same samples again.
    // A result of 0 leaves them queued.
    if (bytes < 0) reset();
    if (ILogger *log = processLog()) log->warning(tag(), "encoder error %d", static_cast<int>(bytes));
    return 0;
}
