#pragma once

#include <cstdint>

#include "foundation/reference_counted_object.h"
#include "tavrix/audio/i_high_res_timer_notification.h"

// The host's high-resolution timer as a core-timer registrant: each of the
// three calls of a tick goes to the dispatch routine with its code (1 Begin,
// 2 Tick, 3 End), the interval and the tick value. The dispatch decides which
// application function, if any, is called. Reference counted: the library
// and the engine each hold one while they keep it.
class ApplicationHighResTimerNotification : public IHighResTimerNotification, public ReferenceCountedObject {
public:
    using Dispatch = void (*)(int32_t code, uint64_t intervalNanos, uint64_t value);
    using ApplicationFunction = void (*)(int32_t code, uint64_t value);

    ApplicationHighResTimerNotification(uint64_t intervalNanos, Dispatch dispatch, ApplicationFunction function)
        : intervalNanos_(intervalNanos), dispatch_(dispatch), function_(function) {}

    void onTimerTickBegin(uint64_t intervalNanos, uint64_t tick) override { dispatch(1, intervalNanos, tick); }
    void onTimerTick(uint64_t intervalNanos, uint64_t tick) override { dispatch(2, intervalNanos, tick); }
    void onTimerTickEnd(uint64_t intervalNanos, uint64_t tick) override { dispatch(3, intervalNanos, tick); }
    void timerAddRef() override { addRef(); }
    void timerRelease() override { release(); }

    uint64_t intervalNanos() const { return intervalNanos_; }
    ApplicationFunction applicationFunction() const { return function_; }

    // Dispatches of this notification's function under way; written under
    // the library's timer mutex.
    int32_t callsInProgress = 0;

private:
    void dispatch(int32_t code, uint64_t intervalNanos, uint64_t value) {
        if (dispatch_ != nullptr) dispatch_(code, intervalNanos, value);
    }

    const uint64_t intervalNanos_;
    const Dispatch dispatch_;
    const ApplicationFunction function_;
};
