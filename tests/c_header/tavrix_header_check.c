/* Compiled as C: the public header must stay plain C. */
#include <stddef.h>

#include "tavrix.h"

static void onStarted(const char *json) { (void)json; }

int tavrixHeaderCheck(void) {
    TavrixEventCallbacks callbacks = {0};
    callbacks.onEngineStarted = onStarted;
    return (int)(sizeof(callbacks) / sizeof(void *)) + (offsetof(TavrixEventCallbacks, onEngineAudioDeviceEvent) > 0);
}
