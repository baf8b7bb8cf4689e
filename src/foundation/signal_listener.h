#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "platform/named_semaphore.h"

namespace Sys {

// Lets another process poke this one through the named semaphore (see
// NamedSemaphore for the system name and whose semaphore is trusted): units
// released on it give callbacks, in order, on the thread "sigListener:" +
// name. Units that are pending together give one callback, so a burst of
// releases asks the owner for one re-read, not one each. Listeners of the
// same name share the semaphore; a release wakes one of them.
class SignalListener {
public:
    // Runs on the listener's thread and should only post work to its owner's
    // queue; it must not call stop. A result, if the function has one, is ignored.
    using Callback = std::function<void(void *context)>;

    // How often the thread looks whether it should end.
    static constexpr int32_t kStopCheckMs = 250;
    // At most this many pending units are taken into one callback.
    static constexpr int32_t kMaxUnitsPerCallback = 4096;

    SignalListener() = default;
    SignalListener(const SignalListener &) = delete;
    SignalListener &operator=(const SignalListener &) = delete;
    virtual ~SignalListener();

    // Stops any earlier listening, then creates or opens the semaphore and
    // starts the thread. Something planted under the name by somebody else
    // is replaced, with a warning. False (after logging) when it cannot.
    bool start(const char *name, Callback callback, void *context);
    // Ends the thread within kStopCheckMs, without a callback, and closes the
    // semaphore (the last listener of the name removes it). Safe when not
    // started.
    void stop();

    const std::string &getName() const { return name_; }
    // Why the last start failed, when the cause is known ("the name … belongs
    // to another user (…) and cannot be replaced"); empty otherwise. start
    // has logged it already, so callers do not repeat it.
    const std::string &failureCause() const { return failureCause_; }
    bool isRunning() const { return running_.load(); }

private:
    void run();

    Callback callback_;
    void *context_ = nullptr;
    std::string name_;
    std::string failureCause_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    NamedSemaphore semaphore_;
};

}  // namespace Sys
