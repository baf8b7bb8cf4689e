/*
 * Codes 8 kHz mono PCM into packets of blockCount_ MELPe rate-frames. start() creates the coder
 * state, limits the block count and derives the framing from it; encode() then takes a packet's
 * samples from the base class queue and writes the coded rate-frames back to back. The block count
 * has to be set before start(), which is where the framing is computed.
 */
#include "tavrix/codecs/melpe_encoder.h"

#include <cstring>

#include "foundation/i_logger.h"
#include "melpe/coder.h"
#include "tavrix/codecs/melpe_state_block.h"

MelpeEncoder::MelpeEncoder(int32_t rate) : rate_(rate) {
    blockCount_ = 1;
    // Stays 0 until start() derives the duration from the block count.
    framingMs_ = 0;
    setBufferMs(0);
}

MelpeEncoder::~MelpeEncoder() { release(); }

// 4096 bytes hold 585 rate-frames of 7 bytes or 372 of 11. The zero check also prevents a division
// by zero for an unsupported rate.
uint16_t MelpeEncoder::maxBlockCount(int32_t rate) {
    const int32_t bytes = melpe::melpeFrameBytes(rate);
    return bytes > 0 ? static_cast<uint16_t>(kMaxPacketBytes / static_cast<size_t>(bytes)) : 0;
}

void MelpeEncoder::release() {
    if (state_ == nullptr) return;
    state_.reset();
    frame_.reset();
    if (ILogger *log = processLog()) log->debug(tag(), "{%p} destroyed encoder", this);
}

bool MelpeEncoder::start() {
    const int32_t frameSamples = melpe::melpeFrameSamples(rate_);
    if (state_ == nullptr) {
        int32_t size = 0;
        melpe::melpeEncoderStateSize(&size);
        if (frameSamples > 0) state_ = allocateMelpeStateBlock(size);
        if (state_ == nullptr) {
            if (ILogger *log = processLog()) log->error(tag(), "failed to create encoder");
            return false;
        }
        // Sized for one rate-frame and freed together with the state, so a non-null state_ implies
        // a usable frame_.
        frame_ = std::make_unique<int16_t[]>(static_cast<size_t>(frameSamples));
        melpe::melpeEncoderInit(reinterpret_cast<melpe::MelpeEncoderState *>(state_.get()));
        if (ILogger *log = processLog()) log->debug(tag(), "{%p} created encoder", this);
    }
    if (blockCount_ < 1) blockCount_ = 1;
    const double frameMs = melpe::melpeFrameDurationMs(rate_);
    const uint16_t limit = maxBlockCount(rate_);
    if (blockCount_ > limit) {
        warnFramingCapped(static_cast<unsigned>(blockCount_ * frameMs), static_cast<unsigned>(limit * frameMs));
        blockCount_ = limit;
    }
    // The cast drops the half millisecond: 3 rate-frames of 22.5 ms give 67, not 67.5. Packet
    // sizes are computed from blockCount_, so this rounding loses no samples.
    setFramingMs(static_cast<uint16_t>(blockCount_ * frameMs));
    if (engineRate_ != 8000 || engineChannels_ != 1) {
        // Removes any earlier converter before IEncoder::start() creates one for the current
        // engine format.
        destroyResampler();
    }
    return IEncoder::start();
}

void MelpeEncoder::stop() { release(); }

void MelpeEncoder::addPcm(const int16_t *samples, size_t count, int32_t voice) {
    if (melpe::melpeFrameSamples(rate_) == 0) return;
    IEncoder::addPcm(samples, count, voice);
}

void MelpeEncoder::setFramingMs(uint16_t ms) {
    framingMs_ = ms;
    setBufferMs(ms);
}

// Uses the exact duration rather than framingMs_, which would be short by half a millisecond for
// odd counts at 2400 bit/s.
double MelpeEncoder::getSmoothingTxMs() { return melpe::melpeFrameDurationMs(rate_) * blockCount_; }

size_t MelpeEncoder::packetCodecSamples() {
    return static_cast<size_t>(blockCount_) * static_cast<size_t>(melpe::melpeFrameSamples(rate_));
}

size_t MelpeEncoder::packetEngineSamples() {
    if (engineRate_ < 8000 || engineChannels_ < 1) return 0;
    // Multiplies before dividing to keep precision: one 180-sample rate-frame for a 16 kHz stereo
    // engine is 180 * 2 * 16000 / 8000 = 720 samples.
    return packetCodecSamples() * static_cast<size_t>(engineChannels_) * static_cast<size_t>(engineRate_) / 8000;
}

int64_t MelpeEncoder::encode(uint8_t *out, size_t outCapacity, uint64_t &samplesOut) {
    samplesOut = 0;
    if (state_ == nullptr || out == nullptr) return 0;
    const size_t frameSamples = static_cast<size_t>(melpe::melpeFrameSamples(rate_));
    const size_t frameBytes = static_cast<size_t>(melpe::melpeFrameBytes(rate_));
    const size_t frames = blockCount_;
    const int16_t *samples = nextPacketSamples();
    if (samples == nullptr || frameSamples == 0 || frames == 0) return 0;
    // No packetDone() on this path, because fitsOutput() has already dropped the packet's audio.
    if (!fitsOutput(frames * frameBytes, outCapacity)) return 0;
    auto *state = reinterpret_cast<melpe::MelpeEncoderState *>(state_.get());
    for (size_t f = 0; f < frames; f++) {
        // The coder changes its input in place, so it gets a copy and the queue stays untouched.
        std::memcpy(frame_.get(), samples + f * frameSamples, frameSamples * sizeof(int16_t));
        melpe::melpeEncode(state, frame_.get(), 0, static_cast<int16_t>(rate_), out + f * frameBytes);
    }
    // Has to follow the loop, since samples points at the queued audio this consumes.
    packetDone();
    samplesOut = frames * frameSamples;
    return static_cast<int64_t>(frames * frameBytes);
}
