/*
 * Resolves host names on a separate thread so that the caller can poll for the result and does not
 * block. start() makes the object, takes one of a limited number of process-wide slots and
 * launches a detached thread; lookup() runs there and hands its outcome to finish(). Failures
 * before the thread runs go through finish() too, so poll() reports them in the same way. State,
 * results and failure reason share one mutex, and a reference count keeps the object alive until
 * both caller and thread are done.
 */
#include "foundation/async_address_resolver.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>

#include <thread>

#include "foundation/i_logger.h"
#include "foundation/utils_text.h"
#include "platform/platform.h"
#include "platform/thread_start.h"

namespace {

std::atomic<int32_t> runningLookups{0};
// Replaced and used as a pair, because a list must be freed by the counterpart of the function
// that made it. If either is null, the system's pair is used.
std::atomic<AsyncAddressResolver::LookupFunction> lookupFunction{nullptr};
std::atomic<AsyncAddressResolver::FreeFunction> freeFunction{nullptr};

constexpr const char *kTag = "IP";

// Takes one of the lookup slots; false when all are in use.
bool reserveLookupSlot() {
    int32_t running = runningLookups.load();
    do {
        if (running >= AsyncAddressResolver::kMaxConcurrentLookups) {
            return false;
        }
    } while (!runningLookups.compare_exchange_weak(running, running + 1));
    return true;
}

}  // namespace

AsyncAddressResolver::AsyncAddressResolver(const char *hostName, const std::vector<int32_t> &families)
    : hostName_(hostName != nullptr ? hostName : ""), families_(families) {}

// Returns an object in every case, so the caller learns of a refusal through poll() and
// failureReason() and releases the object as usual.
AsyncAddressResolver *AsyncAddressResolver::start(const char *hostName, const std::vector<int32_t> &families) {
    auto *resolver = new AsyncAddressResolver(hostName, families);
    if (resolver->hostName_.empty()) {
        resolver->finish({}, "no host name");
        return resolver;
    }
    if (!reserveLookupSlot()) {
        if (ILogger *log = processLog(); log != nullptr && log->isLoggable(kLogWarning)) {
            log->warning(kTag, "lookup of '%s' refused: %d lookups already running",
                         Utils::logSafe(resolver->hostName_).c_str(), kMaxConcurrentLookups);
        }
        resolver->finish({}, std::to_string(kMaxConcurrentLookups) + " lookups already running");
        return resolver;
    }
    resolver->addRef();  // the lookup thread's reference
    // Normal class, whoever asks (the relay link's reader runs real-time):
    // the system call may wait as long as the name servers take.
    std::thread lookupThread;
    std::string why;
    if (startThread(lookupThread, ThreadClass::normal, "", [resolver] { resolver->lookup(); }, &why, "addrLookup")) {
        // Detached because nobody joins it; destroying a std::thread that is still joinable would
        // end the process.
        lookupThread.detach();
    } else {
        // Gives back the slot and the reference meant for the thread, since lookup() will not run
        // to do so. The caller's reference must still hold the object, which is used below.
        runningLookups.fetch_sub(1);
        resolver->release();
        if (ILogger *log = processLog(); log != nullptr && log->isLoggable(kLogError)) {
            log->error(kTag, "cannot start lookup of '%s': %s", Utils::logSafe(resolver->hostName_).c_str(),
                       why.c_str());
        }
        resolver->finish({}, "cannot start the lookup: " + why);
    }
    return resolver;
}

int32_t AsyncAddressResolver::addRef() { return refCount_.fetch_add(1); }

void AsyncAddressResolver::release() {
    // fetch_sub returns the count before the subtraction, so 1 means that this was the last
    // reference.
    if (refCount_.fetch_sub(1) == 1) {
        delete this;
    }
}

int32_t AsyncAddressResolver::poll(std::vector<sockaddr_storage> &addresses) {
    std::lock_guard<std::mutex> guard(lock_);
    // The caller's vector is left untouched while the lookup is running or after it failed.
    if (state_ == kStateResolved) {
        addresses = results_;
    }
    return state_;
}

int32_t AsyncAddressResolver::activeLookups() { return runningLookups.load(); }

void AsyncAddressResolver::setLookupForTesting(LookupFunction lookup, FreeFunction free) {
    lookupFunction.store(lookup);
    freeFunction.store(free);
}

void AsyncAddressResolver::lookup() {
    LookupFunction lookupCall = lookupFunction.load();
    FreeFunction freeCall = freeFunction.load();
    if (lookupCall == nullptr || freeCall == nullptr) {
        lookupCall = getaddrinfo;
        freeCall = freeaddrinfo;
    }

    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo may list the same address once per type. The service is
    // null, so the ports in the results are zero.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *answer = nullptr;
    std::vector<sockaddr_storage> results;
    std::string whyEmpty = "no address of the wanted families";
    const int rc = lookupCall(hostName_.c_str(), nullptr, &hints, &answer);
    if (rc != 0) {
        // EAI_SYSTEM means that the reason is in errno, which has to be read before another call
        // changes it.
        whyEmpty = rc == EAI_SYSTEM ? std::string(strerror(errno)) : std::string(gai_strerror(rc));
    } else {
        // Grouped by wanted family in preference order, each group in the
        // resolver's order.
        for (int32_t family : families_) {
            for (const addrinfo *entry = answer; entry != nullptr; entry = entry->ai_next) {
                if (entry->ai_family != family || entry->ai_addr == nullptr) {
                    continue;
                }
                // Families other than these two give length 0 and are skipped; the length test
                // keeps memcpy from reading past a short address.
                size_t length = family == AF_INET ? sizeof(sockaddr_in) : family == AF_INET6 ? sizeof(sockaddr_in6) : 0;
                if (length == 0 || entry->ai_addrlen < length) {
                    continue;
                }
                sockaddr_storage address{};
                memcpy(&address, entry->ai_addr, length);
                results.push_back(address);
            }
        }
        freeCall(answer);
    }
    finish(std::move(results), std::move(whyEmpty));
    // Nothing of this object may be touched after the release.
    release();
    // The counter is global, so it can be used after the release. Lowering it last means that a
    // count of zero leaves no lookup thread still using its object.
    runningLookups.fetch_sub(1);
}

void AsyncAddressResolver::finish(std::vector<sockaddr_storage> results, std::string whyEmpty) {
    std::lock_guard<std::mutex> guard(lock_);
    results_ = std::move(results);
    // An answer without a usable address counts as failure, so a resolved state comes with at
    // least one address.
    state_ = results_.empty() ? kStateFailed : kStateResolved;
    if (state_ == kStateFailed) {
        failureReason_ = std::move(whyEmpty);
    }
}

std::string AsyncAddressResolver::failureReason() {
    std::lock_guard<std::mutex> guard(lock_);
    return failureReason_;
}
