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
    ILogger *log = processLog();
    if (log) log->debug(kTag, "{%p} startDevice", static_cast<void *>(this));
    start();
    running_.store(true);
    IAudioEngine *engine = getEngine();
    if (engine == nullptr || engine->registerForHighResolutionTimer(this, kTickNanos)) return true;
    // Not started: nothing would drain the sources. The fault time, as any
    // device's that fails to open, has the abstracted speaker above restart
    // this one once it is 500 ms old. A stop racing the start reports itself.
    running_.store(false);
    starting_ = false;
    setFaultTimeMs(nowMs());
    if (engine->isRunning()) {
        if (log) log->error(kTag, "{%p} cannot start the speaker timer", static_cast<void *>(this));
    }
    return false;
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
