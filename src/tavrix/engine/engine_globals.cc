/*
 * Builds the shared values on first use, once even across threads.
 */
#include "tavrix/engine/engine_globals.h"

EngineGlobals &engineGlobals() {
    static EngineGlobals globals;
    return globals;
}
