/*
 * Macro-made overrides pass each notification to the record() overload that fits its argument
 * types; this builds an Event and appends it to one vector under a mutex. The query methods work
 * on a copy taken by events(), so they search without holding the lock while other threads go on
 * notifying.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tavrix/engine/i_bridge_notifications.h"
#include "tavrix/engine/i_zuvanpoint_notifications.h"
#include "tavrix/group/i_group_notifications.h"

// The Engine's group, bridge and relay-link subscriber for tests: keeps every
// call with copies of its arguments. Thread-safe.
class RecordingEngineSubscriber : public IGroupNotifications,
                                  public IBridgeNotifications,
                                  public IZuvanpointNotifications {
public:
    struct Event {
        std::string name;
        std::string id;
        // The operation's JSON (empty when it has none) and extra ("<null>"
        // for a null extra).
        std::string json;
        std::string extra;
        // A count goes into first alone; a pair of int32_t values fills first and second. Both
        // stay 0 for calls that carry no numbers.
        int64_t first = 0;
        int64_t second = 0;
        std::vector<uint8_t> bytes;
    };

// The kind picks the parameter list and the matching argument list by token pasting, and #name
// stores the method's own name. A kind with new argument types needs a record() overload that
// accepts them.
#define TAVRIX_RECORD_EVENT(name, slot, kind) \
    void name(TAVRIX_PARAMS_##kind) override { record(#name, TAVRIX_ARGS_##kind); }
    TAVRIX_GROUP_NOTIFICATIONS(TAVRIX_RECORD_EVENT)
    TAVRIX_BRIDGE_NOTIFICATIONS(TAVRIX_RECORD_EVENT)
    TAVRIX_ZUVANPOINT_NOTIFICATIONS(TAVRIX_RECORD_EVENT)
#undef TAVRIX_RECORD_EVENT

    std::vector<Event> events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    // "name id" of every event, in order.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        // The temporary vector lives until the loop ends, and the lock is already released by
        // then.
        for (const auto &e : events()) out.push_back(e.name + " " + e.id);
        return out;
    }
    std::vector<Event> named(const std::string &name) const {
        std::vector<Event> out;
        for (const auto &e : events()) {
            if (e.name == name) out.push_back(e);
        }
        return out;
    }
    size_t count(const std::string &name) const { return named(name).size(); }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
    }

private:
    // Building a std::string from a null pointer is undefined, so null gets a visible text that
    // also sets it apart from an empty extra.
    static std::string shown(const char *text) { return text != nullptr ? text : "<null>"; }
    void add(Event e) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(e));
    }
    // Only extra may be null here; name, id and json are assigned to strings directly.
    static Event make(const char *name, const char *id, const char *json, const char *extra) {
        Event e;
        e.name = name;
        e.id = id;
        e.json = json;
        e.extra = shown(extra);
        return e;
    }
    void record(const char *name, const char *id, const char *extra) { add(make(name, id, "", extra)); }
    void record(const char *name, const char *id, const char *json, const char *extra) {
        add(make(name, id, json, extra));
    }
    void record(const char *name, const char *id, uint64_t count, const char *extra) {
        Event e = make(name, id, "", extra);
        e.first = static_cast<int64_t>(count);
        add(std::move(e));
    }
    void record(const char *name, const char *id, int32_t a, int32_t b, const char *extra) {
        Event e = make(name, id, "", extra);
        e.first = a;
        e.second = b;
        add(std::move(e));
    }
    void record(const char *name, const char *id, const char *json, const uint8_t *bytes, uint64_t size,
                const char *extra) {
        Event e = make(name, id, json, extra);
        // With size 0 the pointer is not touched, so it may be null then.
        if (size != 0) e.bytes.assign(bytes, bytes + size);
        add(std::move(e));
    }
    void record(const char *name, const char *id, const uint8_t *bytes, uint64_t size, const char *extra) {
        record(name, id, "", bytes, size, extra);
    }

    // Mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};
