/*
 * Checks how an impairment table file is opened, reset and queried. The tests open a table on a
 * path in a throwaway directory, then either read the file back as bytes or write entries through
 * a second shared mapping and watch lookup() pick them up without a reopen. The order matters:
 * ensureOpen() has to give the file its full size before a second mapping is used. The last test
 * drives the process-wide table, whose state outlives it.
 */
#include "net/impairment_table.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped_env.h"

namespace {

class TempDir {
public:
    TempDir() {
        // mkdtemp() overwrites the X characters in place, so the pattern must be a writable array
        // and not a string literal.
        char pattern[] = "/tmp/impair_test_XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string path;
};

std::vector<unsigned char> readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string &path, const std::vector<unsigned char> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A second, independent mapping of the table file, as a test tool would make.
class ToolMapping {
public:
    // Needs a file that already has its full table size: touching mapped pages beyond the end of a
    // file raises SIGBUS. MAP_SHARED makes each write visible to the table's own view of the same
    // file.
    explicit ToolMapping(const std::string &path) {
        int fd = open(path.c_str(), O_RDWR);
        view = static_cast<unsigned char *>(
            mmap(nullptr, kImpairmentTableBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        // The mapping keeps the file alive by itself, so the descriptor can go at once.
        close(fd);
    }
    ~ToolMapping() { munmap(view, kImpairmentTableBytes); }
    void setEntry(int index, const char *key, int half, int column, int32_t value) {
        unsigned char *entry = view + kImpairmentHeaderBytes + index * kImpairmentEntryBytes;
        // strncpy() fills the rest of the key field with zeros, so a shorter key leaves nothing of
        // a longer one behind. A key that fills the field gets no terminating zero.
        strncpy(reinterpret_cast<char *>(entry), key, kImpairmentKeyBytes);
        // After the key come pairs of 32-bit values, one pair for each column and one value for
        // each half. Column 2, half 1 is at 2 * 8 + 1 * 4 = 20 bytes past the key. Copying the
        // bytes avoids any alignment demand on the address.
        memcpy(entry + kImpairmentKeyBytes + column * 8 + half * 4, &value, 4);
    }
    unsigned char *view;
};

const unsigned char kExpectedHeader[] = {0x4D, 0x49, 0x56, 0x5A, 0x01, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00};

TEST(ImpairmentTableTest, EmptyFileBecomesFreshTable) {
    TempDir dir;
    std::string path = dir.path + "/table";
    writeFile(path, {});
    ImpairmentTable table;
    ASSERT_TRUE(table.ensureOpen(path));
    std::vector<unsigned char> bytes = readFile(path);
    ASSERT_EQ(bytes.size(), kImpairmentTableBytes);
    EXPECT_EQ(0, memcmp(bytes.data(), kExpectedHeader, sizeof(kExpectedHeader)));
    for (size_t i = 12; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], 0) << i;
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
}

TEST(ImpairmentTableTest, CreatedFileIsPrivate) {
    TempDir dir;
    std::string path = dir.path + "/created";
    ImpairmentTable table;
    ASSERT_TRUE(table.ensureOpen(path));
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(ImpairmentTableTest, LongOrOtherVersionFilesAreCutAndReset) {
    TempDir dir;
    std::string path = dir.path + "/table";
    std::vector<unsigned char> big(10000, 0xAB);
    writeFile(path, big);
    {
        // The table is destroyed at the end of this block, before the file is read back and
        // rewritten.
        ImpairmentTable table;
        ASSERT_TRUE(table.ensureOpen(path));
    }
    std::vector<unsigned char> bytes = readFile(path);
    ASSERT_EQ(bytes.size(), kImpairmentTableBytes);
    EXPECT_EQ(0, memcmp(bytes.data(), kExpectedHeader, sizeof(kExpectedHeader)));
    EXPECT_EQ(bytes[100], 0);

    bytes[4] = 2;  // version 2
    // A mark behind the header: it must be gone after the reset, so correcting the version alone
    // would not pass.
    bytes[16] = 'x';
    writeFile(path, bytes);
    ImpairmentTable table;
    ASSERT_TRUE(table.ensureOpen(path));
    bytes = readFile(path);
    EXPECT_EQ(bytes[4], 1);
    EXPECT_EQ(bytes[16], 0);
}

TEST(ImpairmentTableTest, StrongestValueWinsAndRewritesAreSeen) {
    TempDir dir;
    std::string path = dir.path + "/table";
    ImpairmentTable table;
    ASSERT_TRUE(table.ensureOpen(path));
    ToolMapping tool(path);

    tool.setEntry(0, "group:x", kImpairmentTx, kImpairmentLoss, 10);
    // The result is the largest of the caller's value, the matching entries and zero: 20 beats the
    // entry's 10 here, while 5 loses to it on the next line.
    EXPECT_EQ(table.lookup(20, kImpairmentTx, "group:x", nullptr, kImpairmentLoss), 20);
    EXPECT_EQ(table.lookup(5, kImpairmentTx, "group:x", nullptr, kImpairmentLoss), 10);
    // The entry was written for the Tx half only, so its Rx value is still zero and the caller's 5
    // stands.
    EXPECT_EQ(table.lookup(5, kImpairmentRx, "group:x", nullptr, kImpairmentLoss), 5);
    EXPECT_EQ(table.lookup(-7, kImpairmentTx, "group:y", nullptr, kImpairmentLoss), 0);

    tool.setEntry(0, "group:x", kImpairmentTx, kImpairmentLoss, 55);  // rewritten while mapped
    EXPECT_EQ(table.lookup(5, kImpairmentTx, "group:x", nullptr, kImpairmentLoss), 55);

    // The key "*" applies to any key asked for, here one that has no entry of its own.
    tool.setEntry(1, "*", kImpairmentTx, kImpairmentLoss, 100);
    EXPECT_EQ(table.lookup(20, kImpairmentTx, "group:other", nullptr, kImpairmentLoss), 100);
    tool.setEntry(2, "udp:9", kImpairmentRx, kImpairmentError, 33);
    // Either of the two keys may match: nothing is stored under "nsm:a", but "udp:9" gives 33.
    EXPECT_EQ(table.lookup(0, kImpairmentRx, "nsm:a", "udp:9", kImpairmentError), 33);

    tool.setEntry(3, "neg", kImpairmentRx, kImpairmentJitter, -40);
    EXPECT_EQ(table.lookup(3, kImpairmentRx, "neg", nullptr, kImpairmentJitter), 3);
}

TEST(ImpairmentTableTest, KeysCompareOnFortyEightCharactersAndEmptyEntriesAreSkipped) {
    TempDir dir;
    std::string path = dir.path + "/table";
    ImpairmentTable table;
    ASSERT_TRUE(table.ensureOpen(path));
    ToolMapping tool(path);
    std::string key48(48, 'k');
    unsigned char *entry = tool.view + kImpairmentHeaderBytes;
    memcpy(entry, key48.data(), 48);  // no terminating zero
    int32_t value = 42;
    memcpy(entry + kImpairmentKeyBytes, &value, 4);
    // Only the first 48 characters count, so the longer key still matches; 47 of them do not, as
    // the stored key has one more.
    EXPECT_EQ(table.lookup(0, kImpairmentRx, (key48 + "tail").c_str(), nullptr, kImpairmentLoss), 42);
    EXPECT_EQ(table.lookup(0, kImpairmentRx, key48.substr(0, 47).c_str(), nullptr, kImpairmentLoss), 0);

    // A key starting with a zero byte is an empty entry whatever follows.
    unsigned char *second = entry + kImpairmentEntryBytes;
    memcpy(second + 1, "hidden", 6);
    memcpy(second + kImpairmentKeyBytes, &value, 4);
    EXPECT_EQ(table.lookup(0, kImpairmentRx, "hidden", nullptr, kImpairmentLoss), 0);
    EXPECT_EQ(table.lookup(0, kImpairmentRx, "", nullptr, kImpairmentLoss), 0);
}

TEST(ImpairmentTableTest, SymlinkIsRefusedAndTargetUntouched) {
    TempDir dir;
    std::string target = dir.path + "/target";
    std::string link = dir.path + "/link";
    writeFile(target, {1, 2, 3});
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ImpairmentTable table;
    EXPECT_FALSE(table.ensureOpen(link));
    EXPECT_FALSE(table.ensureOpen(link));
    EXPECT_EQ(readFile(target), (std::vector<unsigned char>{1, 2, 3}));
    // Without an open table lookup() falls back to the caller's own value.
    EXPECT_EQ(table.lookup(20, kImpairmentTx, "*", nullptr, kImpairmentLoss), 20);
}

// A device at the path is never opened (a watchdog device opened to write
// arms the machine's reset). A FIFO shows it: a program blocked opening its
// other end is let through by any open of this end.
TEST(ImpairmentTableTest, WhatIsNoRegularFileIsRefusedWithoutBeingOpened) {
    TempDir dir;
    const std::string fifo = dir.path + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<bool> otherEndOpened{false};
    // Opening a FIFO for reading blocks until a writer opens it, so the flag turns true only after
    // something opens the other end.
    std::thread program([&] {
        const int fd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
        otherEndOpened = true;
        if (fd >= 0) close(fd);
    });
    // However long the program has been waiting in its open by then, none
    // of these lets it through.
    for (int attempt = 0; attempt < 100 && !otherEndOpened.load(); ++attempt) {
        ImpairmentTable table;
        EXPECT_FALSE(table.open(fifo));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_FALSE(otherEndOpened.load()) << "the table opened the FIFO";
    // Lets the blocked thread go so that join() can return. The non-blocking open for writing
    // fails while no reader is there, so it is repeated until the thread has got through.
    while (!otherEndOpened.load()) {
        const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    program.join();
}

TEST(ImpairmentTableTest, DirectoryIsRefused) {
    TempDir dir;
    ImpairmentTable table;
    EXPECT_FALSE(table.ensureOpen(dir.path));
}

TEST(ImpairmentTableTest, ProcessTableFollowsTheEnvironment) {
    TempDir dir;
    std::string path = dir.path + "/process-table";
    {
        ScopedEnv unset("ZVT_IMPAIR_PATH", nullptr);
        if (impairmentEnsureOpen()) {
            // The process table stays mapped for the life of the process.
            GTEST_SKIP() << "the process table was opened earlier in this process (repeated run)";
        }
        EXPECT_EQ(impairmentTablePath(), "");
        EXPECT_EQ(impairmentLossPercent(20, kImpairmentTx, "group:x"), 20);
        EXPECT_EQ(impairmentLossPercent(-3, kImpairmentTx, "group:x"), 0);
        EXPECT_FALSE(impairmentEnsureOpen());
        struct stat info;
        EXPECT_NE(stat(path.c_str(), &info), 0);
        // The unset variable is not looked for again on every lookup: only a
        // change through the project's setter makes the next one read it.
        ASSERT_EQ(setenv("ZVT_IMPAIR_PATH", path.c_str(), 1), 0);
        EXPECT_FALSE(impairmentEnsureOpen());
        EXPECT_EQ(impairmentLossPercent(20, kImpairmentTx, "group:x"), 20);
        EXPECT_NE(stat(path.c_str(), &info), 0);
        ASSERT_EQ(unsetenv("ZVT_IMPAIR_PATH"), 0);
    }
    ScopedEnv set("ZVT_IMPAIR_PATH", path.c_str());
    ASSERT_TRUE(impairmentEnsureOpen());
    ToolMapping tool(path);
    tool.setEntry(0, "*", kImpairmentTx, kImpairmentLoss, 100);
    EXPECT_EQ(impairmentLossPercent(20, kImpairmentTx, "group:x"), 100);
    tool.setEntry(0, "*", kImpairmentTx, kImpairmentLoss, 10);
    EXPECT_EQ(impairmentLossPercent(20, kImpairmentTx, "group:x"), 20);
    tool.setEntry(1, "group:x", kImpairmentTx, kImpairmentJitter, 7);
    EXPECT_EQ(impairmentJitterMs(0, kImpairmentTx, "group:x"), 7);
    // Columns are independent: the loss of 10 and the jitter of 7 leave the drop value at 0.
    EXPECT_EQ(impairmentDropPercent(0, kImpairmentTx, "group:x"), 0);
    EXPECT_EQ(impairmentLossPercentForKeys(0, kImpairmentTx, "nsm:a", "udp:1"), 10);
    tool.setEntry(0, "", kImpairmentTx, kImpairmentLoss, 0);  // leave the process table empty
}

}  // namespace
