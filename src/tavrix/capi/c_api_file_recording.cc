// The C interface's file recording requests. Each checks the library state,
// copies its argument, writes its debug line and queues one task on apiCallQ,
// named after the export, that calls the Engine.

#include <functional>
#include <string>
#include <utility>

#include "foundation/i_logger.h"
#include "tavrix.h"
#include "tavrix/capi/library_frame.h"
#include "tavrix/engine/engine.h"

namespace {

constexpr const char *kTag = LibraryFrame::kTag;
LibraryFrame &frame() { return LibraryFrame::instance(); }

std::string copyText(const char *text) { return text != nullptr ? text : ""; }

// Catches everything (-1), then the two guards (-2, -5); logs the debug line
// and queues the Engine call on apiCallQ while the engine is started (-5 when
// a stop has begun since the guard passed).
// jsonArgument names a JSON text, null an id.
int32_t queueRequest(const char *exportName, const char *text, const char *jsonArgument,
                     void (Engine::*call)(const char *)) {
    return runExport(exportName, -1, [&]() -> int32_t {
        LibraryFrame &f = frame();
        if (!f.guardInitialized(exportName)) return -2;
        if (!f.guardStarted(exportName)) return -5;
        std::string copy = copyText(text);
        if (ILogger *logger = f.logger()) logger->debug(kTag, "%s(%s)", exportName, copy.c_str());
        if (jsonArgument != nullptr) f.noteTooDeepJson(exportName, jsonArgument, copy.c_str());
        return f.queueWhileStarted(exportName, [copy = std::move(copy), call] {
            if (Engine *engine = frame().engine.load()) (engine->*call)(copy.c_str());
        });
    });
}

}  // namespace

extern "C" {

TAVRIX_API int32_t tavrixBeginFileRecording(const char *requestJson) {
    return queueRequest("tavrixBeginFileRecording", requestJson, "requestJson", &Engine::beginFileRecording);
}

TAVRIX_API int32_t tavrixEndFileRecording(const char *recordingId) {
    return queueRequest("tavrixEndFileRecording", recordingId, nullptr, &Engine::endFileRecording);
}

}  // extern "C"
