/*
 * Turns the engine's asynchronous mixing into a blocking read for the host. readBuffer asks for a
 * mix into block_ and sleeps on polled_, and onAudioPolled wakes it from whichever thread finished
 * the block. stopDevice and the destructor wake it too, with running_ cleared first.
 * pollOutstanding_ tells a finished mix from a wake-up caused by stopping.
 */
#include "tavrix/audio/application_speaker.h"

#include <algorithm>

#include "foundation/i_logger.h"

namespace {
constexpr const char *kTag = "ApplicationSpeaker";
constexpr int32_t kDestroyInstance = 2;
constexpr int32_t kStart = 3;
constexpr int32_t kStop = 4;
} // namespace

ApplicationSpeaker::~ApplicationSpeaker() {
    if (ILogger *log = processLog()) log->debug(kTag, "stop %d", getDeviceId());
    running_.store(false);
    polled_.notify();
    if (deviceCtlFunc_ != nullptr) {
        requestControl(kStop);
        if (getDeviceId() > 0 && getInstanceId() > 0) requestControl(kDestroyInstance);
    }
}

void ApplicationSpeaker::setDeviceCtlFunc(AudioDeviceControlFn controlFn) {
    if (ILogger *log = processLog()) log->debug(kTag, "setDeviceCtlFunc");
    deviceCtlFunc_ = controlFn;
}

void ApplicationSpeaker::requestControl(int32_t request) {
    deviceCtlFunc_(static_cast<uint16_t>(getDeviceId()), static_cast<uint16_t>(getInstanceId()), request, 0);
}

bool ApplicationSpeaker::startDevice() {
    if (ILogger *log = processLog()) log->debug(kTag, "start %d", getDeviceId());
    if (deviceCtlFunc_ == nullptr) return false;
    start();
    running_.store(true);
    starting_ = false;
    const bool started = deviceCtlFunc_(static_cast<uint16_t>(getDeviceId()), static_cast<uint16_t>(getInstanceId()),
                                        kStart, 0) == 0;
    if (!started) running_.store(false);
    return started;
}

void ApplicationSpeaker::stopDevice() {
    if (ILogger *log = processLog()) log->debug(kTag, "stop %d", getDeviceId());
    running_.store(false);
    polled_.notify();
    if (deviceCtlFunc_ != nullptr) requestControl(kStop);
}

uint32_t ApplicationSpeaker::readBuffer(int16_t *buffer, uint32_t count) {
    std::lock_guard<std::mutex> lock(readMutex_);
    // Reset before running_ is tested: a stop clears running_ and then notifies, so it is either
    // seen by the test below or its notify lands after this reset and ends the wait.
    polled_.reset();
    if (!isStarting() && (!running_.load() || faultTimeMs() != 0)) return 0;
    // The block still belongs to a mix that has not finished.
    if (pollOutstanding_.load()) return 0;
    if (buffer == nullptr || count == 0) return 0;
    // Growing can move the storage, which is allowed only because no unfinished mix holds a
    // pointer into it.
    if (block_.size() < count) block_.resize(count);
    polledCount_.store(0);
    // Set before the request, since the completion can arrive inside pollIntoV2 itself.
    pollOutstanding_.store(true);
    pollIntoV2(block_.data(), count, 0, 0);
    polled_.wait();
    if (!running_.load() || pollOutstanding_.load()) return 0;
    const uint32_t n = std::min(polledCount_.load(), count);
    std::copy(block_.begin(), block_.begin() + n, buffer);
    return n;
}

void ApplicationSpeaker::onAudioPolled(uint32_t count, uint64_t, uint64_t) {
    // The count goes in before the flag is cleared, because the reader checks the flag first and
    // then uses the count.
    polledCount_.store(count);
    pollOutstanding_.store(false);
    polled_.notify();
}
