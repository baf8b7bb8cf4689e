/*
 * Runs a ContentWatcher against a temporary file or a command in real time and checks which
 * notifications arrive, in what order and roughly when. The watcher calls a notifier made by
 * Reports, which stores a timestamped Report under a mutex and wakes the test blocked in
 * waitFor(); the test then reads a copy through all(). The fixture supplies a fresh directory and
 * a logger whose recorded lines are counted. The waits in milliseconds are chosen against the
 * interval in seconds given to start(), so the two have to be changed together.
 */
#include "foundation/content_watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/stopwatch.h"
#include "support/recording_logger.h"

namespace {

using namespace std::chrono_literals;

// One notification as the test saw it; the bytes are copied, so a report does not depend on the
// notifier's buffer after the call.
struct Report {
    ContentWatcher *watcher;
    ContentWatcher::NotificationType_t type;
    void *context;
    std::string data;
    // Tells a null pointer from a non-null one with size 0, since both leave data empty.
    bool nullData;
    // Time on the stopwatch of the Reports object that made this entry; compare it only with
    // nowMs() of the same object.
    double atMs;
};

// Collects reports and lets the test wait for the n-th one.
class Reports {
public:
    // The returned function captures this, so the Reports object must stay alive as long as the
    // watcher may still call it.
    ContentWatcher::Notifier notifier() {
        return [this](ContentWatcher *w, ContentWatcher::NotificationType_t type, void *context,
                      const unsigned char *data, uint64_t size) {
            std::lock_guard<std::mutex> lock(mutex_);
            // Exactly size bytes are taken, so the data needs no terminating zero.
            reports_.push_back(Report{w, type, context,
                                      data != nullptr ? std::string(reinterpret_cast<const char *>(data), size) : "",
                                      data == nullptr, clock_.elapsedMs()});
            changed_.notify_all();
        };
    }
    // Here n is the total since construction, not a number of further reports. The call returns at
    // once if they are already there, and false after the limit, which is how the tests show that
    // nothing more was reported.
    bool waitFor(size_t n, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return reports_.size() >= n; });
    }
    // Returns a copy made under the lock, so the caller can walk it while the notifier goes on
    // appending.
    std::vector<Report> all() {
        std::lock_guard<std::mutex> lock(mutex_);
        return reports_;
    }
    double nowMs() const { return clock_.elapsedMs(); }

private:
    Utils::Stopwatch clock_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Report> reports_;
};

class ContentWatcherTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp() writes the final name into this array, so it cannot be a string constant.
        char templ[] = "/tmp/tavrix-watch-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
        file_ = dir_ + "/bridging.json";
        logger_.install();
    }
    void TearDown() override {
        // rmdir() removes only an empty directory, so both names a test may have created go first.
        // A name that does not exist just makes unlink() fail, which is ignored.
        unlink(file_.c_str());
        unlink((file_ + ".new").c_str());
        rmdir(dir_.c_str());
    }
    void writeFile(const std::string &path, const std::string &text) {
        // Mode "w" truncates an existing file and keeps its inode, which the size-only change
        // below relies on; "e" closes the descriptor on exec, so a command started meanwhile does
        // not inherit it.
        FILE *f = fopen(path.c_str(), "we");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
    }
    void setMtime(const std::string &path, const struct timespec &t) {
        struct timespec times[2] = {t, t};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    std::string dir_;
    std::string file_;
    RecordingLogger logger_;
};

TEST_F(ContentWatcherTest, FileIsReportedFirstThenOnEachKindOfChange) {
    writeFile(file_, "{}");
    // A fixed time with a nanosecond part lets later steps restore the very same mtime or move it
    // within the same second.
    struct timespec fixed = {1700000000, 123456789};
    setMtime(file_, fixed);

    Reports reports;
    int context = 0;
    ContentWatcher watcher;
    ASSERT_TRUE(watcher.start(file_.c_str(), 1, &context, reports.notifier()));
    EXPECT_EQ(watcher.getPath(), file_);
    // 500 ms is less than the 1 s interval, so the first report has to come from a pass made right
    // after the start.
    ASSERT_TRUE(reports.waitFor(1, 500ms));
    Report first = reports.all()[0];
    EXPECT_EQ(first.type, ContentWatcher::ntFirstSeen);
    EXPECT_EQ(first.watcher, &watcher);
    EXPECT_EQ(first.context, &context);
    EXPECT_TRUE(first.nullData);

    // Each change keeps the others equal: the same second, a new size with the
    // same time, and a new file (inode) with the same time and size.
    struct Change {
        const char *what;
        std::function<void()> apply;
    };
    // The steps build on each other: the first leaves two bytes at fixed + 1000 ns, the second
    // three bytes at that time, the third another three-byte file at that time. Reordering them
    // would change more than one property at once.
    const Change changes[] = {
        {"nanoseconds only",
         [&] {
             struct timespec t = fixed;
             t.tv_nsec += 1000;
             setMtime(file_, t);
         }},
        {"size only",
         [&] {
             // Writing gives the file a current mtime, so the time of the previous step is put
             // back afterwards.
             writeFile(file_, "{ }");
             struct timespec t = fixed;
             t.tv_nsec += 1000;
             setMtime(file_, t);
         }},
        {"inode only",
         [&] {
             // The replacement is completed under another name, with its size and time already
             // matching, and rename() then swaps it in atomically; the watched path is never
             // missing or half written.
             std::string next = file_ + ".new";
             writeFile(next, "{[]");
             struct timespec t = fixed;
             t.tv_nsec += 1000;
             setMtime(next, t);
             ASSERT_EQ(rename(next.c_str(), file_.c_str()), 0);
         }},
    };
    // Starts at 1 for the first-seen report, so the report of the current change is at index
    // expected - 1.
    size_t expected = 1;
    for (const Change &c : changes) {
        SCOPED_TRACE(c.what);
        c.apply();
        double changedAt = reports.nowMs();
        ++expected;
        // The change may fall just after a pass, so the wait is the full 1 s interval plus 200 ms.
        ASSERT_TRUE(reports.waitFor(expected, 1200ms));
        Report r = reports.all()[expected - 1];
        EXPECT_EQ(r.type, ContentWatcher::ntChanged);
        EXPECT_TRUE(r.nullData);
        EXPECT_LE(r.atMs - changedAt, 1200.0);
    }
    // Unchanged: the next pass reports nothing.
    EXPECT_FALSE(reports.waitFor(expected + 1, 1300ms));
    watcher.stop();
    EXPECT_EQ(logger_.count("'" + file_ + "' changed for the first time"), 1u);
    EXPECT_EQ(logger_.count("'" + file_ + "' changed"), 3u);
}

// An owner whose read of a reported file failed for what the system did at
// that moment asks for it again: the next pass reports the file, unchanged
// as it is, and the pass after that reports nothing.
TEST_F(ContentWatcherTest, AFileIsReportedAgainAtTheNextPassWhenItsOwnerAsks) {
    writeFile(file_, "{}");
    Reports reports;
    const ContentWatcher::Notifier record = reports.notifier();
    std::atomic<int> reported{0};
    ContentWatcher watcher;
    ASSERT_TRUE(watcher.start(file_.c_str(), 1, nullptr,
                              [&](ContentWatcher *w, ContentWatcher::NotificationType_t type, void *context,
                                  const unsigned char *data, uint64_t size) {
                                  // fetch_add() returns the old value, so only the first report
                                  // asks for a repeat; asking each time would make the file come
                                  // back on the following passes too.
                                  if (reported.fetch_add(1) == 0) w->reportAgain();
                                  record(w, type, context, data, size);
                              }));
    ASSERT_TRUE(reports.waitFor(2, 2500ms));
    const std::vector<Report> all = reports.all();
    EXPECT_EQ(all[0].type, ContentWatcher::ntFirstSeen);
    // The repeat arrives as ntChanged although the file was not touched; ntFirstSeen is not sent
    // twice.
    EXPECT_EQ(all[1].type, ContentWatcher::ntChanged);
    EXPECT_FALSE(reports.waitFor(3, 1300ms));
    watcher.stop();
}

// The output is the same each time and still counts as ntChanged. Unlike the file reports above,
// these carry the bytes themselves.
TEST_F(ContentWatcherTest, CommandOutputIsReportedOnEveryPass) {
    Reports reports;
    ContentWatcher watcher;
    ASSERT_TRUE(watcher.start("@printf hi", 2, nullptr, reports.notifier()));
    EXPECT_EQ(watcher.getPath(), "@printf hi");
    ASSERT_TRUE(reports.waitFor(1, 1000ms));
    ASSERT_TRUE(reports.waitFor(2, 3000ms));
    watcher.stop();
    std::vector<Report> all = reports.all();
    for (const Report &r : all) {
        EXPECT_EQ(r.type, ContentWatcher::ntChanged);
        EXPECT_EQ(r.data, "hi");
    }
    EXPECT_LT(all[0].atMs, 1000.0);
    // The interval is 2 s; the bounds allow 100 ms less and 500 ms more between the two recorded
    // times.
    EXPECT_GE(all[1].atMs - all[0].atMs, 1900.0);
    EXPECT_LE(all[1].atMs - all[0].atMs, 2500.0);
}

TEST_F(ContentWatcherTest, MissingFileWarnsOnEveryPassAndReportsNothing) {
    Reports reports;
    ContentWatcher watcher;
    // A missing file does not make start() fail; it shows up in the log of each pass instead.
    ASSERT_TRUE(watcher.start(file_.c_str(), 1, nullptr, reports.notifier()));
    // The reason tells a mistyped path from a folder that may not be read.
    const std::string warning = "stat() failed for '" + file_ + "': No such file or directory";
    Utils::Stopwatch watch;
    // Warnings come about 1 s apart and the log is polled every 20 ms, so the loop ends soon after
    // the second, well before a third could spoil the exact count.
    while (logger_.count(warning) < 2 && watch.elapsedMs() < 3000) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(logger_.count(warning), 2u);
    EXPECT_TRUE(logger_.contains(kLogWarning, "ContentWatcher", warning));
    // A file that appears later is first seen then.
    writeFile(file_, "{}");
    ASSERT_TRUE(reports.waitFor(1, 1500ms));
    EXPECT_EQ(reports.all()[0].type, ContentWatcher::ntFirstSeen);
    watcher.stop();
}

TEST_F(ContentWatcherTest, StopEndsALongSleepAtOnce) {
    writeFile(file_, "{}");
    // 60 s is far longer than the test may take, and 0 is the lowest value tried; stop() must be
    // quick with both.
    for (int32_t interval : {60, 0}) {
        SCOPED_TRACE(interval);
        Reports reports;
        ContentWatcher watcher;
        ASSERT_TRUE(watcher.start(file_.c_str(), interval, nullptr, reports.notifier()));
        // A second start() on a running watcher is refused, and the first run carries on, as the
        // report awaited next shows.
        EXPECT_FALSE(watcher.start(file_.c_str(), interval, nullptr, reports.notifier()));
        ASSERT_TRUE(reports.waitFor(1, 500ms));
        Utils::Stopwatch watch;
        watcher.stop();
        EXPECT_LT(watch.elapsedMs(), 300.0);
        EXPECT_FALSE(watcher.isRunning());
        EXPECT_EQ(reports.all().size(), 1u);
    }
    // Totals over both intervals: one line per successful start, none for the refused ones.
    EXPECT_EQ(logger_.count("started for '" + file_ + "'"), 2u);
    EXPECT_EQ(logger_.count("completed for '" + file_), 2u);
}

TEST_F(ContentWatcherTest, IntervalsBeyondAMonthOfMillisecondsStillSleep) {
    // Each of these times 1000 overflows 32 bits; a source command that ran
    // back to back would report again within moments.
    for (int32_t interval : {2147484, 30 * 24 * 3600, std::numeric_limits<int32_t>::max()}) {
        SCOPED_TRACE(interval);
        Reports reports;
        ContentWatcher watcher;
        ASSERT_TRUE(watcher.start("@printf hi", interval, nullptr, reports.notifier()));
        ASSERT_TRUE(reports.waitFor(1, 2000ms));
        EXPECT_FALSE(reports.waitFor(2, 400ms));
        Utils::Stopwatch watch;
        watcher.stop();
        EXPECT_LT(watch.elapsedMs(), 1000.0);
        EXPECT_EQ(reports.all().size(), 1u);
    }
}

TEST_F(ContentWatcherTest, WatcherCanBeStartedAgainAfterStop) {
    writeFile(file_, "{}");
    ContentWatcher watcher;
    // With a 60 s interval each round sees just its first pass. ntFirstSeen in the second round
    // shows that start() does not carry over what the earlier run knew about the file.
    for (int round = 0; round < 2; ++round) {
        Reports reports;
        ASSERT_TRUE(watcher.start(file_.c_str(), 60, nullptr, reports.notifier()));
        ASSERT_TRUE(reports.waitFor(1, 500ms));
        EXPECT_EQ(reports.all()[0].type, ContentWatcher::ntFirstSeen);
        watcher.stop();
    }
    EXPECT_FALSE(watcher.start("", 1, nullptr, nullptr));
}

}  // namespace
