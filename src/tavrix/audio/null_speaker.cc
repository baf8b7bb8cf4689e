#include "tavrix/audio/null_speaker.h"

#include "config/engine_policy.h"
#include "foundation/i_logger.h"
#include "tavrix/audio/i_audio_engine.h"

namespace {
constexpr const char *kTag = "NullSpk";
} // namespace

NullSpeaker::~NullSpeaker() { close(); }

bool NullSpeaker::startDevice() {
    if (running_.load()) return true;
    if (ILogger *log = processLog()) log->debug(kTag, "{%p} startDevice", static_cast<void *>(this));
    start();
    running_.store(true);
    if (IAudioEngine *engine = getEngine()) engine->registerForHighResolutionTimer(this, kTickNanos);
    return true;
}

void NullSpeaker::stopDevice() { close(); }

void NullSpeaker::close() {
    if (!running_.exchange(false)) return;
    if (ILogger *log = processLog()) log->debug(kTag, "{%p} stopDevice", static_cast<void *>(this));
    if (IAudioEngine *engine = getEngine()) engine->unregisterFromHighResolutionTimer(this, kTickNanos);
}

void NullSpeaker::onTimerTick(uint64_t, uint64_t) {
    if (!running_.load()) return;
    int16_t block[kBlockSamples];
    mixSources(block, kBlockSamples, 0, 0);
}
