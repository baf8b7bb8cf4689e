// The C interface's file recording requests. Each checks the library state,
// copies its argument, writes its debug line and queues one task on apiCallQ,
// named after the export, that calls the Engine.

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "foundation/i_logger.h"
#include "foundation/task_executor.h"
#include "tavrix.h"
#include "tavrix/capi/library_frame.h"
#include "tavrix/engine/engine.h"

namespace {

constexpr const char *kTag = LibraryFrame::kTag;
LibraryFrame &frame() { return LibraryFrame::instance(); }

std::string copyText(const char *text) { return text != nullptr ? text : ""; }

// Catches everything (-1), then the two guards (-2, -5); logs the debug line
// and queues the Engine call on apiCallQ. The submission's outcome is not
// looked at.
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
        auto task = [copy = std::move(copy), call] {
            if (Engine *engine = frame().engine.load()) (engine->*call)(copy.c_str());
        };
        if (std::shared_ptr<TaskExecutor> apiCallQ = f.apiCallQ()) apiCallQ->submit(exportName, std::move(task));
        return 0;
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
