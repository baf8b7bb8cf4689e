#include "net/udp_event_loop.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <new>
#include <string>
#include <thread>

#include "foundation/i_logger.h"
#include "foundation/utils_time.h"
#include "platform/platform.h"
#include "platform/thread_start.h"

namespace {

// The wake-up descriptor's key; descriptor keys always carry a generation of
// at least 1 in their upper half.
constexpr uint64_t kWakeupKey = 0;
constexpr uint64_t kNetlinkKey = 1;

thread_local bool onLoopThread = false;

}  // namespace

namespace {

std::mutex registryLock;
std::unordered_map<uint64_t, UdpEventLoop *> &registry() {
    // Never destroyed: connections may be stopped by static destructors late
    // in the process's exit.
    static auto *loops = new std::unordered_map<uint64_t, UdpEventLoop *>();
    return *loops;
}

// The calling thread's network namespace (its inode; 0 when unknown).
uint64_t currentNetworkNamespace() {
    struct stat status {};
    if (stat("/proc/thread-self/ns/net", &status) != 0) return 0;
    return static_cast<uint64_t>(status.st_ino);
}

}  // namespace

UdpEventLoop *UdpEventLoop::acquire() {
    const uint64_t space = currentNetworkNamespace();
    std::lock_guard<std::mutex> lock(registryLock);
    UdpEventLoop *&loop = registry()[space];
    if (loop == nullptr) {
        const int epoll = epoll_create1(EPOLL_CLOEXEC);
        const int wakeup = epoll < 0 ? -1 : eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeup < 0) {
            const int error = errno;
            if (epoll >= 0) ::close(epoll);
            registry().erase(space);
            errno = error;
            return nullptr;
        }
        // The thread starts here, in the caller's namespace; a loop left by
        // its last user has been taken out of the registry, so a new one
        // may start beside it while it ends.
        UdpEventLoop *made = new (std::nothrow) UdpEventLoop(epoll, wakeup, space);
        std::string why = "not enough memory";
        // On the road of every datagram, both ways: the clock's class, at
        // engineMainQ's own priority, so that a batch read here is handed
        // over whole instead of engineMainQ preempting the loop per datagram.
        if (made == nullptr || !startThread(made->thread_, ThreadClass::realTime, "udpSocketLoop",
                                            [made] { made->run(); }, &why)) {
            if (made != nullptr) {
                delete made;
            } else {
                ::close(wakeup);
                ::close(epoll);
            }
            registry().erase(space);
            if (ILogger *log = processLog()) log->error("udpSocketLoop", "cannot start the socket loop (%s)", why.c_str());
            errno = EAGAIN;
            return nullptr;
        }
        loop = made;
    }
    ++loop->users_;
    return loop;
}

void UdpEventLoop::release(UdpEventLoop *loop) {
    if (loop == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(registryLock);
        if (--loop->users_ > 0) return;
        registry().erase(loop->space_);
    }
    // Nothing refers to the loop any more; its thread ends after its current
    // pass. Joined where possible, so the thread is gone (with what it held)
    // when the last connection's stop returns.
    if (onLoopThread) {
        loop->thread_.detach();
        loop->freesItself_ = true;
        loop->ending_ = true;
        return;
    }
    loop->ending_ = true;
    loop->wake();
    loop->thread_.join();
    delete loop;
}

UdpEventLoop::UdpEventLoop(int epoll, int wakeup, uint64_t space) : epoll_(epoll), wakeup_(wakeup), space_(space) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeupKey;
    (void)epoll_ctl(epoll_, EPOLL_CTL_ADD, wakeup_, &event);
}

void UdpEventLoop::wake() {
    const uint64_t one = 1;
    (void)write(wakeup_, &one, sizeof(one));
}

bool UdpEventLoop::isLoopThread() { return onLoopThread; }

uint64_t UdpEventLoop::watch(int fd, uint32_t events, IClient *client) {
    if (++nextGeneration_ == 0) nextGeneration_ = 1;
    const uint64_t key = static_cast<uint64_t>(nextGeneration_) << 32 | static_cast<uint32_t>(fd);
    epoll_event event{};
    event.events = events;
    event.data.u64 = key;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) return 0;
    watched_[fd] = Watched{client, nextGeneration_};
    return key;
}

void UdpEventLoop::unwatch(int fd) {
    if (watched_.erase(fd) == 0) return;
    (void)epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
}

bool UdpEventLoop::rewatch(int fd, uint64_t key, uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = key;
    return epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event) == 0;
}

void UdpEventLoop::setTimer(IClient *client, int64_t dueMs) {
    if (dueMs - Utils::steadyNowMs() >= kCoalesceFromMs) {
        dueMs = (dueMs + kCoalesceStepMs - 1) / kCoalesceStepMs * kCoalesceStepMs;
    }
    cancelTimer(client);
    timers_.emplace(dueMs, client);
    client->loopTimerDueMs_ = dueMs;
}

void UdpEventLoop::cancelTimer(IClient *client) {
    if (client->loopTimerDueMs_ < 0) return;
    timers_.erase(std::make_pair(client->loopTimerDueMs_, client));
    client->loopTimerDueMs_ = -1;
}

int64_t UdpEventLoop::timerOf(IClient *client) const { return client->loopTimerDueMs_; }

bool UdpEventLoop::watchInterfaces(IClient *client) {
    if (netlink_ < 0) {
        const int netlink = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        if (netlink < 0) return false;
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = kNetlinkKey;
        if (bind(netlink, reinterpret_cast<sockaddr *>(&local), sizeof(local)) != 0 ||
            epoll_ctl(epoll_, EPOLL_CTL_ADD, netlink, &event) != 0) {
            ::close(netlink);
            return false;
        }
        netlink_ = netlink;
    }
    interfaceWatchers_.insert(client);
    return true;
}

void UdpEventLoop::unwatchInterfaces(IClient *client) { interfaceWatchers_.erase(client); }

void UdpEventLoop::readInterfaceChanges() {
    // Every pending message is read; each changed interface is told once per
    // pass, to every watcher still watching when its turn comes (a callback
    // may stop another connection).
    std::set<int> changed;
    alignas(nlmsghdr) char bytes[8192];
    for (;;) {
        const ssize_t length = recv(netlink_, bytes, sizeof(bytes), MSG_DONTWAIT);
        if (length < 0 && errno == ENOBUFS) {
            // Changes were lost: any interface may have changed.
            changed.insert(0);
            continue;
        }
        if (length <= 0) break;
        // Signed and as wide as the buffer, so the header macros compare without
        // mixing signs.
        ssize_t left = length;
        for (auto *header = reinterpret_cast<nlmsghdr *>(bytes); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left)) {
            if ((header->nlmsg_type == RTM_NEWLINK || header->nlmsg_type == RTM_DELLINK) &&
                header->nlmsg_len >= NLMSG_LENGTH(sizeof(ifinfomsg))) {
                changed.insert(static_cast<const ifinfomsg *>(NLMSG_DATA(header))->ifi_index);
            } else if ((header->nlmsg_type == RTM_NEWADDR || header->nlmsg_type == RTM_DELADDR) &&
                       header->nlmsg_len >= NLMSG_LENGTH(sizeof(ifaddrmsg))) {
                changed.insert(static_cast<int>(static_cast<const ifaddrmsg *>(NLMSG_DATA(header))->ifa_index));
            }
        }
    }
    if (changed.count(0) != 0) changed = {0};
    for (int index : changed) {
        const std::vector<IClient *> watchers(interfaceWatchers_.begin(), interfaceWatchers_.end());
        for (IClient *client : watchers) {
            if (interfaceWatchers_.count(client) != 0) client->onLoopInterfaceChange(index);
        }
    }
}

void UdpEventLoop::runAndWait(const std::function<void()> &fn) {
    if (onLoopThread) {
        fn();
        return;
    }
    Pending pending;
    pending.fn = &fn;
    std::unique_lock<std::mutex> lock(pendingLock_);
    pending_.push_back(&pending);
    wake();
    pendingDone_.wait(lock, [&] { return pending.done; });
}

void UdpEventLoop::runPending() {
    std::vector<Pending *> batch;
    {
        std::lock_guard<std::mutex> lock(pendingLock_);
        batch.swap(pending_);
    }
    if (batch.empty()) return;
    for (Pending *pending : batch) (*pending->fn)();
    std::lock_guard<std::mutex> lock(pendingLock_);
    for (Pending *pending : batch) pending->done = true;
    pendingDone_.notify_all();
}

void UdpEventLoop::runDueTimers() {
    const int64_t now = Utils::steadyNowMs();
    // The rest of a larger batch (thousands of quiet connections' rejoins
    // due on one grid step) waits for the next pass, which begins at once:
    // the sockets are read in between, so a batch never holds up the reads
    // for longer than kMaxTimersPerPass timers take.
    for (int ran = 0; ran < kMaxTimersPerPass && !timers_.empty() && timers_.begin()->first <= now; ++ran) {
        IClient *client = timers_.begin()->second;
        timers_.erase(timers_.begin());
        client->loopTimerDueMs_ = -1;
        client->onLoopTimer();
    }
}

void UdpEventLoop::run() {
    onLoopThread = true;
    epoll_event events[kMaxEventsPerPass];
    while (!ending_) {
        int timeoutMs = -1;
        if (!timers_.empty()) {
            const int64_t wait = timers_.begin()->first - Utils::steadyNowMs();
            timeoutMs = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(wait, INT_MAX)));
        }
        const int ready = epoll_wait(epoll_, events, kMaxEventsPerPass, timeoutMs);
        for (int i = 0; i < ready; ++i) {
            const uint64_t key = events[i].data.u64;
            if (key == kWakeupKey) {
                uint64_t drained = 0;
                (void)read(wakeup_, &drained, sizeof(drained));
                continue;
            }
            if (key == kNetlinkKey) {
                readInterfaceChanges();
                continue;
            }
            // A descriptor unwatched (and perhaps reused) by an earlier
            // callback of this pass no longer matches its key.
            const int fd = static_cast<int>(static_cast<uint32_t>(key));
            auto found = watched_.find(fd);
            if (found == watched_.end() || found->second.generation != static_cast<uint32_t>(key >> 32)) continue;
            found->second.client->onLoopReady(fd, events[i].events);
        }
        runDueTimers();
        runPending();
        if (backlog_ || readThisPass_ >= kYieldAfterDatagrams) {
            yields_.fetch_add(1, std::memory_order_relaxed);
            sched_yield();
        }
        backlog_ = false;
        readThisPass_ = 0;
    }
    if (freesItself_) delete this;
}

UdpEventLoop::~UdpEventLoop() {
    if (netlink_ >= 0) ::close(netlink_);
    ::close(wakeup_);
    ::close(epoll_);
}
