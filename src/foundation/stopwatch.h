#pragma once

#include <cstdint>

namespace Utils {

// Nanosecond stopwatch on the monotonic clock. Not synchronised: one owner thread.
class Stopwatch {
public:
    explicit Stopwatch(bool autoStart = true);
    virtual ~Stopwatch() = default;

    void restart();
    void stop();
    double elapsedNs() const;
    double elapsedMs() const { return elapsedNs() / 1000000.0; }
    bool isRunning() const { return running_; }

private:
    uint64_t beginNs_ = 0;
    uint64_t stopNs_ = 0;
    bool running_ = false;
};

}  // namespace Utils
