// Lines per second through ConsoleLogger to /dev/null (output descriptor mode)
// against a caller-side logger that formats the same line with snprintf and
// writes it with one write(2) on the calling thread.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "foundation/console_logger.h"
#include "platform/platform.h"

namespace {

// Lines per iteration: below the logger's queue bound of 8192, so that no
// line is refused and every line counted is written.
constexpr int kLinesPerIteration = 4096;

void BM_ConsoleLoggerToDevNull(benchmark::State &state) {
    int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    setCurrentThreadName("benchMain");
    {
        ConsoleLogger logger("bench");
        logger.setOutputFd(fd);
        for (auto _ : state) {
            for (int i = 0; i < kLinesPerIteration; ++i) {
                logger.info("Bench", "{%p} line %d of the benchmark, value=%s", static_cast<void *>(&logger), i,
                            "some text");
            }
            logger.waitForOutput();
        }
    }
    close(fd);
    state.SetItemsProcessed(state.iterations() * kLinesPerIteration);
}

void BM_SnprintfWriteToDevNull(benchmark::State &state) {
    int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    char line[32769];
    const int pid = static_cast<int>(getpid());
    const unsigned tid = platformCurrentThreadId();
    for (auto _ : state) {
        for (int i = 0; i < kLinesPerIteration; ++i) {
            struct timespec now;
            clock_gettime(CLOCK_REALTIME, &now);
            struct tm local;
            localtime_r(&now.tv_sec, &local);
            int n = snprintf(line, sizeof(line),
                             "%4d-%02d-%02d %02d:%02d:%02d.%03d [%d/0x%08x-%16s] %s/%s: {%p} line %d of the "
                             "benchmark, value=%s",
                             local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                             local.tm_sec, static_cast<int>(now.tv_nsec / 1000000), pid, tid, "benchMain", "I",
                             "Bench", static_cast<void *>(line), i, "some text");
            if (write(fd, line, static_cast<size_t>(n)) < 0) {
                state.SkipWithError("write failed");
            }
        }
    }
    close(fd);
    state.SetItemsProcessed(state.iterations() * kLinesPerIteration);
}

BENCHMARK(BM_ConsoleLoggerToDevNull)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnprintfWriteToDevNull)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
