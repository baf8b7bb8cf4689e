/*
 * Keeps the host's callback pointers in one process-wide table that a registration overwrites slot
 * by slot and readers query by index.
 */
#include "tavrix/capi/event_callback_record.h"

#include <cstring>

EventCallbackRecord &EventCallbackRecord::instance() {
    // Never destroyed: deliveries may still run while the process exits.
    static EventCallbackRecord *record = new EventCallbackRecord();
    return *record;
}

void EventCallbackRecord::registerCallbacks(const TavrixEventCallbacks *callbacks) {
    void *members[kSlotCount] = {};
    if (callbacks != nullptr) {
        std::memcpy(members, callbacks, sizeof(members));
    }
    // Slots change one at a time, so a reader may meet new and old members side by side.
    for (size_t slot = 0; slot < kSlotCount; ++slot) {
        members_[slot].store(members[slot], std::memory_order_release);
    }
}

void *EventCallbackRecord::member(size_t slot) const {
    return slot < kSlotCount ? members_[slot].load(std::memory_order_acquire) : nullptr;
}
