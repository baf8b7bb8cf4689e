/*
 * Moves the calling thread into a new network namespace and back, keeping a descriptor of the old
 * one for the return. That descriptor also serves as the state: -1 means not entered. Namespaces
 * belong to threads here, so enter() and the destructor must run on the same thread.
 */
#include "support/net_namespace.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Reads errno, so call it before any other call can change it.
std::string failure(const char *what) {
    return std::string(what) + " failed: " + std::strerror(errno);
}

} // namespace

NetNamespace::~NetNamespace() {
    if (originalFd_ < 0) return;
    setns(originalFd_, CLONE_NEWNET);
    close(originalFd_);
}

bool NetNamespace::enter() {
    // A second call keeps the namespace already entered.
    if (originalFd_ >= 0) return true;
    int original = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (original < 0) {
        error_ = failure("open(/proc/thread-self/ns/net)");
        return false;
    }
    if (unshare(CLONE_NEWNET) != 0) {
        error_ = failure("unshare(CLONE_NEWNET)") +
                 " - multicast tests need their own network namespace (run them as root)";
        close(original);
        return false;
    }
    // Stored only once unshare has succeeded, so the destructor never switches back without a
    // move.
    originalFd_ = original;
    if (!prepareLoopback(error_)) {
        // Undoes the move, so a failed enter() leaves the thread where it started.
        setns(originalFd_, CLONE_NEWNET);
        close(originalFd_);
        originalFd_ = -1;
        return false;
    }
    return true;
}

bool NetNamespace::prepareLoopback(std::string &error) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        error = failure("socket");
        return false;
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(s, SIOCGIFFLAGS, &request) == 0;
    if (!ok) error = failure("SIOCGIFFLAGS(lo)");
    if (ok) {
        // Adds to the flags just read, so those already set are kept.
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_MULTICAST);
        ok = ioctl(s, SIOCSIFFLAGS, &request) == 0;
        if (!ok) error = failure("SIOCSIFFLAGS(lo up)");
    }
    if (ok) {
        // Lets multicast senders that name no interface reach lo as well.
        rtentry route{};
        auto *destination = reinterpret_cast<sockaddr_in *>(&route.rt_dst);
        destination->sin_family = AF_INET;
        destination->sin_addr.s_addr = htonl(0xE0000000u);
        auto *mask = reinterpret_cast<sockaddr_in *>(&route.rt_genmask);
        mask->sin_family = AF_INET;
        mask->sin_addr.s_addr = htonl(0xF0000000u);
        reinterpret_cast<sockaddr_in *>(&route.rt_gateway)->sin_family = AF_INET;
        char device[] = "lo";
        route.rt_dev = device;
        route.rt_flags = RTF_UP;
        // An existing route counts as success, so preparing the same namespace twice works.
        ok = ioctl(s, SIOCADDRT, &route) == 0 || errno == EEXIST;
        if (!ok) error = failure("SIOCADDRT(224.0.0.0/4 dev lo)");
    }
    close(s);
    return ok;
}
