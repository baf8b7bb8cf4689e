#include "bridge/console.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/wait_until.h"

namespace {

struct Pipe {
    Pipe() { EXPECT_EQ(pipe(fds), 0); }
    ~Pipe() {
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }
    void send(const std::string &text) { ASSERT_EQ(write(fds[1], text.data(), text.size()), (ssize_t)text.size()); }
    int fds[2] = {-1, -1};
};

TEST(Console, PromptsAndQuitsOnQ) {
    std::atomic<bool> quit{false};
    Pipe input;
    char *buffer = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&buffer, &size);
    std::thread loop([&] { Console(quit, input.fds[0], out).run(); });
    input.send("cfg\n");
    input.send("  q \n");
    EXPECT_TRUE(waitUntil([&] { return quit.load(); }));
    loop.join();
    fclose(out);
    EXPECT_EQ(std::string(buffer, size), "tavrixbridge> tavrixbridge> ");
    free(buffer);
}

TEST(Console, AStopFromElsewhereEndsTheLoop) {
    std::atomic<bool> quit{false};
    Pipe input;
    FILE *out = fopen("/dev/null", "w");
    std::thread loop([&] { Console(quit, input.fds[0], out).run(); });
    quit.store(true);
    loop.join();
    fclose(out);
}

TEST(Console, EndOfInputWaitsForTheStop) {
    std::atomic<bool> quit{false};
    Pipe input;
    close(input.fds[1]);
    input.fds[1] = -1;
    FILE *out = fopen("/dev/null", "w");
    std::atomic<bool> done{false};
    std::thread loop([&] {
        Console(quit, input.fds[0], out).run();
        done.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done.load());
    quit.store(true);
    loop.join();
    fclose(out);
}

}  // namespace
