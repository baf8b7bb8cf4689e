// The group and bridge requests of the C interface: create, delete, join and
// leave groups, create and delete bridges. Each checks the library state,
// copies its text, writes its debug line and queues one task on apiCallQ
// (the topology requests through the call pacer) that calls the Engine.

#include <memory>
#include <string>

#include "foundation/i_logger.h"
#include "foundation/task_executor.h"
#include "tavrix.h"
#include "tavrix/capi/api_call_pacer.h"
#include "tavrix/capi/library_frame.h"
#include "tavrix/engine/engine.h"

namespace {

constexpr const char *kTag = LibraryFrame::kTag;
LibraryFrame &frame() { return LibraryFrame::instance(); }

enum class Route {
    // Straight to apiCallQ; the submission's outcome is not looked at.
    queue,
    // Through the pacer's topology lane; -4 when it refuses.
    paced,
    // Paced while the topology lane is paced, so that a deletion cannot
    // overtake the creation it follows; otherwise straight to apiCallQ.
    pacedWhenLaneIsPaced,
};

using EngineCall = void (Engine::*)(const char *);

// The shared body of the six requests. jsonArgument names a configuration
// text, null an id: the debug line shows a configuration as "-cfg-", for it
// carries secrets and is never logged here.
int32_t request(const char *exportName, const char *argument, const char *jsonArgument, Route route,
                EngineCall call) {
    LibraryFrame &f = frame();
    if (!f.guardInitialized(exportName)) return -2;
    if (!f.guardStarted(exportName)) return -5;
    std::string text = argument != nullptr ? argument : "";
    if (ILogger *logger = f.logger()) {
        logger->debug(kTag, "%s(%s)", exportName, jsonArgument != nullptr ? "-cfg-" : text.c_str());
    }
    if (jsonArgument != nullptr) f.noteTooDeepJson(exportName, jsonArgument, text.c_str());
    auto task = [text = std::move(text), call] {
        if (Engine *engine = frame().engine.load()) (engine->*call)(text.c_str());
    };
    ApiCallPacer &pacer = ApiCallPacer::instance();
    const bool paced = route == Route::paced ||
                       (route == Route::pacedWhenLaneIsPaced && pacer.intervalMs(ApiCallPacer::kLaneTopology) > 0);
    if (paced) return pacer.submit(exportName, ApiCallPacer::kLaneTopology, std::move(task)) ? 0 : -4;
    if (std::shared_ptr<TaskExecutor> apiCallQ = f.apiCallQ()) apiCallQ->submit(exportName, std::move(task));
    return 0;
}

}  // namespace

extern "C" {

TAVRIX_API int32_t tavrixCreateGroup(const char *groupConfigurationJson) {
    return runExport("tavrixCreateGroup", -1, [&] {
        return request("tavrixCreateGroup", groupConfigurationJson, "groupConfigurationJson", Route::paced,
                       &Engine::createGroup);
    });
}

TAVRIX_API int32_t tavrixDeleteGroup(const char *groupId) {
    return runExport("tavrixDeleteGroup", -1, [&] {
        return request("tavrixDeleteGroup", groupId, nullptr, Route::pacedWhenLaneIsPaced, &Engine::deleteGroup);
    });
}

TAVRIX_API int32_t tavrixJoinGroup(const char *groupId) {
    return runExport("tavrixJoinGroup", -1,
                     [&] { return request("tavrixJoinGroup", groupId, nullptr, Route::paced, &Engine::joinGroup); });
}

TAVRIX_API int32_t tavrixLeaveGroup(const char *groupId) {
    return runExport("tavrixLeaveGroup", -1,
                     [&] { return request("tavrixLeaveGroup", groupId, nullptr, Route::paced, &Engine::leaveGroup); });
}

TAVRIX_API int32_t tavrixCreateBridge(const char *bridgeConfigurationJson) {
    return runExport("tavrixCreateBridge", -1, [&] {
        return request("tavrixCreateBridge", bridgeConfigurationJson, "bridgeConfigurationJson", Route::paced,
                       &Engine::createBridge);
    });
}

TAVRIX_API int32_t tavrixDeleteBridge(const char *bridgeId) {
    return runExport("tavrixDeleteBridge", -1, [&] {
        return request("tavrixDeleteBridge", bridgeId, nullptr, Route::pacedWhenLaneIsPaced, &Engine::deleteBridge);
    });
}

}  // extern "C"
