#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tavrix.h"

// A host's callback record for tests: every member of the record it hands out
// stores the call (slot, copies of the arguments, calling thread). The C
// callbacks are plain functions, so there is one recorder per process.
class HostCallbackRecorder {
public:
    struct Event {
        size_t slot = 0;
        // Text arguments in call order (id, JSON, extra, ...); a null text
        // is recorded as "<null>" so that tests can see it.
        std::vector<std::string> texts;
        std::vector<uint8_t> bytes;
        uint64_t size = 0;
        uint64_t count = 0;
        int64_t first = 0;   // round-trip ms or left level
        int64_t second = 0;  // rating or right level
        std::thread::id thread;
    };

    static HostCallbackRecorder &instance();

    // A record with every member set, reserved ones included.
    static TavrixEventCallbacks callbacks();
    // Registers callbacks() with the library and forgets earlier events.
    void install();

    void clear();
    std::vector<Event> events();
    std::vector<Event> eventsOfSlot(size_t slot);
    // True once at least n events have been recorded; false after the timeout.
    bool waitForEvents(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20));

    void record(Event event);

private:
    HostCallbackRecorder() = default;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};
