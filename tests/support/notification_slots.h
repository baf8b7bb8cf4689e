#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "tavrix/group/notification_events.h"

// The slot of the callback record member of that name ("onGroupCreated" 7).
inline size_t slotOf(const std::string &name) {
    static const std::map<std::string, size_t> table = {
#define TAVRIX_SLOT_ENTRY(name, slot, kind) {#name, slot},
        TAVRIX_ALL_NOTIFICATIONS(TAVRIX_SLOT_ENTRY)
#undef TAVRIX_SLOT_ENTRY
    };
    return table.at(name);
}
