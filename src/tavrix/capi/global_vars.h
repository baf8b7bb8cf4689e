#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "tavrix/engine/engine_globals.h"

class ApplicationHighResTimerNotification;
class CertStore;
namespace Crypto {
class SigningIdentityCache;
}

// Run states of the engine behind the C interface.
enum RunState : int32_t {
    rsStopped = 0,
    rsStarting = 1,
    rsStarted = 2,
    rsStopping = 3,
};

// "rsStopped" .. "rsStopping"; "***UNKNOWN***" for any other value.
const char *runStateName(int32_t state);

// The library-wide record behind the C interface, made at library set-up and
// destroyed at tear-down. Any thread may read it while the library is set up.
class GlobalVars {
public:
    GlobalVars();
    virtual ~GlobalVars();
    GlobalVars(const GlobalVars &) = delete;
    GlobalVars &operator=(const GlobalVars &) = delete;

    // The library's recursive mutex. (The discovery manager keeps its own
    // lock and its own lists of fetches in flight.)
    std::recursive_mutex mutex;
    // TAVRIX_LOG_ARGS_CLASSES upper-cased; empty selects nothing.
    std::string logArgsClasses;
    // The library's one certificate store, made empty and not loaded; the
    // engine borrows it.
    std::unique_ptr<CertStore> certStore;
    // The identities tavrixGenerateSignature signs with, held per texts.
    std::unique_ptr<Crypto::SigningIdentityCache> signingIdentities;
    // Written by the exports, the stop task on apiCallQ and the engine's stop
    // path on engineMainQ.
    std::atomic<int32_t> runState{rsStopped};
    // The application high-resolution timer registration, holding the
    // library's reference; null when none. Read and swapped only under
    // appHighResTimerMutex; appHighResTimerIdle is signalled whenever a call
    // of an application timer function ends.
    ApplicationHighResTimerNotification *appHighResTimer = nullptr;
    std::mutex appHighResTimerMutex;
    std::condition_variable appHighResTimerIdle;
    // The engine's flag (engine_globals.h), set again at every set-up.
    std::atomic<bool> &networkSystemOnline = engineGlobals().networkSystemOnline;
};
