/*
 * Makes and ends the library-wide record: construction creates the certificate store and identity
 * cache, destruction gives up the timer registration's reference.
 */
#include "tavrix/capi/global_vars.h"

#include <utility>

#include "shared/cert_store.h"
#include "shared/signing_identity_cache.h"
#include "tavrix/capi/application_high_res_timer_notification.h"

const char *runStateName(int32_t state) {
    switch (state) {
    case rsStopped:
        return "rsStopped";
    case rsStarting:
        return "rsStarting";
    case rsStarted:
        return "rsStarted";
    case rsStopping:
        return "rsStopping";
    default:
        return "***UNKNOWN***";
    }
}

GlobalVars::GlobalVars()
    : certStore(std::make_unique<CertStore>()), signingIdentities(std::make_unique<Crypto::SigningIdentityCache>()) {
    // The member is a reference, so this sets the engine's own flag.
    networkSystemOnline = true;
}

GlobalVars::~GlobalVars() {
    ApplicationHighResTimerNotification *timer = nullptr;
    {
        std::lock_guard<std::mutex> lock(appHighResTimerMutex);
        // Emptied under the mutex but released after it, so the release here runs without the
        // lock.
        std::swap(timer, appHighResTimer);
    }
    if (timer != nullptr) timer->timerRelease();
}
