// Lines per second through ConsoleLogger to /dev/null (output descriptor mode)
// against a caller-side logger that formats the same line with snprintf and
// writes it with one write(2) on the calling thread; and what a line costs its
// caller when the output is stalled and the full queue refuses it.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "foundation/console_logger.h"
#include "platform/platform.h"

namespace {

// Lines per iteration: below the logger's queue bound of 8192, so that no
// line is refused and every line counted is written.
constexpr int kLinesPerIteration = 4096;

// One block of lines through the logger, ending when the last is written.
void logBlock(ConsoleLogger &logger) {
    for (int i = 0; i < kLinesPerIteration; ++i) {
        logger.info("Bench", "{%p} line %d of the benchmark, value=%s", static_cast<void *>(&logger), i, "some text");
    }
    logger.waitForOutput();
}

// The same line formatted with snprintf and written on the calling thread.
bool writeBlock(int fd) {
    static char line[32769];
    const int pid = static_cast<int>(getpid());
    const unsigned tid = platformCurrentThreadId();
    for (int i = 0; i < kLinesPerIteration; ++i) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        struct tm local;
        localtime_r(&now.tv_sec, &local);
        int n = snprintf(line, sizeof(line),
                         "%4d-%02d-%02d %02d:%02d:%02d.%03d [%d/0x%08x-%16s] %s/%s: {%p} line %d of the "
                         "benchmark, value=%s",
                         local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                         local.tm_sec, static_cast<int>(now.tv_nsec / 1000000), pid, tid, "benchMain", "I", "Bench",
                         static_cast<void *>(line), i, "some text");
        if (write(fd, line, static_cast<size_t>(n)) < 0) {
            return false;
        }
    }
    return true;
}

void BM_ConsoleLoggerToDevNull(benchmark::State &state) {
    int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    setCurrentThreadName("benchMain");
    {
        ConsoleLogger logger("bench");
        logger.setOutputFd(fd);
        for (auto _ : state) {
            logBlock(logger);
        }
    }
    close(fd);
    state.SetItemsProcessed(state.iterations() * kLinesPerIteration);
}

void BM_SnprintfWriteToDevNull(benchmark::State &state) {
    int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    for (auto _ : state) {
        if (!writeBlock(fd)) {
            state.SkipWithError("write failed");
        }
    }
    close(fd);
    state.SetItemsProcessed(state.iterations() * kLinesPerIteration);
}

// Both alternately in blocks, so that they see the same machine load; the
// counter is the logger's rate as a share of the caller-side one.
void BM_LoggerRatio(benchmark::State &state) {
    int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    setCurrentThreadName("benchMain");
    double loggerSeconds = 0;
    double directSeconds = 0;
    {
        ConsoleLogger logger("bench");
        logger.setOutputFd(fd);
        for (auto _ : state) {
            auto t0 = std::chrono::steady_clock::now();
            logBlock(logger);
            auto t1 = std::chrono::steady_clock::now();
            if (!writeBlock(fd)) {
                state.SkipWithError("write failed");
            }
            auto t2 = std::chrono::steady_clock::now();
            loggerSeconds += std::chrono::duration<double>(t1 - t0).count();
            directSeconds += std::chrono::duration<double>(t2 - t1).count();
        }
    }
    close(fd);
    state.counters["logger_vs_direct_rate"] = directSeconds / loggerSeconds;
}

// The output is a pipe nobody reads, so the "logger" thread blocks in its
// write and the queue fills: every timed line is refused. Its cost is the
// caller's formatting and a count, never a write of its own that could block
// the caller on the same stalled output.
void BM_ConsoleLoggerRefusedLine(benchmark::State &state) {
    int fds[2];
    if (pipe(fds) != 0) {
        state.SkipWithError("no pipe");
        return;
    }
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    setCurrentThreadName("benchMain");
    std::thread drain;
    {
        ConsoleLogger logger("bench");
        logger.setOutputFd(fds[1]);
        for (uint64_t i = 0; i < ConsoleLogger::kOutputQueueDepth + 256; ++i) {
            logger.info("Bench", "filling line %d", static_cast<int>(i));
        }
        for (auto _ : state) {
            logger.info("Bench", "{%p} refused line of the benchmark, value=%s", static_cast<void *>(&logger),
                        "some text");
        }
        // The destructor writes what is queued; let it through.
        drain = std::thread([fd = fds[0]] {
            char chunk[65536];
            while (read(fd, chunk, sizeof(chunk)) > 0) {
            }
        });
    }
    close(fds[1]);
    drain.join();
    close(fds[0]);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ConsoleLoggerToDevNull)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnprintfWriteToDevNull)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoggerRatio)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConsoleLoggerRefusedLine)->UseRealTime()->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
