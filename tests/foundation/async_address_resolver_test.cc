/*
 * Checks an asynchronous host-name resolver from the caller's side: start a lookup, poll it until
 * it leaves the running state, release the reference. The first tests use the resolver's own
 * lookup on numeric and refused names; later ones install a scripted lookup whose answers are
 * fixed and whose gate can hold the lookup threads. Gate, free counter and installed lookup are
 * static and outlive a test, so the fixture's tear-down opens the gate, waits until no lookup is
 * active and then takes the fake out.
 */
#include "foundation/async_address_resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <string.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;

// A family other than the two handled here yields an empty string, which fails the text
// comparisons in the tests. The buffer is sized for IPv6 text, the longer of the two forms.
std::string textOf(const sockaddr_storage &address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(address).sin_addr, text, sizeof(text));
    } else if (address.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 &>(address).sin6_addr, text, sizeof(text));
    }
    return text;
}

// Polls the way callers do, with a generous limit; releases the reference.
int32_t waitFor(AsyncAddressResolver *resolver, std::vector<sockaddr_storage> &addresses) {
    // Starting as running makes the loop poll at least once. With 1000 rounds of 10 ms the wait
    // lasts about ten seconds; a lookup still unfinished then is returned as running, which fails
    // the caller's comparison.
    int32_t state = AsyncAddressResolver::kStateRunning;
    for (int i = 0; i < 1000 && state == AsyncAddressResolver::kStateRunning; ++i) {
        state = resolver->poll(addresses);
        if (state == AsyncAddressResolver::kStateRunning) std::this_thread::sleep_for(10ms);
    }
    // The caller's reference ends here whatever the outcome, so a test that needs the resolver
    // afterwards must take another one first, as AFailedLookupSaysWhy does.
    resolver->release();
    return state;
}

// A scripted system lookup: answers from a fixed list, optionally held back
// until the test opens the gate.
struct FakeLookup {
    static inline std::mutex mutex;
    static inline std::condition_variable changed;
    static inline bool gateOpen = true;
    // Counts released lists, not entries: the four-entry answer of one lookup adds 1.
    static inline std::atomic<int> freed{0};

    // Puts one node in front of an existing list, so nested calls read in list order. The address
    // is allocated as its concrete type, and release must delete it as that same type.
    static addrinfo *entry(int family, const char *text, addrinfo *next) {
        auto *info = new addrinfo{};
        info->ai_family = family;
        if (family == AF_INET) {
            auto *address = new sockaddr_in{};
            address->sin_family = AF_INET;
            inet_pton(AF_INET, text, &address->sin_addr);
            info->ai_addr = reinterpret_cast<sockaddr *>(address);
            info->ai_addrlen = sizeof(*address);
        } else {
            auto *address = new sockaddr_in6{};
            address->sin6_family = AF_INET6;
            inet_pton(AF_INET6, text, &address->sin6_addr);
            info->ai_addr = reinterpret_cast<sockaddr *>(address);
            info->ai_addrlen = sizeof(*address);
        }
        info->ai_next = next;
        return info;
    }

    // Ignores the name and the hints and answers with both families interleaved, so any filtering
    // or grouping a test sees was done by the resolver.
    static int lookup(const char *, const char *, const addrinfo *, addrinfo **result) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [] { return gateOpen; });
        *result = entry(AF_INET, "10.0.0.1",
                        entry(AF_INET6, "2001:db8::1",
                              entry(AF_INET, "10.0.0.2", entry(AF_INET6, "2001:db8::2", nullptr))));
        return 0;
    }

    static void release(addrinfo *list) {
        while (list != nullptr) {
            // The link is read before the node is deleted; the family then tells which address
            // type entry allocated.
            addrinfo *next = list->ai_next;
            if (list->ai_family == AF_INET) {
                delete reinterpret_cast<sockaddr_in *>(list->ai_addr);
            } else {
                delete reinterpret_cast<sockaddr_in6 *>(list->ai_addr);
            }
            delete list;
            list = next;
        }
        freed.fetch_add(1);
    }

    static void setGate(bool open) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            gateOpen = open;
        }
        // Wakes every waiter, since the limit test holds many lookups at the gate at the same
        // time.
        changed.notify_all();
    }
};

class AsyncAddressResolverTest : public ::testing::Test {
protected:
    void TearDown() override {
        // The gate must open before the wait: a lookup still held by a test would keep
        // activeLookups above zero until the loop runs out.
        FakeLookup::setGate(true);
        // Every lookup thread must be gone before the next test (and before
        // the leak check at exit).
        for (int i = 0; i < 1000 && AsyncAddressResolver::activeLookups() != 0; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(AsyncAddressResolver::activeLookups(), 0);
        // Taken out only after the wait, so that no running lookup loses the functions it was
        // started with.
        AsyncAddressResolver::setLookupForTesting(nullptr, nullptr);
    }

    void useFakeLookup() {
        // The counter is static, so it still holds the releases of earlier tests until it is
        // zeroed here.
        FakeLookup::freed = 0;
        AsyncAddressResolver::setLookupForTesting(FakeLookup::lookup, FakeLookup::release);
    }
};

}  // namespace

TEST_F(AsyncAddressResolverTest, ResolvesNumericTextsOfTheWantedFamily) {
    std::vector<sockaddr_storage> addresses;
    ASSERT_EQ(waitFor(AsyncAddressResolver::start("127.0.0.1", {AF_INET}), addresses),
              AsyncAddressResolver::kStateResolved);
    ASSERT_EQ(addresses.size(), 1u);
    EXPECT_EQ(textOf(addresses[0]), "127.0.0.1");
    EXPECT_EQ(reinterpret_cast<sockaddr_in &>(addresses[0]).sin_port, 0);

    addresses.clear();
    EXPECT_EQ(waitFor(AsyncAddressResolver::start("::1", {AF_INET}), addresses), AsyncAddressResolver::kStateFailed);
    EXPECT_TRUE(addresses.empty());
    ASSERT_EQ(waitFor(AsyncAddressResolver::start("::1", {AF_INET6, AF_INET}), addresses),
              AsyncAddressResolver::kStateResolved);
    ASSERT_EQ(addresses.size(), 1u);
    EXPECT_EQ(textOf(addresses[0]), "::1");
}

TEST_F(AsyncAddressResolverTest, UnknownAndEmptyNamesFail) {
    std::vector<sockaddr_storage> addresses;
    // A label over 63 characters is refused without asking a name server.
    std::string unknown = "no-such-host-" + std::string(70, 'x') + ".invalid";
    EXPECT_EQ(waitFor(AsyncAddressResolver::start(unknown.c_str(), {AF_INET, AF_INET6}), addresses),
              AsyncAddressResolver::kStateFailed);
    EXPECT_EQ(waitFor(AsyncAddressResolver::start("", {AF_INET}), addresses), AsyncAddressResolver::kStateFailed);
    // Even a null name yields an object that can be polled and released like any other.
    EXPECT_EQ(waitFor(AsyncAddressResolver::start(nullptr, {AF_INET}), addresses), AsyncAddressResolver::kStateFailed);
    EXPECT_TRUE(addresses.empty());
}

TEST_F(AsyncAddressResolverTest, GroupsResultsByPreferredFamily) {
    useFakeLookup();
    std::vector<sockaddr_storage> addresses;
    ASSERT_EQ(waitFor(AsyncAddressResolver::start("host", {AF_INET6, AF_INET}), addresses),
              AsyncAddressResolver::kStateResolved);
    ASSERT_EQ(addresses.size(), 4u);
    EXPECT_EQ(textOf(addresses[0]), "2001:db8::1");
    EXPECT_EQ(textOf(addresses[1]), "2001:db8::2");
    EXPECT_EQ(textOf(addresses[2]), "10.0.0.1");
    EXPECT_EQ(textOf(addresses[3]), "10.0.0.2");
    EXPECT_EQ(FakeLookup::freed.load(), 1);

    // The vector still holds the four earlier addresses; ending with two shows that a successful
    // poll replaces the contents instead of appending.
    ASSERT_EQ(waitFor(AsyncAddressResolver::start("host", {AF_INET}), addresses), AsyncAddressResolver::kStateResolved);
    ASSERT_EQ(addresses.size(), 2u);
    EXPECT_EQ(textOf(addresses[0]), "10.0.0.1");
}

TEST_F(AsyncAddressResolverTest, PollIsRunningUntilTheLookupReturns) {
    useFakeLookup();
    // Closed before start, otherwise the lookup could finish before the first poll and the running
    // state would never be seen.
    FakeLookup::setGate(false);
    AsyncAddressResolver *resolver = AsyncAddressResolver::start("host", {AF_INET});
    std::vector<sockaddr_storage> addresses;
    EXPECT_EQ(resolver->poll(addresses), AsyncAddressResolver::kStateRunning);
    EXPECT_TRUE(addresses.empty());
    FakeLookup::setGate(true);
    EXPECT_EQ(waitFor(resolver, addresses), AsyncAddressResolver::kStateResolved);
}

TEST_F(AsyncAddressResolverTest, EarlyReleaseLeavesTheObjectToTheLookup) {
    useFakeLookup();
    FakeLookup::setGate(false);
    AsyncAddressResolver *resolver = AsyncAddressResolver::start("host", {AF_INET});
    EXPECT_EQ(resolver->addRef(), 2);  // the caller's and the lookup's
    // Undoes the addRef above; the next release gives back the reference from start. After that
    // the test must not touch the resolver, which belongs to the held lookup alone.
    resolver->release();
    resolver->release();  // the caller gives up
    EXPECT_EQ(AsyncAddressResolver::activeLookups(), 1);
    FakeLookup::setGate(true);
    // TearDown waits for the thread; the leak checker then sees whether the
    // object was freed.
    for (int i = 0; i < 1000 && AsyncAddressResolver::activeLookups() != 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(AsyncAddressResolver::activeLookups(), 0);
    // The answer list is handed back although nobody is left to collect the addresses.
    EXPECT_EQ(FakeLookup::freed.load(), 1);
}

TEST_F(AsyncAddressResolverTest, LookupsBeyondTheLimitFailAtOnce) {
    useFakeLookup();
    FakeLookup::setGate(false);
    std::vector<AsyncAddressResolver *> running;
    for (int i = 0; i < AsyncAddressResolver::kMaxConcurrentLookups; ++i) {
        running.push_back(AsyncAddressResolver::start("host", {AF_INET}));
    }
    EXPECT_EQ(AsyncAddressResolver::activeLookups(), AsyncAddressResolver::kMaxConcurrentLookups);

    LogCapture log;
    std::vector<sockaddr_storage> addresses;
    AsyncAddressResolver *refused = AsyncAddressResolver::start("host", {AF_INET});
    // The refusal shows at the very first poll, without waiting, and the refused object still has
    // to be released by its caller.
    EXPECT_EQ(refused->poll(addresses), AsyncAddressResolver::kStateFailed);
    refused->release();
    EXPECT_EQ(log.lines().size(), 1u);

    // The refused start must not disturb the lookups already held at the gate.
    for (AsyncAddressResolver *resolver : running) {
        EXPECT_EQ(resolver->poll(addresses), AsyncAddressResolver::kStateRunning);
    }
    FakeLookup::setGate(true);
    for (AsyncAddressResolver *resolver : running) {
        EXPECT_EQ(waitFor(resolver, addresses), AsyncAddressResolver::kStateResolved);
    }
}

// A lookup that fails says why, for the relay link's "cannot find a suitable
// address" line: the resolver's own reason, or what was missing.
TEST_F(AsyncAddressResolverTest, AFailedLookupSaysWhy) {
    struct Case {
        const char *host;
        AsyncAddressResolver::LookupFunction lookup;
        std::vector<int32_t> families;
        std::string reason;
    };
    const Case cases[] = {
        {"relay.invalid", [](const char *, const char *, const addrinfo *, addrinfo **) { return EAI_NONAME; },
         {AF_INET}, gai_strerror(EAI_NONAME)},
        {"relay.invalid", [](const char *, const char *, const addrinfo *, addrinfo **) { return EAI_AGAIN; },
         {AF_INET}, gai_strerror(EAI_AGAIN)},
        {"::1", nullptr, {AF_INET}, "no address of the wanted families"},
        {"", nullptr, {AF_INET}, "no host name"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        // The failing lambdas never set a result list. A null lookup goes with a null release,
        // leaving the last two cases without the fake.
        AsyncAddressResolver::setLookupForTesting(c.lookup, c.lookup != nullptr ? FakeLookup::release : nullptr);
        AsyncAddressResolver *resolver = AsyncAddressResolver::start(c.host, c.families);
        std::vector<sockaddr_storage> addresses;
        // waitFor releases one reference, and failureReason is read after it; without this extra
        // one the object could already be gone.
        resolver->addRef();
        ASSERT_EQ(waitFor(resolver, addresses), AsyncAddressResolver::kStateFailed);
        EXPECT_EQ(resolver->failureReason(), c.reason);
        resolver->release();
    }
}
