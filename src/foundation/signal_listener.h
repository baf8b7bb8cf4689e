#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "platform/named_semaphore.h"

namespace Sys {

// Lets another process poke this one: each unit released on the named
// semaphore (see NamedSemaphore for the system name) gives one callback, in
// order, on the thread "sigListener:" + name. Listeners of the same name share
// the semaphore; a release wakes one of them.
class SignalListener {
public:
    // Runs on the listener's thread and should only post work to its owner's
    // queue; it must not call stop. A result, if the function has one, is ignored.
    using Callback = std::function<void(void *context)>;

    // How often the thread looks whether it should end.
    static constexpr int32_t kStopCheckMs = 250;

    SignalListener() = default;
    SignalListener(const SignalListener &) = delete;
    SignalListener &operator=(const SignalListener &) = delete;
    virtual ~SignalListener();

    // Stops any earlier listening, then creates or opens the semaphore and
    // starts the thread. False (after logging) when it cannot.
    bool start(const char *name, Callback callback, void *context);
    // Ends the thread within kStopCheckMs, without a callback, and closes the
    // semaphore. Safe when not started.
    void stop();

    const std::string &getName() const { return name_; }
    bool isRunning() const { return running_.load(); }

private:
    void run();

    Callback callback_;
    void *context_ = nullptr;
    std::string name_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    NamedSemaphore semaphore_;
};

}  // namespace Sys
