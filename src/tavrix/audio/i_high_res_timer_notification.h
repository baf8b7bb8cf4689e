#pragma once

#include <cstdint>

// A registrant of the engine's core timers. Every tick of its period calls,
// on "engineMainQ", onTimerTickBegin(value + 1) on all registrants of that
// period, then onTimerTick(value), then onTimerTickEnd(value + 1); the begin
// and end calls go only to registrants with tick boundaries.
// Reference-counted registrants keep themselves alive while registered
// through timerAddRef/timerRelease.
class IHighResTimerNotification {
public:
    virtual ~IHighResTimerNotification() = default;
    virtual void onTimerTickBegin(uint64_t intervalNanos, uint64_t tick) = 0;
    virtual void onTimerTick(uint64_t intervalNanos, uint64_t tick) = 0;
    virtual void onTimerTickEnd(uint64_t intervalNanos, uint64_t tick) = 0;
    virtual void timerAddRef() = 0;
    virtual void timerRelease() = 0;
    // false when onTimerTickBegin and onTimerTickEnd do nothing: the ticks
    // then call only onTimerTick. Asked once, at registration. With
    // hundreds of groups a tick would otherwise touch every registrant three
    // times, each time after the others have pushed it out of the cache.
    // Such a registrant marks its empty begin and end final: an override in
    // a class beneath it would never be called.
    virtual bool hasTickBoundaries() const { return true; }
};
