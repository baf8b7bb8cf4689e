#pragma once

#include <atomic>

class Engine;

// The process-wide values the engine shares with the library frame that hosts
// it. They live here, below the frame, so that the engine reads them without
// knowing the frame; the frame's members of the same names refer to them.
struct EngineGlobals {
    // The engine made by the library's initialization task, or null.
    std::atomic<Engine *> engine{nullptr};
    // Housekeeping steps name themselves on the executor's operation stack.
    std::atomic<bool> trackTaskExecutorOperations{false};
    // False while the platform reports the network system offline.
    std::atomic<bool> networkSystemOnline{true};
};

EngineGlobals &engineGlobals();
