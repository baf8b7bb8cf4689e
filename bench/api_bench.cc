// The C interface's two hot paths, each next to the plainest equivalent:
//  - requests: export guard, argument copy, the pacer's submit, apiCallQ and a
//    post to an engine queue, against two hops over bare mutex+condition
//    variable queues (from 1 and 4 calling threads);
//  - events: adapter to host callback on apiNotificationQ, latency p50/p99 at
//    1,000 events/s and flat out, against one bare hop;
//  - group events: a group raising onGroupRxStarted on its own queue through
//    the Engine's listener, engineMainQ, the adapter and apiNotificationQ to
//    the host callback, against three bare hops;
//  - requests on a live group: tavrixMuteGroupRx and a 1 KiB
//    tavrixSendGroupBlob through the export, apiCallQ, the Engine and
//    engineMainQ to the group double, against two bare hops carrying the
//    same copies.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/api_call_pacing_settings.h"
#include "foundation/task_executor.h"
#include "foundation/utils_time.h"
#include "support/group_double.h"
#include "tavrix.h"
#include "tavrix/capi/api_call_pacer.h"
#include "tavrix/capi/global_vars.h"
#include "tavrix/capi/library_frame.h"
#include "tavrix/capi/notification_adapters.h"
#include "tavrix/engine/engine.h"

#include "bare_queue.h"

namespace {


// The library's queues without an engine; an executor stands in for engineMainQ.
struct LibraryQueues {
    LibraryQueues() {
        LibraryFrame::instance().ensureSetUp();
        apiCallQ = LibraryFrame::instance().createApiCallQ();
        LibraryFrame::instance().createApiNotificationQ();
        ApiCallPacer::instance().setExecutor(apiCallQ);
        ApiCallPacer::instance().configure(ConfigurationObjects::ApiCallPacingSettings{});
        engineMainQ.setName("engineMainQ");
        engineMainQ.setMaxQueueDepth(0);
        engineMainQ.start(ThreadClass::normal);
    }
    ~LibraryQueues() {
        ApiCallPacer::instance().shutdown();
        engineMainQ.stop();
        apiCallQ.reset();
        LibraryFrame::instance().destroyApiQueues();
    }
    std::shared_ptr<TaskExecutor> apiCallQ;
    TaskExecutor engineMainQ;
};

LibraryQueues *libraryQueues = nullptr;
std::atomic<uint64_t> handled{0};

// What an asynchronous group export does up to the engine's queue.
int32_t request(const char *id) {
    LibraryFrame &frame = LibraryFrame::instance();
    if (!frame.guardInitialized("tavrixJoinGroup")) return -2;
    std::string copy = id != nullptr ? id : "";
    bool accepted = ApiCallPacer::instance().submit("tavrixJoinGroup", ApiCallPacer::kLaneTopology,
                                                    [copy = std::move(copy)]() mutable {
                                                        libraryQueues->engineMainQ.submit(
                                                            "joinGroup", [copy = std::move(copy)] {
                                                                benchmark::DoNotOptimize(copy.data());
                                                                handled.fetch_add(1, std::memory_order_relaxed);
                                                            });
                                                    });
    return accepted ? 0 : -4;
}

void waitHandled(uint64_t target) {
    while (handled.load(std::memory_order_relaxed) < target) std::this_thread::yield();
}

void BM_RequestThroughLibrary(benchmark::State &state) {
    if (state.thread_index() == 0) {
        libraryQueues = new LibraryQueues();
        handled = 0;
    }
    const char *id = "{a7d1c6a0-0d4e-4f8e-9c57-6c0e5b7e9a01}";
    for (auto _ : state) benchmark::DoNotOptimize(request(id));
    if (state.thread_index() == 0) {
        waitHandled(static_cast<uint64_t>(state.iterations()) * static_cast<uint64_t>(state.threads()));
        delete libraryQueues;
        libraryQueues = nullptr;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RequestThroughLibrary)->Threads(1)->Threads(4)->UseRealTime();

BareQueue *bareFirst = nullptr;
BareQueue *bareSecond = nullptr;

void BM_RequestThroughBareQueues(benchmark::State &state) {
    if (state.thread_index() == 0) {
        bareFirst = new BareQueue();
        bareSecond = new BareQueue();
        handled = 0;
    }
    const std::string id = "{a7d1c6a0-0d4e-4f8e-9c57-6c0e5b7e9a01}";
    for (auto _ : state) {
        std::string copy = id;
        bareFirst->post([copy = std::move(copy)]() mutable {
            bareSecond->post([copy = std::move(copy)] {
                benchmark::DoNotOptimize(copy.data());
                handled.fetch_add(1, std::memory_order_relaxed);
            });
        });
    }
    if (state.thread_index() == 0) {
        waitHandled(static_cast<uint64_t>(state.iterations()) * static_cast<uint64_t>(state.threads()));
        delete bareFirst;
        delete bareSecond;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RequestThroughBareQueues)->Threads(1)->Threads(4)->UseRealTime();

// Latency of one event from the reporter to the host callback.
std::vector<int64_t> latencies;
std::mutex latenciesMutex;
std::atomic<int64_t> postedAtNs{0};

void recordLatency() {
    const int64_t now = Utils::steadyNowNs();
    std::lock_guard<std::mutex> lock(latenciesMutex);
    latencies.push_back(now - postedAtNs.load());
}
void onJoined(const char *, const char *) { recordLatency(); }

void reportPercentiles(benchmark::State &state) {
    std::lock_guard<std::mutex> lock(latenciesMutex);
    if (latencies.empty()) return;
    std::sort(latencies.begin(), latencies.end());
    state.counters["p50_us"] = static_cast<double>(latencies[latencies.size() / 2]) / 1000.0;
    state.counters["p99_us"] = static_cast<double>(latencies[latencies.size() * 99 / 100]) / 1000.0;
    latencies.clear();
}

// Waits until one more latency than `before` was recorded.
void waitRecorded(size_t before) {
    for (;;) {
        std::lock_guard<std::mutex> lock(latenciesMutex);
        if (latencies.size() > before) return;
    }
}

size_t recordedCount() {
    std::lock_guard<std::mutex> lock(latenciesMutex);
    return latencies.size();
}

// One event per iteration: post(start) sends it, the loop waits until its
// latency is recorded, then paces to range(0) events per second (0 for flat
// out).
template <class Post> void measureEvents(benchmark::State &state, Post post) {
    const int64_t gapNs = state.range(0) > 0 ? 1000000000 / state.range(0) : 0;
    for (auto _ : state) {
        const size_t before = recordedCount();
        const int64_t start = Utils::steadyNowNs();
        post(start);
        waitRecorded(before);
        while (gapNs > 0 && Utils::steadyNowNs() - start < gapNs) std::this_thread::yield();
    }
}

// range(0): events per second, 0 for flat out (each waits for the previous).
void BM_EventThroughAdapter(benchmark::State &state) {
    LibraryQueues queues;
    TavrixEventCallbacks callbacks = {};
    callbacks.onGroupJoined = &onJoined;
    tavrixRegisterEventCallbacks(&callbacks);
    measureEvents(state, [](int64_t start) {
        postedAtNs = start;
        myGroupNotifications.onGroupJoined("{a7d1c6a0-0d4e-4f8e-9c57-6c0e5b7e9a01}", nullptr);
    });
    tavrixRegisterEventCallbacks(nullptr);
    reportPercentiles(state);
}
BENCHMARK(BM_EventThroughAdapter)->Arg(1000)->Arg(0)->Iterations(3000)->UseRealTime();

void BM_EventThroughBareHop(benchmark::State &state) {
    BareQueue queue;
    measureEvents(state, [&queue](int64_t start) {
        postedAtNs = start;
        std::string id = "{a7d1c6a0-0d4e-4f8e-9c57-6c0e5b7e9a01}";
        queue.post([id = std::move(id)] {
            benchmark::DoNotOptimize(id.data());
            recordLatency();
        });
    });
    reportPercentiles(state);
}
BENCHMARK(BM_EventThroughBareHop)->Arg(1000)->Arg(0)->Iterations(3000)->UseRealTime();

void onRxStarted(const char *, const char *) { recordLatency(); }

// range(0): events per second, 0 for flat out.
void BM_GroupEventThroughEngine(benchmark::State &state) {
    LibraryQueues queues;
    TavrixEventCallbacks callbacks = {};
    callbacks.onGroupRxStarted = &onRxStarted;
    tavrixRegisterEventCallbacks(&callbacks);
    auto journal = std::make_shared<CallJournal>();
    GroupDoubleFactory groups(journal);
    {
        EngineFactories factories;
        factories.makeGroup = groups.maker();
        Engine engine(factories);
        engine.performInitialization();
        engine.setGroupNotificationSubscriber(&myGroupNotifications);
        engine.createGroup(R"({"id":"g","type":3})");
        engine.engineMainQ().submitAndWait("barrier", [] {});
        // The group's own queue, on which it raises its events.
        BareQueue groupQueue;
        IGroupNotifications &listener = engine;
        measureEvents(state, [&groupQueue, &listener](int64_t) {
            groupQueue.post([&listener] {
                postedAtNs = Utils::steadyNowNs();
                listener.onGroupRxStarted("g", nullptr);
            });
        });
        engine.engineMainQ().submitAndWait("cleanup", [&engine] { engine.deleteAllGroupsForStop(); });
        engine.performCleanup();
    }
    tavrixRegisterEventCallbacks(nullptr);
    reportPercentiles(state);
}
BENCHMARK(BM_GroupEventThroughEngine)->Arg(1000)->Arg(0)->Iterations(3000)->UseRealTime();

void BM_EventThroughThreeBareHops(benchmark::State &state) {
    BareQueue first;
    BareQueue second;
    BareQueue third;
    measureEvents(state, [&first, &second, &third](int64_t start) {
        postedAtNs = start;
        std::string id = "g";
        first.post([&second, &third, id = std::move(id)]() mutable {
            second.post([&third, id = std::move(id)]() mutable {
                third.post([id = std::move(id)] {
                    benchmark::DoNotOptimize(id.data());
                    recordLatency();
                });
            });
        });
    });
    reportPercentiles(state);
}
BENCHMARK(BM_EventThroughThreeBareHops)->Arg(1000)->Arg(0)->Iterations(3000)->UseRealTime();

// A started library whose engine holds one group double "g". Every
// kDrainEvery requests the loop waits for both queues and empties the
// double's records, so memory stays flat; the bare variant waits as often.
constexpr int64_t kDrainEvery = 4096;
const uint8_t kKiB[1024] = {};

struct LiveGroup {
    LiveGroup() {
        EngineFactories factories;
        factories.makeGroup = groups.maker();
        engine = std::make_unique<Engine>(factories);
        engine->performInitialization();
        engine->createGroup(R"({"id":"g","type":3})");
        engine->engineMainQ().submitAndWait("barrier", [] {});
        group = groups.find("g");
        LibraryFrame::instance().engine.store(engine.get());
        LibraryFrame::instance().setRunState(rsStarted);
    }
    ~LiveGroup() {
        drain();
        LibraryFrame::instance().setRunState(rsStopped);
        LibraryFrame::instance().engine.store(nullptr);
        engine->engineMainQ().submitAndWait("cleanup", [this] { engine->deleteAllGroupsForStop(); });
        engine->performCleanup();
    }
    void drain() {
        queues.apiCallQ->submitAndWait("drain", [] {});
        engine->engineMainQ().submitAndWait("drain", [this] {
            group->forwarded.clear();
            journal->clear();
        });
    }
    LibraryQueues queues;
    std::shared_ptr<CallJournal> journal = std::make_shared<CallJournal>();
    GroupDoubleFactory groups{journal};
    std::unique_ptr<Engine> engine;
    GroupDouble *group = nullptr;
};

// range(0): 0 tavrixMuteGroupRx, 1 tavrixSendGroupBlob of 1 KiB.
void BM_GroupRequestThroughLibrary(benchmark::State &state) {
    LiveGroup live;
    const bool blob = state.range(0) == 1;
    int64_t sinceDrain = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(blob ? tavrixSendGroupBlob("g", kKiB, sizeof kKiB, "{}") : tavrixMuteGroupRx("g"));
        if (++sinceDrain == kDrainEvery) {
            live.drain();
            sinceDrain = 0;
        }
    }
    live.drain();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GroupRequestThroughLibrary)->Arg(0)->Arg(1)->UseRealTime();

void BM_GroupRequestThroughBareQueues(benchmark::State &state) {
    BareQueue first;
    BareQueue second;
    const bool blob = state.range(0) == 1;
    std::vector<std::string> records;
    int64_t sinceDrain = 0;
    auto drain = [&] {
        first.postAndWait([] {});
        second.postAndWait([&records] { records.clear(); });
    };
    for (auto _ : state) {
        std::string id = "g";
        std::shared_ptr<std::vector<uint8_t>> bytes;
        if (blob) bytes = std::make_shared<std::vector<uint8_t>>(kKiB, kKiB + sizeof kKiB);
        first.post([&second, &records, id = std::move(id), bytes]() mutable {
            second.post([&records, id = std::move(id), bytes] {
                benchmark::DoNotOptimize(bytes);
                records.push_back(id + ".muteRx");
            });
        });
        if (++sinceDrain == kDrainEvery) {
            drain();
            sinceDrain = 0;
        }
    }
    drain();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GroupRequestThroughBareQueues)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
