// The application high-resolution timer exports: one host function called on
// the engine's core timer of the period the host chose.

#include <cstdint>
#include <memory>
#include <mutex>

#include "foundation/i_logger.h"
#include "foundation/task_executor.h"
#include "tavrix.h"
#include "tavrix/capi/api_lifecycle.h"
#include "tavrix/capi/application_high_res_timer_notification.h"
#include "tavrix/capi/global_vars.h"
#include "tavrix/capi/library_frame.h"
#include "tavrix/engine/engine.h"

namespace {

constexpr const char *kTag = LibraryFrame::kTag;
constexpr const char *kRegisterName = "tavrixRegisterForHighResolutionTimerNative";
constexpr const char *kUnregisterName = "tavrixUnregisterFromHighResolutionTimerNative";

LibraryFrame &frame() { return LibraryFrame::instance(); }

// Calls of application timer functions under way on this thread. An
// unregistration made from inside one cannot wait for it to end.
thread_local int32_t callsOnThisThread = 0;

// Holds one reference on the notification and drops it when the last copy
// goes, also when the task carrying it is dropped unrun.
std::shared_ptr<ApplicationHighResTimerNotification> holdReference(ApplicationHighResTimerNotification *timer) {
    return std::shared_ptr<ApplicationHighResTimerNotification>(
        timer, [](ApplicationHighResTimerNotification *held) { held->timerRelease(); });
}

// The dispatch routine of every application timer notification: calls the
// function of the registration current at this moment, if any. The
// registration is held by a reference and counted as busy for the call, so
// an unregistration neither frees it nor returns while the call runs.
void dispatchApplicationTimer(int32_t code, uint64_t, uint64_t value) {
    GlobalVars *globals = frame().globals();
    if (globals == nullptr) return;
    ApplicationHighResTimerNotification *current = nullptr;
    {
        std::lock_guard<std::mutex> lock(globals->appHighResTimerMutex);
        current = globals->appHighResTimer;
        if (current == nullptr || current->applicationFunction() == nullptr) return;
        current->timerAddRef();
        current->callsInProgress += 1;
    }
    callsOnThisThread += 1;
    current->applicationFunction()(code, value);
    callsOnThisThread -= 1;
    {
        std::lock_guard<std::mutex> lock(globals->appHighResTimerMutex);
        current->callsInProgress -= 1;
    }
    globals->appHighResTimerIdle.notify_all();
    current->timerRelease();
}

// Clears the registration and hands over the library's reference to it (null
// when none was registered, or when `only` is given and another one is
// registered). From then on no dispatch finds it; a call that found it
// already ends before this returns. Called from inside that call, waiting
// would never end: the call under way is then the last.
std::shared_ptr<ApplicationHighResTimerNotification> takeRegistration(
    const ApplicationHighResTimerNotification *only = nullptr) {
    GlobalVars *globals = frame().globals();
    if (globals == nullptr) return nullptr;
    ApplicationHighResTimerNotification *previous = nullptr;
    {
        std::unique_lock<std::mutex> lock(globals->appHighResTimerMutex);
        previous = globals->appHighResTimer;
        if (previous == nullptr || (only != nullptr && previous != only)) return nullptr;
        globals->appHighResTimer = nullptr;
        if (callsOnThisThread == 0) {
            globals->appHighResTimerIdle.wait(lock, [previous] { return previous->callsInProgress == 0; });
        }
    }
    return holdReference(previous);
}

// Queues on apiCallQ the engine's release of a registration taken back.
void queueEngineUnregistration(TaskExecutor *apiCallQ,
                               const std::shared_ptr<ApplicationHighResTimerNotification> &held) {
    if (apiCallQ == nullptr) return;
    apiCallQ->submit(kUnregisterName, [held] {
        if (Engine *engine = frame().engine.load()) {
            engine->unregisterFromHighResolutionTimer(held.get(), held->intervalNanos());
        }
    });
}

// The body of a registration's task on apiCallQ. A registration the engine
// refuses never ticks: it is taken back (unless another one has replaced it
// since), so that the host's next call registers again instead of being
// refused with -9. A refusal by a stopped engine is the stop's, which takes
// the registration back itself and says so; one by a running engine is a
// timer without a thread.
void registerWithEngine(const std::shared_ptr<ApplicationHighResTimerNotification> &held) {
    Engine *engine = frame().engine.load();
    if (engine == nullptr || engine->registerForHighResolutionTimer(held.get(), held->intervalNanos())) return;
    const bool running = engine->isRunning();
    takeRegistration(held.get());
    ILogger *logger = frame().logger();
    if (running && logger != nullptr) {
        logger->error(kTag, "%s cannot start the timer of %llu ms", kRegisterName,
                      static_cast<unsigned long long>(held->intervalNanos() / 1000000ULL));
    }
}

// The registration is taken back whatever the run state: once this has
// returned, the function is not called again, also when a stop began since
// the guard passed (-5; the stop lets go of the engine's side).
int32_t unregisterTimer() {
    LibraryFrame &f = frame();
    if (!f.guardInitialized(kUnregisterName)) return -2;
    if (!f.guardStarted(kUnregisterName)) return -5;
    if (ILogger *logger = f.logger()) logger->debug(kTag, "tavrixUnregisterFromHighResolutionTimerNative()");
    // Taken, and any call under way waited for, before the run-state step,
    // which must not wait: the call may itself call the library.
    std::shared_ptr<ApplicationHighResTimerNotification> held = takeRegistration();
    return f.runWhileStarted(kUnregisterName, [&held](TaskExecutor *apiCallQ) {
        if (held != nullptr) queueEngineUnregistration(apiCallQ, held);
        return 0;
    });
}

int32_t registerTimer(uint32_t intervalMs, TavrixHighResTimerFunction fn) {
    LibraryFrame &f = frame();
    if (!f.guardInitialized(kRegisterName)) return -2;
    if (!f.guardStarted(kRegisterName)) return -5;
    if (ILogger *logger = f.logger()) logger->debug(kTag, "tavrixRegisterForHighResolutionTimerNative(%u)", intervalMs);
    if (intervalMs == 0 || fn == nullptr) return unregisterTimer();
    GlobalVars *globals = f.globals();
    if (globals == nullptr) return -2;
    const uint64_t intervalNanos = static_cast<uint64_t>(intervalMs) * 1000000ULL;
    // The registration and its task are made in one step against a stop:
    // a stop then either comes after the task, and ends the registration
    // with the engine's, or refuses the request before anything is
    // registered. Made after the stop's end of registrations, it would stay
    // on a stopped engine, never called, and refuse the next one after a
    // start with -9.
    return f.runWhileStarted(kRegisterName, [globals, intervalNanos, fn](TaskExecutor *apiCallQ) -> int32_t {
        ApplicationHighResTimerNotification *timer = nullptr;
        {
            std::lock_guard<std::mutex> lock(globals->appHighResTimerMutex);
            if (globals->appHighResTimer != nullptr) return -9;
            timer = new ApplicationHighResTimerNotification(intervalNanos, &dispatchApplicationTimer, fn);
            timer->timerAddRef();  // the library's
            globals->appHighResTimer = timer;
            timer->timerAddRef();  // the registering task's, below
        }
        std::shared_ptr<ApplicationHighResTimerNotification> held = holdReference(timer);
        if (apiCallQ != nullptr) {
            apiCallQ->submit(kRegisterName, [held] { registerWithEngine(held); });
        }
        return 0;
    });
}

}  // namespace

void endApplicationTimerRegistration() {
    // The stopped engine has already dropped its own reference with the core
    // timer; the library's goes with the registration.
    takeRegistration();
}

extern "C" {

TAVRIX_API int32_t tavrixRegisterForHighResolutionTimerNative(uint32_t intervalMs, TavrixHighResTimerFunction fn) {
    return runExport(kRegisterName, -1, [intervalMs, fn] { return registerTimer(intervalMs, fn); });
}

TAVRIX_API int32_t tavrixUnregisterFromHighResolutionTimerNative(void) {
    return runExport(kUnregisterName, -1, [] { return unregisterTimer(); });
}

}  // extern "C"
