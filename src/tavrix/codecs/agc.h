#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/smart_buffer.h"
#include "tavrix/codecs/apm_channel.h"

namespace AudioUtils {

// Automatic gain control over the library's gain control, one mono instance
// per channel. Audio is queued and processed in blocks of 80 samples per
// channel at 8000 Hz and 160 at 16000 Hz (10 ms), so output lags input by up
// to one block; read() hands out what has been processed.
// One user at a time.
class Agc {
public:
    Agc();
    ~Agc();
    Agc(const Agc &) = delete;
    Agc &operator=(const Agc &) = delete;

    // mode 1 adaptive analog, 2 adaptive digital, 3 fixed digital. minLevel
    // and maxLevel are the analog level limits. False (with an error line)
    // for another mode, a rate other than 8000/16000, a channel count other
    // than 1/2, or settings the library refuses.
    bool init(int32_t rate, int32_t channels, int32_t mode, int32_t minLevel, int32_t maxLevel,
              int32_t compressionGainDb, bool enableLimiter, int32_t targetLevelDb);

    // Queues n samples (interleaved when stereo) and processes every whole
    // block. A block the library fails drops the queued input.
    void process(const int16_t *samples, size_t n);

    // Moves min(n, processed) samples to dst; returns the count.
    size_t read(int16_t *dst, size_t n);

    size_t blockSamples() const { return blockSamples_; }
    size_t queuedOutput() const { return static_cast<size_t>(output_.length()); }

private:
    struct Channel {
        ApmChannel apm;
        SmartBuffer<int16_t> input;
        int analogLevel = 0;
    };

    bool configureChannel(Channel &channel, int32_t rate, int32_t mode, int32_t minLevel, int32_t maxLevel,
                          int32_t compressionGainDb, bool enableLimiter, int32_t targetLevelDb);
    bool processBlock(Channel &channel, int16_t *block);
    void dropInput();

    int32_t channels_ = 0;
    int32_t mode_ = 0;
    size_t blockSamples_ = 0;
    Channel channel_[2];
    SmartBuffer<int16_t> output_;
    std::vector<int16_t> left_;
    std::vector<int16_t> right_;
    std::vector<int16_t> interleaved_;
};

} // namespace AudioUtils
