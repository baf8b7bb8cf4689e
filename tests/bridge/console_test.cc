/*
 * Runs the console's command loop on a thread of its own and checks what it prints, what it
 * changes and how it ends. The fixture joins the two sides by a pseudo-terminal: tests type into
 * the master end and collect the replies from it, using the prompt as the sign that a command is
 * finished. The stop request is shared by both threads, and a flag set after the loop returns lets
 * a test wait for the end without blocking in a join. The last test replaces the terminal by a
 * pipe and a memory stream, to show what happens once input has run out.
 */
#include "bridge/console.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/stop_request.h"
#include "support/recording_logger.h"
#include "support/wait_until.h"

namespace {

const std::string kPrompt = "tavrixbridge> ";

// A console on a pseudo-terminal, as an operator types into it: line
// discipline on, no echo, no output translation. The views write markers.
class ConsoleOnTerminal : public ::testing::Test {
protected:
    void SetUp() override {
        // O_NOCTTY keeps the pseudo-terminal from becoming the test process's controlling
        // terminal. The other end can be opened only after grantpt and unlockpt.
        master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
        ASSERT_GE(terminal, 0);
        termios mode{};
        ASSERT_EQ(tcgetattr(terminal, &mode), 0);
        // With echo on, typed commands would come back on the master among the replies; with OPOST
        // on, "\n" could arrive as "\r\n" and exact comparisons would fail.
        mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        ASSERT_EQ(tcsetattr(terminal, TCSANOW, &mode), 0);
        // The stream gets a duplicate because fclose closes its descriptor, while `terminal` is
        // closed separately.
        out = fdopen(dup(terminal), "w");
        ASSERT_NE(out, nullptr);
    }
    void TearDown() override {
        // The loop uses `out` and `terminal`, so it must be joined before they are closed. Asking
        // for the stop first covers tests that leave it waiting for input.
        if (loop.joinable()) {
            quit.request();
            loop.join();
        }
        if (out != nullptr) fclose(out);
        if (terminal >= 0) close(terminal);
        if (master >= 0) close(master);
    }

    void start() {
        ConsoleViews views;
        views.showConfiguration = [](FILE *o) { fputs("<configuration>\n", o); };
        views.showStats = [](FILE *o) { fputs("<stats>\n", o); };
        views.showBridges = [](FILE *o) { fputs("<bridges>\n", o); };
        // `views` is captured by value because the thread outlives this call.
        loop = std::thread([this, views] {
            Console(quit, terminal, out, views).run();
            ended.store(true);
        });
    }
    void type(const std::string &text) {
        ASSERT_EQ(write(master, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Everything the console wrote until it ends with `tail`; the text is
    // taken away.
    std::string readUntil(const std::string &tail) {
        // Each pass drains what is ready without blocking; a reply may come in pieces, so they
        // gather in `screen` across passes.
        const bool arrived = waitUntil([&] {
            pollfd entry{master, POLLIN, 0};
            while (poll(&entry, 1, 0) == 1) {
                char buffer[4096];
                const ssize_t got = read(master, buffer, sizeof(buffer));
                if (got <= 0) break;
                screen.append(buffer, static_cast<size_t>(got));
            }
            // The size test must come first: with 6 characters on screen and the 14 of the prompt,
            // the subtraction would wrap around.
            return screen.size() >= tail.size() && screen.compare(screen.size() - tail.size(), tail.size(), tail) == 0;
        });
        EXPECT_TRUE(arrived) << "screen so far: '" << screen << "'";
        std::string taken;
        // Emptying `screen` keeps the next call from matching a prompt already seen.
        taken.swap(screen);
        return taken;
    }

    int master = -1;
    int terminal = -1;
    FILE *out = nullptr;
    StopRequest quit;
    std::atomic<bool> ended{false};
    std::thread loop;
    std::string screen;
};

TEST_F(ConsoleOnTerminal, EachCommandAnswersBeforeTheNextPrompt) {
    start();
    EXPECT_EQ(readUntil(kPrompt), kPrompt);
    struct Case {
        std::string line;
        std::string shown;
    };
    const Case cases[] = {
        {"?",
         "?.....................help\n"
         "q.....................quit\n"
         "cfg...................show configuration\n"
         "lm....................log mute\n"
         "lu....................log unmute\n"
         "s.....................show stats\n"
         "b.....................show bridges\n"},
        {"l", std::string(58, '-') + "\n"},
        {"cfg", "<configuration>\n"},
        {"s", "<stats>\n"},
        {"b", "<bridges>\n"},
        {"", ""},
        {"q ", ""},
        {" q", ""},
        {"Q", ""},
        {"help", ""},
        // Read whole and dropped: its tail is not taken for a command.
        {std::string(Console::kMaxLineLength, 'x') + "l", ""},
        {std::string(3000, 'y'), ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("line '" + c.line.substr(0, 20) + "' of " + std::to_string(c.line.size()));
        type(c.line + "\n");
        // Comparing the whole text also catches a late answer, which would turn up in front of the
        // next case's reply.
        EXPECT_EQ(readUntil(kPrompt), c.shown + kPrompt);
        EXPECT_FALSE(quit.isRequested());
    }
    type("q\n");
    ASSERT_TRUE(waitUntil([&] { return ended.load(); }));
    EXPECT_TRUE(quit.isRequested());
}

TEST_F(ConsoleOnTerminal, MuteAndUnmuteSetLevelAndSyslog) {
    RecordingLogger logger;
    ScopedProcessLogger scope(&logger);
    logger.forceSyslogOff();
    start();
    readUntil(kPrompt);
    struct Case {
        const char *line;
        int32_t level;
        bool syslog;
    };
    // Unmute turns syslog on even where the command line forced it off.
    const Case cases[] = {{"lm", kLogError, false}, {"lu", kLogDebug, true}, {"lm", kLogError, false}};
    // The first "lm" finds syslog already off; the one after "lu" shows that muting switches it
    // off.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        type(std::string(c.line) + "\n");
        EXPECT_EQ(readUntil(kPrompt), kPrompt);
        EXPECT_EQ(logger.getLevel(), c.level);
        EXPECT_EQ(logger.getUseSyslog(), c.syslog);
    }
}

TEST_F(ConsoleOnTerminal, AStopFromElsewhereEndsTheWaitingLoop) {
    start();
    readUntil(kPrompt);
    quit.request();
    ASSERT_TRUE(waitUntil([&] { return ended.load(); }));
}

// Processor time the thread has used, not elapsed time, rounded down: 1 s and 250000000 ns give
// 1250. Returns -1 when the thread's clock cannot be had.
int64_t threadCpuMs(std::thread &thread) {
    clockid_t clock{};
    if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0) return -1;
    timespec used{};
    clock_gettime(clock, &used);
    return used.tv_sec * 1000 + used.tv_nsec / 1000000;
}

// Standard input gone (end of file, a read error) leaves a console that no
// longer prompts or spins, and still ends on the stop.
TEST(ConsoleInputEnds, NoPromptFloodAndTheStopStillEndsIt) {
    struct Case {
        const char *name;
        std::string lastWords;  // written before the input ends
        std::string shown;      // everything the console writes
    };
    const Case cases[] = {
        {"closed at once", "", kPrompt},
        {"a last line without its end", "l", kPrompt + std::string(58, '-') + "\n" + kPrompt},
        {"inside an over-long line", std::string(2000, 'l'), kPrompt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        ASSERT_EQ(write(fds[1], c.lastWords.data(), c.lastWords.size()), static_cast<ssize_t>(c.lastWords.size()));
        // With the only write end closed, the console meets end of file right after the buffered
        // bytes.
        close(fds[1]);
        char *buffer = nullptr;
        size_t size = 0;
        FILE *out = open_memstream(&buffer, &size);
        StopRequest quit;
        std::atomic<bool> ended{false};
        std::thread loop([&] {
            Console(quit, fds[0], out, ConsoleViews{}).run();
            ended.store(true);
        });
        const int64_t cpuBefore = threadCpuMs(loop);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const int64_t cpuUsed = threadCpuMs(loop) - cpuBefore;
        EXPECT_FALSE(ended.load());
        // A loop that prompts every few milliseconds burns most of this.
        EXPECT_LT(cpuUsed, 100);
        quit.request();
        // The thread holds references to this pass's locals, so it is joined before they go. Only
        // fclose makes `buffer` and `size` final, and the buffer is then ours to free.
        loop.join();
        fclose(out);
        EXPECT_EQ(std::string(buffer, size), c.shown);
        free(buffer);
        close(fds[0]);
    }
}

}  // namespace
