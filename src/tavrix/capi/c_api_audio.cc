// The sample exchange of the host's application audio devices. Both run on
// the host's calling thread (typically its own audio threads) and write no
// log line on success: they are called many times a second.

#include <cstdint>

#include "tavrix.h"
#include "tavrix/capi/library_frame.h"
#include "tavrix/engine/engine.h"

namespace {

LibraryFrame &frame() { return LibraryFrame::instance(); }

}  // namespace

extern "C" {

TAVRIX_API int32_t tavrixAudioDeviceReadBuffer(int16_t deviceId, int16_t instanceId, int16_t *buffer,
                                               uint64_t sampleCount) {
    return runExport("tavrixAudioDeviceReadBuffer", -1, [&]() -> int32_t {
        LibraryFrame &f = frame();
        if (!f.guardInitialized("tavrixAudioDeviceReadBuffer")) return -2;
        Engine *engine = f.engine.load();
        if (engine == nullptr) return -2;
        return engine->audioDeviceReadBuffer(static_cast<uint16_t>(deviceId), static_cast<uint16_t>(instanceId),
                                             buffer, sampleCount);
    });
}

TAVRIX_API int32_t tavrixAudioDeviceWriteBuffer(int16_t deviceId, int16_t instanceId, const int16_t *samples,
                                                uint64_t sampleCount) {
    return runExport("tavrixAudioDeviceWriteBuffer", -1, [&]() -> int32_t {
        LibraryFrame &f = frame();
        if (!f.guardInitialized("tavrixAudioDeviceWriteBuffer")) return -2;
        Engine *engine = f.engine.load();
        if (engine == nullptr) return -2;
        return engine->audioDeviceWriteBuffer(static_cast<uint16_t>(deviceId), static_cast<uint16_t>(instanceId),
                                              samples, sampleCount);
    });
}

}  // extern "C"
