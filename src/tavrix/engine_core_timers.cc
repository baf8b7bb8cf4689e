#include "tavrix/engine.h"

#include "tavrix/i_high_res_timer_notification.h"

// Placeholder bodies: the core timers are being built.
void Engine::registerForHighResolutionTimer(IHighResTimerNotification *, uint64_t) {}
void Engine::unregisterFromHighResolutionTimer(IHighResTimerNotification *, uint64_t) {}
void Engine::stopCoreTimer(uint64_t) {}
void Engine::discardAllCoreTimers() {}
