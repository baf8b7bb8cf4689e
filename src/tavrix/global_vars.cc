/*
 * Gives run states printable names, with a fixed marker for unknown values, and creates the
 * certificate store along with the globals.
 */
#include "tavrix/global_vars.h"

#include "shared/cert_store.h"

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

GlobalVars::GlobalVars() : certStore(std::make_unique<CertStore>()) {}

// Defaulted here because destroying the store needs CertStore's full definition.
GlobalVars::~GlobalVars() = default;
