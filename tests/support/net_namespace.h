#pragma once

#include <string>

// A fresh network namespace for tests that send multicast: nothing they send
// can reach a real network, whatever interface a configuration names. Making
// one needs CAP_SYS_ADMIN (CI and developers run the tests as root).
//
// enter() moves the calling thread into a new namespace and brings "lo" up
// with multicast on and a 224.0.0.0/4 route through it, so that sockets and
// threads created afterwards by this thread, and children it forks, live
// there. The destructor moves the thread back to the namespace it came from.
class NetNamespace {
public:
    NetNamespace() = default;
    ~NetNamespace();
    NetNamespace(const NetNamespace &) = delete;
    NetNamespace &operator=(const NetNamespace &) = delete;

    // False, with error() saying why, when the namespace cannot be made.
    bool enter();
    bool entered() const { return originalFd_ >= 0; }
    const std::string &error() const { return error_; }

    // Brings "lo" up with multicast and the multicast route in the calling
    // thread's current namespace; for a forked child that unshared itself.
    static bool prepareLoopback(std::string &error);

private:
    int originalFd_ = -1;
    std::string error_;
};
