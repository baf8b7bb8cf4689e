// What a thread start costs through startThread, which raw statements and
// host-name lookups pay once per request: the thread made, named (for the
// log and the system), put in its class, run and joined. Run from one
// starter and from several at once, as a burst of requests starts threads
// from several queues.

#include <benchmark/benchmark.h>

#include <thread>

#include "platform/thread_start.h"

namespace {

void startAndJoin(benchmark::State &state, ThreadClass threadClass, const char *name) {
    for (auto _ : state) {
        std::thread thread;
        if (!startThread(thread, threadClass, name, [] {})) {
            state.SkipWithError("no thread");
            break;
        }
        thread.join();
    }
}

void BM_StartNormalThread(benchmark::State &state) { startAndJoin(state, ThreadClass::normal, "benchThread"); }
BENCHMARK(BM_StartNormalThread)->UseRealTime()->Threads(1)->Threads(4);

// A name past the system's 15 characters.
void BM_StartNormalThreadLongName(benchmark::State &state) {
    startAndJoin(state, ThreadClass::normal, "apiNotificationQ-WD");
}
BENCHMARK(BM_StartNormalThreadLongName)->UseRealTime();

// Unnamed in the log, as a raw statement's thread.
void BM_StartUnnamedThread(benchmark::State &state) { startAndJoin(state, ThreadClass::normal, ""); }
BENCHMARK(BM_StartUnnamedThread)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
