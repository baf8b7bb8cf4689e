#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "tavrix.h"

// The library's copy of the host's TavrixEventCallbacks. Each member is an
// atomic pointer, so a registration may overlap a delivery: the delivery
// sees the old or the new member, never a torn one. All null at process start;
// only a later registration replaces the copy.
class EventCallbackRecord {
public:
    static constexpr size_t kSlotCount = 70;

    static EventCallbackRecord &instance();

    // Copies all 70 members in order; null counts as a record of nulls.
    void registerCallbacks(const TavrixEventCallbacks *callbacks);
    // The member of a slot as the host gave it, or null.
    void *member(size_t slot) const;

private:
    EventCallbackRecord() = default;
    std::atomic<void *> members_[kSlotCount] = {};
};

static_assert(sizeof(TavrixEventCallbacks) == EventCallbackRecord::kSlotCount * sizeof(void *),
              "the callback record holds exactly 70 pointers");
