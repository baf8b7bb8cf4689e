// The mission exports: both run the generation as a task on apiCallQ and
// block their caller until it has run. There is no started guard: missions
// work once tavrixInitialize has run.

#include <memory>
#include <string>

#include "foundation/i_logger.h"
#include "foundation/task_executor.h"
#include "tavrix.h"
#include "tavrix/capi/library_frame.h"
#include "tavrix/engine/engine.h"

namespace {

// Passes mission parameters from C callers to the engine and gives back the generated mission as
// the frame's result text. Both exports end in one internal function; the plain one fills the
// store, password and certificate parameters with empty texts. A shared request object takes the
// copied inputs to the queue's task and brings the output back. The exports answer a refused or
// failed call with an empty text, not with null.
constexpr const char *kTag = LibraryFrame::kTag;

LibraryFrame &frame() { return LibraryFrame::instance(); }

// A std::string must not be built from a null pointer, so a null argument is turned into the empty
// text here.
std::string text(const char *value) { return value != nullptr ? value : ""; }

// Used in both directions without a lock: the caller fills the inputs before submitting, the task
// writes output, and the caller reads it only after the wait has ended.
struct MissionRequest {
    std::string passphrase;
    int32_t count = 0;
    std::string relayHost;
    std::string missionName;
    std::string storeFile;
    std::string storePassword;
    std::string certificateId;
    // Stays empty when the task finds no engine, which the host then sees as an empty result.
    std::string output;
};

const char *internalGenerateMissionUsingCertStore(const char *passphrase, int32_t count, const char *relayHost,
                                                  const char *missionName, const char *storeFile,
                                                  const char *storePassword, const char *certificateId) {
    LibraryFrame &f = frame();
    ILogger *logger = f.logger();
    if (logger != nullptr) logger->debug(kTag, "internal_GenerateMissionUsingCertStore()");
    LibraryFrame::setResultText("");
    if (!f.librarySetUp.load()) return LibraryFrame::setResultText("");
    // This copy of the pointer keeps the executor alive for the whole wait, even if the frame lets
    // go of its own.
    std::shared_ptr<TaskExecutor> apiCallQ = f.apiCallQ();
    if (apiCallQ == nullptr) return LibraryFrame::setResultText("");
    // Nothing is sent to this queue here; its absence only shows that the initialisation has not
    // been done.
    if (f.apiNotificationQ() == nullptr) {
        if (logger != nullptr) logger->warning(kTag, "not initialized");
        return LibraryFrame::setResultText("");
    }
    // Waiting for apiCallQ from its own worker would never end; from a
    // callback or the engine's queue it would hold up every later event.
    if (f.onQueueThread(LibraryFrame::kAllQueues)) {
        if (logger != nullptr) logger->error(kTag, "missions cannot be generated from a library callback");
        return LibraryFrame::setResultText("");
    }

    auto request = std::make_shared<MissionRequest>();
    request->passphrase = text(passphrase);
    request->count = count;
    request->relayHost = text(relayHost);
    request->missionName = text(missionName);
    request->storeFile = text(storeFile);
    request->storePassword = text(storePassword);
    request->certificateId = text(certificateId);
    // The task holds its own reference to the request, so the strings it reads do not depend on
    // the caller's pointers.
    apiCallQ->submitAndWait("internal_GenerateMissionUsingCertStore", [request] {
        // Looked up when the task runs, not when it is queued, so a change made while it waited is
        // seen.
        Engine *engine = LibraryFrame::instance().engine.load();
        if (engine == nullptr) return;
        request->output = engine->generateMission(request->passphrase, request->count, request->relayHost,
                                                  request->missionName, request->storeFile,
                                                  request->storePassword, request->certificateId);
    });
    return LibraryFrame::setResultText(request->output);
}

// The null given to runExport marks a failure; it is replaced by the empty text, so hosts need no
// null check.
template <class F> const char *runTextExport(const char *exportName, F &&body) noexcept {
    const char *result = runExport(exportName, static_cast<const char *>(nullptr), std::forward<F>(body));
    return result != nullptr ? result : LibraryFrame::setResultText("");
}

}  // namespace

extern "C" {

TAVRIX_API const char *tavrixGenerateMission(const char *passphrase, int32_t audioGroupCount, const char *relayHost,
                                             const char *missionName) {
    return runTextExport("tavrixGenerateMission", [&] {
        if (ILogger *logger = frame().logger()) logger->debug(kTag, "tavrixGenerateMission()");
        return internalGenerateMissionUsingCertStore(passphrase, audioGroupCount, relayHost, missionName, "", "",
                                                     "");
    });
}

TAVRIX_API const char *tavrixGenerateMissionUsingCertStore(const char *passphrase, int32_t audioGroupCount,
                                                           const char *relayHost, const char *missionName,
                                                           const char *certStoreFileName,
                                                           const char *certStorePasswordHex,
                                                           const char *certificateId) {
    return runTextExport("tavrixGenerateMissionUsingCertStore", [&] {
        if (ILogger *logger = frame().logger()) logger->debug(kTag, "tavrixGenerateMissionUsingCertStore()");
        return internalGenerateMissionUsingCertStore(passphrase, audioGroupCount, relayHost, missionName,
                                                     certStoreFileName, certStorePasswordHex, certificateId);
    });
}

}  // extern "C"
