#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct addrinfo;

// Looks one host name up on a short-lived detached thread, so that the caller
// can wait with its own time limit and give up without being stuck in the
// system resolver.
//
// Use: start(), poll() at the caller's own interval until the state is not 0
// or the caller's time limit has passed, then release() once in any case. The
// object is reference counted: a caller that gives up early releases first and
// the lookup thread frees the object when the system call returns.
//
// At most kMaxConcurrentLookups lookups run at once; a lookup started beyond
// that ends at once with state 2, so that an unreachable resolver cannot pile
// up threads.
class AsyncAddressResolver {
public:
    static constexpr int32_t kStateRunning = 0;
    static constexpr int32_t kStateResolved = 1;
    static constexpr int32_t kStateFailed = 2;
    static constexpr int32_t kMaxConcurrentLookups = 16;

    // Starts a lookup of hostName for the wanted families (AF_INET,
    // AF_INET6) in order of preference. The caller owns one reference.
    static AsyncAddressResolver *start(const char *hostName, const std::vector<int32_t> &families);

    // Returns the previous count.
    virtual int32_t addRef();
    // The release that brings the count to 0 destroys the object.
    virtual void release();

    // Reads the state under the lock: kStateRunning, kStateResolved (then
    // `addresses` receives the results, IPv4 as sockaddr_in and IPv6 as
    // sockaddr_in6, port 0, grouped by wanted family in preference order) or
    // kStateFailed (nothing resolved of a wanted family).
    int32_t poll(std::vector<sockaddr_storage> &addresses);
    // Once the state is kStateFailed: why, for an operator (the system
    // resolver's own text, such as "Name or service not known"); empty before.
    std::string failureReason();

    // Number of lookup threads still inside the system resolver.
    static int32_t activeLookups();

    // Replaces the system lookup (getaddrinfo/freeaddrinfo) for tests; null
    // restores the system's. Only while no lookup runs.
    using LookupFunction = int (*)(const char *node, const char *service, const addrinfo *hints, addrinfo **result);
    using FreeFunction = void (*)(addrinfo *result);
    static void setLookupForTesting(LookupFunction lookup, FreeFunction free);

protected:
    virtual ~AsyncAddressResolver() = default;

private:
    AsyncAddressResolver(const char *hostName, const std::vector<int32_t> &families);
    AsyncAddressResolver(const AsyncAddressResolver &) = delete;
    AsyncAddressResolver &operator=(const AsyncAddressResolver &) = delete;

    void lookup();
    void finish(std::vector<sockaddr_storage> results, std::string whyEmpty);

    const std::string hostName_;
    const std::vector<int32_t> families_;
    std::mutex lock_;
    std::vector<sockaddr_storage> results_;  // guarded by lock_
    int32_t state_ = kStateRunning;          // guarded by lock_
    std::string failureReason_;              // guarded by lock_
    std::atomic<int32_t> refCount_{1};
};
