/*
 * Connects a control function supplied by the host to the capture chain. start readies the
 * inherited converter and then asks the host to begin, the host pushes samples through
 * writeBuffer, and stop or destruction tells it to end. The control function must be set before
 * start, which otherwise fails. Requests carry both ids cut to 16 bits.
 */
#include "tavrix/audio/application_microphone.h"

#include "foundation/i_logger.h"
#include "tavrix/codecs/resampler.h"

namespace {
constexpr const char *kTag = "ApplicationMicrophone";
constexpr int32_t kDestroyInstance = 2;
constexpr int32_t kStart = 3;
constexpr int32_t kStop = 4;
} // namespace

ApplicationMicrophone::~ApplicationMicrophone() {
    if (ILogger *log = processLog()) log->debug(kTag, "stop %d", getDeviceId());
    AudioInput::stop();
    if (deviceCtlFunc_ != nullptr) {
        requestControl(kStop);
        // Instance ids start at 1, so there is nothing to destroy while either id is unset.
        if (getDeviceId() > 0 && getInstanceId() > 0) requestControl(kDestroyInstance);
    }
}

void ApplicationMicrophone::setDeviceCtlFunc(AudioDeviceControlFn controlFn) {
    if (ILogger *log = processLog()) log->debug(kTag, "setDeviceCtlFunc");
    deviceCtlFunc_ = controlFn;
}

// Calls through the pointer unchecked, so callers test it first. The host's result is discarded,
// which is why start makes its own call.
void ApplicationMicrophone::requestControl(int32_t request) {
    deviceCtlFunc_(static_cast<uint16_t>(getDeviceId()), static_cast<uint16_t>(getInstanceId()), request, 0);
}

bool ApplicationMicrophone::start() {
    if (ILogger *log = processLog()) log->debug(kTag, "start %d", getDeviceId());
    // The base runs first so that the converter exists before the host is told to start and
    // delivers its first block.
    if (deviceCtlFunc_ == nullptr || !AudioInput::start()) return false;
    return deviceCtlFunc_(static_cast<uint16_t>(getDeviceId()), static_cast<uint16_t>(getInstanceId()), kStart, 0) ==
           0;
}

void ApplicationMicrophone::stop() {
    if (ILogger *log = processLog()) log->debug(kTag, "stop %d", getDeviceId());
    AudioInput::stop();
    if (deviceCtlFunc_ != nullptr) requestControl(kStop);
}

uint32_t ApplicationMicrophone::writeBuffer(const int16_t *samples, uint32_t count) {
    if (samples == nullptr || count == 0) return count;
    if (resampler_ != nullptr) {
        const size_t converted =
            resampler_->process(samples, count, resampleBuffer_.get(), static_cast<size_t>(resampleBufferSamples_));
        if (converted > 0) notifyTargets(resampleBuffer_.get(), converted);
    } else {
        notifyTargets(samples, count);
    }
    return count;
}
