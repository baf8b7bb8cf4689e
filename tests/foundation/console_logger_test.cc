/*
 * Exercises a logger that formats each line on the calling thread and then either hands it to an
 * override function or queues it for a "logger" thread, which writes to the console, a framed
 * descriptor and the system log. Override tests inspect a global call list right after logging;
 * the others call waitForOutput before they read a captured pipe or terminal. Gates inside
 * system-log writes hold the "logger" thread so that the queue fills by a known amount.
 * Environment variables must be set before a logger is built, and captures must outlive its last
 * write.
 */
#include "foundation/console_logger.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/thread_start.h"
#include "support/scoped_env.h"
#include "support/test_gate.h"
#include "support/wait_until.h"

namespace {

// --- What the override received -------------------------------------------

struct OverrideCall {
    // Tag and text are kept as owned strings, so a call can be examined after the override has
    // returned.
    int32_t level;
    std::string tag;
    std::string line;
};

std::mutex overrideMutex;
std::vector<OverrideCall> overrideCalls;
// The override is a plain function without a context argument, so it reaches its logger through
// this pointer, which must be set before reentrantOverride is installed.
ConsoleLogger *reentrantLogger = nullptr;

// Runs on the logging thread before the log call returns, which is why tests can take the recorded
// calls without waitForOutput. The lock covers just the append.
void recordOverride(int32_t level, const char *tag, const char *line) {
    std::lock_guard<std::mutex> lock(overrideMutex);
    overrideCalls.push_back(OverrideCall{level, tag, line});
}

// Logs, flushes and swaps the override from inside the override: none of it
// may deadlock, and the nested line is dropped.
void reentrantOverride(int32_t level, const char *tag, const char *line) {
    // Recorded first, and overrideMutex is free again when this returns, so the calls below run
    // without holding it.
    recordOverride(level, tag, line);
    reentrantLogger->info("Nested", "logged from inside the override");
    reentrantLogger->flush();
    // From the next line on recordOverride is called directly, so this function sees one line per
    // installation.
    reentrantLogger->setOutputOverride(&recordOverride);
    reentrantLogger->setTagExtension("[swapped]");
}

// Swapping under the lock empties the shared list while handing over its contents; each call
// therefore returns what arrived since the previous one.
std::vector<OverrideCall> takeOverrideCalls() {
    std::lock_guard<std::mutex> lock(overrideMutex);
    std::vector<OverrideCall> calls;
    calls.swap(overrideCalls);
    return calls;
}

// --- Output capture ---------------------------------------------------------

// A pipe whose read end is drained by a thread until the write end closes.
class PipeCapture {
public:
    PipeCapture() {
        EXPECT_EQ(pipe(fds_), 0);
        // Draining from the start keeps the pipe from filling up, which would block the writer in
        // tests that log far more than a pipe holds.
        reader_ = std::thread([this] {
            char chunk[65536];
            ssize_t n;
            // Read returns 0 once every descriptor for the write end is closed, duplicates
            // included; that is what ends the thread.
            while ((n = read(fds_[0], chunk, sizeof(chunk))) > 0) {
                std::lock_guard<std::mutex> lock(dataMutex_);
                data_.append(chunk, static_cast<size_t>(n));
            }
        });
    }
    ~PipeCapture() { finish(); }
    int writeFd() const { return fds_[1]; }
    // What arrived so far; may end inside a frame.
    std::string snapshot() {
        std::lock_guard<std::mutex> lock(dataMutex_);
        return data_;
    }
    // Closes the write end and returns everything written.
    const std::string &finish() {
        // The order matters: closing the write end gives the reader its end of file, the join then
        // returns, and the read end is closed when nobody reads from it. The -1 turns a later
        // call, such as the destructor's, into a plain return of the same data.
        if (fds_[1] != -1) {
            close(fds_[1]);
            fds_[1] = -1;
            reader_.join();
            close(fds_[0]);
        }
        // No lock is needed, because the reader thread has been joined by now.
        return data_;
    }

private:
    int fds_[2] = {-1, -1};
    std::thread reader_;
    std::mutex dataMutex_;
    std::string data_;
};

// Points standard output at a pipe until finish.
class StdoutCapture {
public:
    StdoutCapture() {
        // Text still buffered by stdio belongs to the old output and has to leave before the
        // descriptor is redirected.
        fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        dup2(pipe_.writeFd(), STDOUT_FILENO);
    }
    ~StdoutCapture() { finish(); }
    std::string finish() {
        if (saved_ != -1) {
            fflush(stdout);
            // Descriptor 1 is a duplicate of the pipe's write end. Restoring it drops that
            // duplicate; without this, the reader would get no end of file and the join in
            // pipe_.finish would not return.
            dup2(saved_, STDOUT_FILENO);
            close(saved_);
            saved_ = -1;
            result_ = pipe_.finish();
        }
        return result_;
    }

private:
    PipeCapture pipe_;
    int saved_ = -1;
    std::string result_;
};

// Splits descriptor output into frame contents; fails on bytes outside frames.
std::vector<std::string> framesOf(const std::string &data) {
    std::vector<std::string> frames;
    size_t at = 0;
    while (at < data.size()) {
        // A frame is the byte 0x02, the content and the byte 0x03. For "\x02ab\x03" the end is
        // found at 3, the content is the 2 bytes from position 1, and the next frame would start
        // at 4. Empty data gives no frames.
        EXPECT_EQ(data[at], '\x02') << "at byte " << at;
        size_t end = data.find('\x03', at);
        if (data[at] != '\x02' || end == std::string::npos) {
            ADD_FAILURE() << "unterminated frame";
            break;
        }
        frames.push_back(data.substr(at + 1, end - at - 1));
        at = end + 1;
    }
    return frames;
}

// A logger whose system-log output is recorded instead of sent, and which can
// hold its "logger" thread inside the first system-log write.
class TestableLogger : public ConsoleLogger {
public:
    using ConsoleLogger::ConsoleLogger;
    ~TestableLogger() override {
        // Opened first, since a "logger" thread held at the gate would leave waitForOutput below
        // waiting forever.
        gate.open();
        // The "logger" thread calls this object's virtual functions (a
        // delayed refusal report among them, which waitForOutput does not
        // wait for): it must end before this part goes, and the base's
        // destructor would stop it only afterwards.
        waitForOutput();
        disable();
    }

    struct SyslogLine {
        int32_t level;
        std::string line;
    };
    // Returns a copy made under the lock, because the "logger" thread may be appending at the same
    // moment.
    std::vector<SyslogLine> syslogLines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return syslogLines_;
    }

    // Has to be set before the first line reaches the system log: only the write that makes the
    // list one entry long is held.
    bool holdFirstSyslogLine = false;
    TestGate gate;

protected:
    void writeToSystemLog(int32_t level, const char *line) override {
        bool hold;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            syslogLines_.push_back(SyslogLine{level, line});
            hold = holdFirstSyslogLine && syslogLines_.size() == 1;
        }
        // Waits outside the lock, so that syslogLines can still be called while the thread is
        // held.
        if (hold) {
            gate.pass();
        }
    }

private:
    std::mutex mutex_;
    std::vector<SyslogLine> syslogLines_;
};

// The logger's environment variables, unset for the fixture's logger.
class CleanLogEnvironment {
    ScopedEnv level_{"TAVRIX_LOG_LEVEL", nullptr};
    ScopedEnv colors_{"TAVRIX_LOG_USE_COLORS", nullptr};
    ScopedEnv emoji_{"TAVRIX_LOG_USE_EMOJI", nullptr};
    ScopedEnv syslog_{"TAVRIX_LOG_SYSLOG", nullptr};
};

class ConsoleLoggerTest : public ::testing::Test {
protected:
    // The call list is global and may hold entries of an earlier test.
    void SetUp() override { takeOverrideCalls(); }
    void TearDown() override { takeOverrideCalls(); }

    // Members are built in order of declaration, so the variables are already unset when the
    // logger below reads them, and the logger is destroyed before they are put back.
    CleanLogEnvironment environment;
    TestableLogger logger{"com.zuvantek.tavrix"};
};

// Must be called on the thread that logs, because it puts the current thread's id into the
// pattern. The thread column is the name right-aligned to 16 characters: "engineMainQ" has 11 and
// gets 5 spaces in front.
std::string expectedPrefixPattern(const std::string &threadColumn, const std::string &levelAndTag) {
    char ids[64];
    snprintf(ids, sizeof(ids), "%d/0x%08x", static_cast<int>(getpid()), platformCurrentThreadId());
    return "^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} \\[" + std::string(ids) + "-" + threadColumn + "\\] " +
           levelAndTag + ": ";
}

std::string localTimestampNow() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    char text[64];
    // Uses the same zero-padded layout as the log line, 23 characters down to the millisecond, so
    // comparing two stamps as strings compares their times. Nanoseconds are cut, not rounded:
    // 1999999 gives 001.
    snprintf(text, sizeof(text), "%4d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
             local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(now.tv_nsec / 1000000));
    return text;
}

TEST_F(ConsoleLoggerTest, LineCarriesTimePidThreadLevelAndTag) {
    logger.setOutputOverride(&recordOverride);
    std::string before;
    std::string after;
    // A thread of its own keeps the name changes away from the test runner's thread. An ASSERT in
    // here leaves just the lambda, not the test.
    std::thread([&] {
        setCurrentThreadName("engineMainQ");
        before = localTimestampNow();
        logger.info("TE", "x=%d", 5);
        after = localTimestampNow();
        std::vector<OverrideCall> calls = takeOverrideCalls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].level, 3);
        EXPECT_EQ(calls[0].tag, "TE");
        EXPECT_TRUE(std::regex_search(calls[0].line, std::regex(expectedPrefixPattern("     engineMainQ", "I/TE") + "x=5$")))
            << calls[0].line;
        std::string stamp = calls[0].line.substr(0, 23);
        // The stamp must lie between the two taken around the call; equality is allowed because
        // all three can fall into one millisecond.
        EXPECT_LE(before, stamp);
        EXPECT_GE(after, stamp);

        // The 26 characters exceed the column's 16: the name is written whole and without padding,
        // so 16 is a minimum width.
        setCurrentThreadName("a-name-longer-than-sixteen");
        logger.info("TE", "long");
        calls = takeOverrideCalls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_TRUE(std::regex_search(calls[0].line, std::regex(expectedPrefixPattern("a-name-longer-than-sixteen", "I/TE"))))
            << calls[0].line;
        clearCurrentThreadName();
    }).join();

    // A thread that never got a name shows 16 spaces, which keeps the columns aligned.
    std::thread([&] {
        logger.info("TE", "x=%d", 5);
        std::vector<OverrideCall> calls = takeOverrideCalls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_TRUE(std::regex_search(calls[0].line, std::regex(expectedPrefixPattern(std::string(16, ' '), "I/TE"))))
            << calls[0].line;
    }).join();
}

TEST_F(ConsoleLoggerTest, EachLevelHasItsLetterAndNumber) {
    // The starting level is 3, which would drop the debug line.
    logger.setLevel(kLogDebug);
    logger.setOutputOverride(&recordOverride);
    logger.fatal("T", "f");
    logger.error("T", "e");
    logger.warning("T", "w");
    logger.info("T", "i");
    logger.debug("T", "d");
    std::vector<OverrideCall> calls = takeOverrideCalls();
    const char *letters[] = {"F", "E", "W", "I", "D"};
    ASSERT_EQ(calls.size(), 5u);
    // Levels run from 0 for fatal to 4 for debug, matching the order of the calls above. Each text
    // is its letter in lower case, so level 0 must end in "F/T: f".
    for (int level = 0; level < 5; ++level) {
        EXPECT_EQ(calls[level].level, level);
        EXPECT_THAT(calls[level].line, ::testing::EndsWith(std::string("] ") + letters[level] + "/T: " +
                                                           static_cast<char>(tolower(letters[level][0]))));
    }
}

TEST_F(ConsoleLoggerTest, TagExtensionFollowsTheTag) {
    logger.setOutputOverride(&recordOverride);
    logger.setTagExtension("[node7]");
    logger.info("TE", "a");
    logger.setTagExtension("");
    logger.info("TE", "b");
    // Sets an extension again so that the null in the next line has something to remove; null and
    // the empty string both clear it.
    logger.setTagExtension("[x]");
    logger.setTagExtension(nullptr);
    logger.info("TE", "c");
    std::vector<OverrideCall> calls = takeOverrideCalls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_THAT(calls[0].line, ::testing::EndsWith("] I/TE[node7]: a"));
    EXPECT_THAT(calls[1].line, ::testing::EndsWith("] I/TE: b"));
    EXPECT_THAT(calls[2].line, ::testing::EndsWith("] I/TE: c"));
}

TEST_F(ConsoleLoggerTest, LevelAndEnableGateEveryLine) {
    struct Case {
        int32_t level;
        bool enabled;
        std::vector<int32_t> written;
    };
    // A line passes when the logger is enabled and its level number is not above the set level:
    // level 3 lets 0 to 3 through, level 0 lets only fatal through. Disabled, even the most
    // verbose level writes nothing.
    const Case cases[] = {
        {kLogInfo, true, {0, 1, 2, 3}},
        {kLogFatal, true, {0}},
        {kLogDebug, true, {0, 1, 2, 3, 4}},
        {kLogDebug, false, {}},
    };
    logger.setOutputOverride(&recordOverride);
    for (const Case &c : cases) {
        logger.setLevel(c.level);
        c.enabled ? logger.enable() : logger.disable();
        logger.fatal("T", "x");
        logger.error("T", "x");
        logger.warning("T", "x");
        logger.info("T", "x");
        logger.debug("T", "x");
        std::vector<int32_t> written;
        for (const OverrideCall &call : takeOverrideCalls()) {
            written.push_back(call.level);
        }
        EXPECT_EQ(written, c.written) << "level " << c.level << " enabled " << c.enabled;
    }
}

TEST_F(ConsoleLoggerTest, SuppressionMatchesTagAndFormatButNotArguments) {
    logger.setLevel(kLogDebug);
    logger.setOutputOverride(&recordOverride);
    logger.addSuppressedMessage("abc");
    // Adding a text twice is allowed. The empty and null entries that follow must be ignored: an
    // empty text is contained in every string and would suppress all lines, yet two lines are
    // expected below.
    logger.addSuppressedMessage("abc");
    logger.addSuppressedMessage("");
    logger.addSuppressedMessage(nullptr);

    // Suppression goes before severity: a fatal line is dropped as well when its tag contains the
    // text.
    logger.fatal("xabcx", "tag match");
    logger.debug("T", "format abc match %d", 1);
    logger.error("T", "format %s", "abc");  // only the argument holds it: written
    logger.info(nullptr, "no tag, clean format");
    std::vector<OverrideCall> calls = takeOverrideCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_THAT(calls[0].line, ::testing::EndsWith("E/T: format abc"));
    EXPECT_THAT(calls[1].line, ::testing::EndsWith("I/: no tag, clean format"));

    // Either argument may be null; a null one matches nothing, while the other is still searched.
    EXPECT_TRUE(logger.isSuppressed("abc", nullptr));
    EXPECT_FALSE(logger.isSuppressed(nullptr, nullptr));
}

TEST_F(ConsoleLoggerTest, EmptySuppressionListStaysInactive) {
    logger.addSuppressedMessage("");
    EXPECT_FALSE(logger.isSuppressed("", ""));
    logger.addSuppressedMessage("x");
    EXPECT_TRUE(logger.isSuppressed("", "x"));
}

TEST(ConsoleLoggerEnvironment, LevelVariable) {
    struct Case {
        const char *value;
        int32_t level;
    };
    // Unset, empty and out-of-range numbers ("9", "-1") give the default 3. Text that is not
    // wholly a number ("x", "2x") counts as 0, which is itself a valid level, fatal only. A
    // leading space is accepted, so " 1" is 1.
    const Case cases[] = {
        {nullptr, 3}, {"2", 2}, {"9", 3}, {"x", 0}, {"", 3}, {"4", 4}, {" 1", 1}, {"-1", 3}, {"2x", 0},
    };
    for (const Case &c : cases) {
        ScopedEnv env("TAVRIX_LOG_LEVEL", c.value);
        ConsoleLogger logger("test");
        EXPECT_EQ(logger.getLevel(), c.level) << (c.value != nullptr ? c.value : "(unset)");
    }
}

TEST(ConsoleLoggerEnvironment, OverlongLevelValueIsHarmless) {
    // Cut to the buffer it is still no 32-bit number, so it counts as 0.
    std::string huge(5000, '7');
    ScopedEnv env("TAVRIX_LOG_LEVEL", huge.c_str());
    ConsoleLogger logger("test");
    EXPECT_EQ(logger.getLevel(), 0);
}

TEST(ConsoleLoggerEnvironment, ColourAndEmojiSwitches) {
    struct Case {
        const char *colors;
        const char *emoji;
        bool useColors;
        bool useEmoji;
    };
    // Standard output is a pipe here: unset or empty means no colours.
    const Case cases[] = {
        {nullptr, nullptr, false, false}, {"n", "Y", false, true}, {"yes", "y", true, true},
        {"", "", false, false},           {"1", "1", false, false}, {"true", "T", false, false},
    };
    StdoutCapture capture;
    for (const Case &c : cases) {
        ScopedEnv colors("TAVRIX_LOG_USE_COLORS", c.colors);
        ScopedEnv emoji("TAVRIX_LOG_USE_EMOJI", c.emoji);
        ConsoleLogger logger("test");
        EXPECT_EQ(logger.getUseColors(), c.useColors) << (c.colors ? c.colors : "(unset)");
        EXPECT_EQ(logger.getUseEmoji(), c.useEmoji) << (c.emoji ? c.emoji : "(unset)");
    }
}

TEST(ConsoleLoggerConsole, ColoursOrEmojiDecorateConsoleLines) {
    struct Case {
        const char *colors;
        const char *emoji;
        std::string before;
        std::string after;
    };
    // Colours win over emoji: with both on, the line gets the escape sequence and its reset but no
    // emoji. The reset comes before the newline, so the colour does not run on into the next line.
    const Case cases[] = {
        {"Y", "Y", "\033[32;1m", "\033[0m\n"},
        {"N", "Y", " \xF0\x9F\x92\x9A ", "\n"},
        {"N", "N", "", "\n"},
        {nullptr, "N", "", "\n"},  // a pipe is no terminal: plain lines
    };
    for (const Case &c : cases) {
        ScopedEnv colors("TAVRIX_LOG_USE_COLORS", c.colors);
        ScopedEnv emoji("TAVRIX_LOG_USE_EMOJI", c.emoji);
        ScopedEnv level("TAVRIX_LOG_LEVEL", nullptr);
        std::string out;
        {
            StdoutCapture capture;
            ConsoleLogger logger("test");
            logger.info("TE", "console line");
            // The console write happens on the "logger" thread; standard output may be restored
            // only after it, or the line would miss the pipe.
            logger.waitForOutput();
            out = capture.finish();
        }
        const char *shown = c.colors != nullptr ? c.colors : "(unset)";
        ASSERT_THAT(out, ::testing::StartsWith(c.before)) << shown << c.emoji;
        ASSERT_THAT(out, ::testing::EndsWith("I/TE: console line" + c.after)) << shown << c.emoji;
        // Strips the expected decoration from both ends; what remains must begin directly with the
        // date.
        std::string line = out.substr(c.before.size(), out.size() - c.before.size() - c.after.size());
        EXPECT_TRUE(std::regex_search(line, std::regex("^\\d{4}-\\d{2}-\\d{2} "))) << line;
    }
}

// Points standard output at the terminal side of a pseudo-terminal.
class StdoutOnTerminal {
public:
    StdoutOnTerminal() {
        // Each early return below leaves saved_ at -1, so ready is false and standard output was
        // not touched. O_NOCTTY keeps the pseudo-terminal from becoming the process's controlling
        // terminal.
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
            return;
        }
        terminal_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
        if (terminal_ < 0) {
            return;
        }
        fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        dup2(terminal_, STDOUT_FILENO);
    }
    ~StdoutOnTerminal() {
        restore();
        for (int fd : {terminal_, master_}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    bool ready() const { return saved_ != -1; }
    // Restores standard output and returns what reached the terminal once
    // it holds text (or after a generous wait).
    std::string finishAt(const std::string &text) {
        // Standard output goes back first, so test messages do not end up in the terminal. The
        // terminal side stays open until the destructor, since on Linux reading the master fails
        // once no descriptor for that side is left.
        restore();
        std::string data;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (data.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            struct pollfd wanted = {master_, POLLIN, 0};
            // Waits in slices of 100 ms so that the deadline is noticed even when nothing arrives.
            // One read may return part of the line, hence the appending and the repeated search.
            if (poll(&wanted, 1, 100) > 0) {
                char chunk[4096];
                ssize_t n = read(master_, chunk, sizeof(chunk));
                if (n > 0) {
                    data.append(chunk, static_cast<size_t>(n));
                }
            }
        }
        return data;
    }

private:
    void restore() {
        // May run twice, from finishAt and from the destructor; the -1 makes the second call do
        // nothing.
        if (saved_ != -1) {
            fflush(stdout);
            dup2(saved_, STDOUT_FILENO);
            close(saved_);
            saved_ = -1;
        }
    }
    int master_ = -1;
    int terminal_ = -1;
    int saved_ = -1;
};

TEST(ConsoleLoggerConsole, ATerminalGetsColoursUnlessTheVariableSaysOtherwise) {
    struct Case {
        const char *colors;
        bool useColors;
    };
    // Unset and empty leave the decision to the kind of output, here a terminal and so coloured;
    // the same two values give no colours on a pipe in ColourAndEmojiSwitches.
    const Case cases[] = {{nullptr, true}, {"", true}, {"n", false}, {"Y", true}};
    for (const Case &c : cases) {
        const char *shown = c.colors != nullptr ? c.colors : "(unset)";
        ScopedEnv colors("TAVRIX_LOG_USE_COLORS", c.colors);
        ScopedEnv emoji("TAVRIX_LOG_USE_EMOJI", nullptr);
        ScopedEnv level("TAVRIX_LOG_LEVEL", nullptr);
        // Must be in place before the logger is built, so that the default is decided with a
        // terminal as standard output.
        StdoutOnTerminal terminal;
        if (!terminal.ready()) {
            GTEST_SKIP() << "no pseudo-terminal here";
        }
        ConsoleLogger logger("test");
        EXPECT_EQ(logger.getUseColors(), c.useColors) << shown;
        logger.info("TE", "terminal line");
        logger.waitForOutput();
        std::string out = terminal.finishAt("terminal line");
        EXPECT_THAT(out, ::testing::HasSubstr("I/TE: terminal line")) << shown;
        // Searching backwards from position 0 can match only at the very start, so this asks
        // whether the output begins with the colour sequence.
        EXPECT_EQ(out.rfind("\033[32;1m", 0) == 0, c.useColors) << shown << ": " << out;
    }
}

TEST_F(ConsoleLoggerTest, DescriptorOutputIsFramedWithoutNewline) {
    PipeCapture pipe;
    logger.setOutputFd(pipe.writeFd());
    logger.info("TE", "hello");
    // The text contains both framing bytes. Each is replaced by a question mark, otherwise a
    // reader would see the frame end early.
    logger.warning("TE", "in\x02side\x03!");
    logger.waitForOutput();
    std::string data = pipe.finish();

    std::vector<std::string> frames = framesOf(data);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(data.front(), '\x02');
    EXPECT_EQ(data.back(), '\x03');
    EXPECT_THAT(frames[0], ::testing::EndsWith("] I/TE: hello"));
    EXPECT_THAT(frames[1], ::testing::EndsWith("] W/TE: in?side?!"));
    EXPECT_EQ(data.find('\n'), std::string::npos);
}

// The process's logger whose "logger" thread cannot be had: the executor's
// line about it comes back into this logger on the same thread, under its
// line mutex, and is dropped instead of waiting for itself; the line that
// asked is counted as dropped and told once the thread can be had.
TEST_F(ConsoleLoggerTest, ALoggerThreadThatCannotBeHadCostsTheLineNotTheProcess) {
    PipeCapture pipe;
    logger.setOutputFd(pipe.writeFd());
    // Makes this logger the process-wide one, so that lines logged by other components arrive here
    // too. It has to be put back before the fixture destroys the logger.
    ILogger *previous = processLogger.exchange(&logger);
    refuseThreadStartsNamedForTesting("logger");
    logger.info("TE", "unwritten");
    // Lifts the refusal; the next line then gets its thread and brings the count of the lost one
    // with it.
    refuseThreadStartsNamedForTesting(nullptr);
    logger.info("TE", "written");
    logger.waitForOutput();
    processLogger.store(previous);
    const std::vector<std::string> frames = framesOf(pipe.finish());
    ASSERT_EQ(frames.size(), 2u);
    // The report precedes the line that made it possible, and a count of one uses the singular
    // "line".
    EXPECT_THAT(frames[0], ::testing::HasSubstr("(1 line dropped)"));
    EXPECT_THAT(frames[1], ::testing::EndsWith("] I/TE: written"));
}

// Raised inside a signal handler that interrupts the "logger" thread, where taking a mutex would
// not be allowed.
std::atomic<int> interruptions{0};
void countInterruption(int) { interruptions.fetch_add(1); }

TEST(ConsoleLoggerDescriptor, FramesSurviveInterruptedAndShortWrites) {
    CleanLogEnvironment environment;
    // A handler without SA_RESTART: a pipe write cut by the signal returns
    // EINTR, or the count written so far when that is not zero.
    struct sigaction action = {};
    struct sigaction previous = {};
    action.sa_handler = &countInterruption;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // With 4096 bytes of capacity a frame of more than 30000 bytes cannot go out in one go: the
    // writer blocks several times per frame, and a signal can cut in each time.
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    std::string data;
    {
        ConsoleLogger logger("test");
        logger.setOutputFd(fds[1]);
        logger.info("TE", "start");  // starts the "logger" thread with SIGUSR1 open
        logger.waitForOutput();

        // Every other thread blocks SIGUSR1, so the process-directed signals
        // all land on the "logger" thread.
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        sigset_t oldMask;
        // A new thread inherits the signal mask of its creator. The "logger" thread was started
        // above with the signal open, while the reader and the signaller created below inherit the
        // block.
        pthread_sigmask(SIG_BLOCK, &usr1, &oldMask);
        std::thread reader([&] {
            char chunk[2048];
            ssize_t n;
            while ((n = read(fds[0], chunk, sizeof(chunk))) > 0) {
                data.append(chunk, static_cast<size_t>(n));
                // Reading slowly keeps the pipe full, so the writer spends its time blocked, where
                // a signal interrupts it.
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        });
        std::atomic<bool> signalling{true};
        std::thread signaller([&] {
            while (signalling) {
                kill(getpid(), SIGUSR1);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });

        for (int i = 0; i < 10; ++i) {
            // Each line repeats a letter of its own, so a byte lost, doubled or moved into another
            // frame after a short write shows up in the comparison.
            logger.info("TE", "%s", std::string(30000, static_cast<char>('a' + i)).c_str());
        }
        // Signals keep coming until the last frame is out; stopping them earlier would leave the
        // final writes uninterrupted.
        logger.waitForOutput();
        signalling = false;
        signaller.join();
        close(fds[1]);
        reader.join();
        // Unblocked while the counting handler is still installed: a signal still pending here
        // would otherwise meet the previous action, which by default ends the process.
        pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    }
    close(fds[0]);
    sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_GT(interruptions.load(), 0);
    std::vector<std::string> frames = framesOf(data);
    // The "start" line and the ten long ones, which is why the index below is shifted by one.
    ASSERT_EQ(frames.size(), 11u);
    for (int i = 0; i < 10; ++i) {
        EXPECT_THAT(frames[i + 1], ::testing::EndsWith("I/TE: " + std::string(30000, static_cast<char>('a' + i))))
            << "frame " << i + 1;
    }
}

TEST_F(ConsoleLoggerTest, SyslogGetsNonDebugLinesWhileOn) {
    PipeCapture pipe;
    logger.setLevel(kLogDebug);
    logger.setOutputFd(pipe.writeFd());
    logger.info("TE", "before syslog");
    logger.waitForOutput();  // the flag is read when the line is written
    logger.setUseSyslog(true);
    logger.debug("TE", "debug line");
    logger.info("TE", "info line");
    logger.fatal("TE", "fatal line");
    logger.waitForOutput();
    EXPECT_EQ(framesOf(pipe.finish()).size(), 4u) << "the descriptor still gets every line";

    std::vector<TestableLogger::SyslogLine> lines = logger.syslogLines();
    // Four lines were logged, two arrive here: the first was written before the flag was set, and
    // the debug line is left out although the level lets it through.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, 3);
    EXPECT_THAT(lines[0].line, ::testing::EndsWith("] I/TE: info line"));
    EXPECT_EQ(lines[1].level, 0);
    EXPECT_THAT(lines[1].line, ::testing::EndsWith("] F/TE: fatal line"));
}

TEST_F(ConsoleLoggerTest, OverrideReceivesTheLineAndNothingElseDoes) {
    PipeCapture pipe;
    logger.setOutputFd(pipe.writeFd());
    logger.setUseSyslog(true);
    logger.setOutputOverride(&recordOverride);
    logger.info("TE", "x=%d", 5);
    logger.info(nullptr, "no tag");

    std::vector<OverrideCall> calls = takeOverrideCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].level, 3);
    EXPECT_EQ(calls[0].tag, "TE");
    EXPECT_THAT(calls[0].line, ::testing::EndsWith("] I/TE: x=5"));
    EXPECT_EQ(calls[1].tag, "") << "the override never gets a null tag";

    logger.setOutputOverride(nullptr);
    logger.info("TE", "after");
    logger.waitForOutput();
    std::vector<std::string> frames = framesOf(pipe.finish());
    // The pipe and the system log each hold just the line logged after the override was removed,
    // so the two earlier ones went to the override alone.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_THAT(frames[0], ::testing::EndsWith("I/TE: after"));
    ASSERT_EQ(logger.syslogLines().size(), 1u);
    EXPECT_THAT(logger.syslogLines()[0].line, ::testing::EndsWith("I/TE: after"));
}

TEST_F(ConsoleLoggerTest, OverrideMayCallTheLoggerWithoutDeadlock) {
    reentrantLogger = &logger;
    logger.setOutputOverride(&reentrantOverride);
    logger.info("TE", "outer");
    // By now the override has replaced itself and set the extension, so this line reaches
    // recordOverride directly and carries "[swapped]".
    logger.info("TE", "second");
    std::vector<OverrideCall> calls = takeOverrideCalls();
    ASSERT_EQ(calls.size(), 2u) << "the nested line is dropped";
    EXPECT_THAT(calls[0].line, ::testing::EndsWith("I/TE: outer"));
    EXPECT_THAT(calls[1].line, ::testing::EndsWith("I/TE[swapped]: second"));
    reentrantLogger = nullptr;
}

TEST_F(ConsoleLoggerTest, OverlongTextIsCutToTheBuffer) {
    logger.setOutputOverride(&recordOverride);
    std::string text(40000, 'a');
    logger.info("TE", "%s", text.c_str());
    // An extension longer than the whole line uses up all the room, so the message text behind it
    // is cut away completely.
    logger.setTagExtension(std::string(40000, 'e').c_str());
    logger.info("TE", "never fits");
    std::vector<OverrideCall> calls = takeOverrideCalls();
    ASSERT_EQ(calls.size(), 2u);
    // The prefix counts towards the limit: 40000 characters of text plus the prefix end as 32767
    // in total.
    EXPECT_EQ(calls[0].line.size(), 32767u);
    EXPECT_THAT(calls[0].line, ::testing::EndsWith("aaaa"));
    EXPECT_EQ(calls[1].line.size(), 32767u);
    EXPECT_EQ(calls[1].line.find("never"), std::string::npos);
}

TEST_F(ConsoleLoggerTest, NullFormatWritesThePrefixOnly) {
    logger.setOutputOverride(&recordOverride);
    const char *noFormat = nullptr;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
    logger.info("TE", noFormat);  // a caller's fault, which must not crash
#pragma GCC diagnostic pop
    std::vector<OverrideCall> calls = takeOverrideCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_THAT(calls[0].line, ::testing::EndsWith("I/TE: "));
}

TEST_F(ConsoleLoggerTest, FullQueueCountsTheRefusedLine) {
    PipeCapture pipe;
    logger.setOutputFd(pipe.writeFd());
    logger.setUseSyslog(true);
    logger.holdFirstSyslogLine = true;
    logger.info("TE", "line %d", 0);
    logger.gate.waitEntered();  // the "logger" thread is busy; the queue is empty
    for (int i = 1; i <= 8192; ++i) {
        logger.info("TE", "line %d", i);
    }
    logger.info("TE", "line %d", 8193);
    logger.gate.open();
    logger.waitForOutput();

    std::vector<std::string> frames = framesOf(pipe.finish());
    ASSERT_EQ(frames.size(), 8194u);
    EXPECT_THAT(frames[0], ::testing::EndsWith("I/TE: line 0"));
    EXPECT_THAT(frames[1], ::testing::EndsWith("I/TE: line 1"));
    EXPECT_THAT(frames[8192], ::testing::EndsWith("I/TE: line 8192"));
    EXPECT_EQ(frames.back(), "Logger failed to submit the i/o task (1 line dropped)");
    EXPECT_EQ(logger.syslogLines().size(), 8193u) << "the report goes to no syslog";
}

// Holds the "logger" thread in the system-log write of each line "hold", at
// a gate of its own per hold, so that a test can fill the queue again and again.
class HeldWriterLogger : public ConsoleLogger {
public:
    using ConsoleLogger::ConsoleLogger;
    ~HeldWriterLogger() override {
        for (TestGate &gate : gates) {
            gate.open();
        }
        waitForOutput();
        // As in TestableLogger: the thread ends before this part goes. A
        // count still waiting for its second is written by the base's
        // destructor.
        disable();
    }
    // Every "hold" line uses up the next gate, so a test may log at most two of them per logger.
    TestGate gates[2];

protected:
    void writeToSystemLog(int32_t, const char *line) override {
        size_t length = strlen(line);
        // Compares the last 6 characters, because the line begins with a time and ids that vary.
        // Flood lines end in numbers and pass without stopping.
        if (length >= 6 && strcmp(line + length - 6, ": hold") == 0) {
            gates[holds_.fetch_add(1)].pass();
        }
    }

private:
    std::atomic<int> holds_{0};
};

const char *const kRefusalText = "Logger failed to submit the i/o task";

size_t countRefusalReports(const std::string &data) {
    size_t count = 0;
    // Counts by text and not by frame, so it also works on a snapshot whose last frame is still
    // incomplete.
    for (size_t at = data.find(kRefusalText); at != std::string::npos; at = data.find(kRefusalText, at + 1)) {
        ++count;
    }
    return count;
}

// A flood of more lines than the queue holds, from several threads, while
// the "logger" thread is held, then released.
class RefusedLinesTest : public ::testing::Test {
protected:
    static constexpr int kThreads = 4;
    static constexpr int kLinesPerThread = 3000;
    // One burst offers 4 times 3000, that is 12000 lines; with a queue of 8192 exactly 3808 of
    // them are refused.
    static constexpr long long kRefusedPerBurst =
        kThreads * kLinesPerThread - static_cast<long long>(ConsoleLogger::kOutputQueueDepth);

    RefusedLinesTest() {
        logger->setOutputFd(pipe.writeFd());
        logger->setUseSyslog(true);  // the hold sits in the system-log write
    }

    void burst(int index) {
        logger->info("TE", "hold");
        logger->gates[index].waitEntered();  // the queue is empty now
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([this, t] {
                for (int i = 0; i < kLinesPerThread; ++i) {
                    logger->info("TE", "flood %d/%d", t, i);
                }
            });
        }
        // All flood threads finish while the "logger" thread is still held. Opening the gate
        // earlier would free queue slots during the flood, and the number of refused lines would
        // no longer be exact.
        for (std::thread &thread : threads) {
            thread.join();
        }
        logger->gates[index].open();
    }

    bool waitForReports(size_t reports) {
        // Accepts more reports than asked for; expectEveryLineAccountedFor checks the exact number
        // afterwards.
        return waitUntil([&] { return countRefusalReports(pipe.snapshot()) >= reports; });
    }

    // Every flood line is either written or counted in exactly one report.
    void expectEveryLineAccountedFor(const std::string &data, size_t bursts) {
        std::vector<long long> counts;
        size_t floodLines = 0;
        const std::regex report("^Logger failed to submit the i/o task \\((\\d+) lines? dropped\\)$");
        for (const std::string &frame : framesOf(data)) {
            std::smatch match;
            if (std::regex_match(frame, match, report)) {
                counts.push_back(std::stoll(match[1].str()));
            } else if (frame.find("I/TE: flood ") != std::string::npos) {
                ++floodLines;
            }
        }
        EXPECT_EQ(countRefusalReports(data), bursts) << "one report per burst, not one per refused line";
        // For two bursts the counts must be 3808 and 3808, and 16384 flood lines must have been
        // written: together the 24000 that were offered.
        EXPECT_EQ(counts, std::vector<long long>(bursts, kRefusedPerBurst));
        EXPECT_EQ(floodLines, bursts * ConsoleLogger::kOutputQueueDepth);
    }

    CleanLogEnvironment environment;
    // Declared before the logger and so destroyed after it: the logger's destructor still writes
    // queued lines and a waiting count into this pipe.
    PipeCapture pipe;
    std::unique_ptr<HeldWriterLogger> logger = std::make_unique<HeldWriterLogger>("test");
};

TEST_F(RefusedLinesTest, FloodsAreCountedAndReportedOncePerSecondAtMost) {
    burst(0);
    // The first report must be out before the second burst begins, or the refusals of both could
    // end up in one count.
    ASSERT_TRUE(waitForReports(1));
    // Within the second after the first report: this count waits for the
    // second to pass, and no later line comes to carry it.
    burst(1);
    ASSERT_TRUE(waitForReports(2));
    logger->waitForOutput();
    expectEveryLineAccountedFor(pipe.finish(), 2);
}

TEST_F(RefusedLinesTest, ACountStillWaitingAtDestructionIsWritten) {
    burst(0);
    ASSERT_TRUE(waitForReports(1));
    burst(1);
    // Destroys the logger while the second count may still be waiting. It has to come before
    // pipe.finish, which closes the descriptor that the count is written to.
    logger.reset();
    expectEveryLineAccountedFor(pipe.finish(), 2);
}

TEST_F(ConsoleLoggerTest, DisableStopsOutputAndTheNextLineRestartsIt) {
    PipeCapture pipe;
    logger.setOutputFd(pipe.writeFd());
    logger.info("TE", "first");
    // Makes sure the first line is out before output is stopped, so the two frames expected below
    // do not depend on timing.
    logger.waitForOutput();
    logger.disable();
    logger.fatal("TE", "while disabled");
    logger.enable();
    logger.info("TE", "after enable");
    logger.waitForOutput();

    std::vector<std::string> frames = framesOf(pipe.finish());
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_THAT(frames[0], ::testing::EndsWith("I/TE: first"));
    EXPECT_THAT(frames[1], ::testing::EndsWith("I/TE: after enable"));
}

TEST(ConsoleLoggerLifecycle, DestructionWritesWhatIsQueued) {
    CleanLogEnvironment environment;
    PipeCapture pipe;
    {
        ConsoleLogger logger("test");
        logger.setOutputFd(pipe.writeFd());
        // No waitForOutput follows: the destructor alone has to write the rest. One hundred lines
        // stay far below the queue's depth, so none is refused.
        for (int i = 0; i < 100; ++i) {
            logger.info("TE", "line %d", i);
        }
    }
    std::vector<std::string> frames = framesOf(pipe.finish());
    ASSERT_EQ(frames.size(), 100u);
    EXPECT_THAT(frames.back(), ::testing::EndsWith("line 99"));
}

TEST(ConsoleLoggerLifecycle, WriteToAClosedDescriptorIsHarmless) {
    CleanLogEnvironment environment;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);  // writes now fail with EPIPE (SIGPIPE is ignored by the platform start-up)
    // Has to run before the logger writes, since SIGPIPE would by default end the process. The
    // test passes by surviving the failed write and by waitForOutput returning.
    platformStartup();
    {
        ConsoleLogger logger("test");
        logger.setOutputFd(fds[1]);
        logger.info("TE", "lost");
        logger.waitForOutput();
    }
    platformShutdown();
    close(fds[1]);
}

TEST(ProcessLogger, SetUpAppliesTheEnvironmentAndTearDownClears) {
    ScopedEnv level("TAVRIX_LOG_LEVEL", "2");
    ScopedEnv syslog("TAVRIX_LOG_SYSLOG", "y");
    ScopedEnv colors("TAVRIX_LOG_USE_COLORS", nullptr);
    // Requires that no process logger is installed at this point; a test that swaps one in must
    // put the previous one back.
    ASSERT_EQ(processLog(), nullptr);

    ConsoleLogger *logger = initProcessLogger();
    ASSERT_NE(logger, nullptr);
    EXPECT_EQ(processLog(), logger);
    EXPECT_EQ(logger->getEventSourceName(), "com.zuvantek.tavrix");
    EXPECT_TRUE(logger->isEnabled());
    EXPECT_EQ(logger->getLevel(), 2);
    EXPECT_TRUE(logger->getUseSyslog());
    // The same object comes back, so the pointer held above stays valid until the shutdown.
    EXPECT_EQ(initProcessLogger(), logger) << "a second set-up keeps the logger";

    shutdownProcessLogger();
    EXPECT_EQ(processLog(), nullptr);
    // A second shutdown finds no logger and must do nothing.
    shutdownProcessLogger();
}

TEST(ProcessLogger, SyslogVariable) {
    struct Case {
        const char *value;
        bool forcedOff;
        bool initially;
        bool expected;
    };
    // A y switches the system log on, n and the empty value switch it off, and an unset variable
    // keeps what the logger had. Once forced off it stays off, even against "y".
    const Case cases[] = {
        {"Y", false, false, true},  {"n", false, true, false},  {"", false, true, false},
        {nullptr, false, true, true}, {"y", true, false, false},
    };
    for (const Case &c : cases) {
        ScopedEnv syslog("TAVRIX_LOG_SYSLOG", c.value);
        ScopedEnv level("TAVRIX_LOG_LEVEL", "");
        ConsoleLogger logger("test");
        // Warning differs from the default level 3, so the check below would notice if the empty
        // variable reset the level instead of leaving it alone.
        logger.setLevel(kLogWarning);
        logger.setUseSyslog(c.initially);
        if (c.forcedOff) {
            logger.forceSyslogOff();
        }
        applyLogEnvironment(logger);
        EXPECT_EQ(logger.getUseSyslog(), c.expected) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(logger.getLevel(), kLogWarning) << "an empty level variable changes nothing";
    }
}

}  // namespace
