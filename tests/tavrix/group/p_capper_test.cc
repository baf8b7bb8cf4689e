/*
 * Drives a packet-capture writer through real files in temporary folders and checks what lands on
 * disk. A test calls start(), feeds datagrams to record(), then reads the file back through
 * readCapture(), which walks the records by their own length fields instead of trusting the
 * writer's counters. The byte-level tests fix the header layout, the size limit and the restart.
 * The later ones plant links, foreign owners and loose modes at the capture's path and expect
 * start() or openDirectory() to refuse with a stated reason. Cases that need chown are left out
 * unless the run is root.
 */
#include "tavrix/group/p_capper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "foundation/i_logger.h"
#include "support/log_capture.h"
#include "support/opener_fixtures.h"
#include "support/test_certificates.h"

namespace {

// The top byte is widened before its shift because a uint8_t promotes to signed int, and a value
// of 0x80 or more shifted by 24 would reach the sign bit. There is no bounds check: the caller
// makes sure that at + 3 is inside the vector.
uint32_t le32(const std::vector<uint8_t> &b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

uint32_t be16(const std::vector<uint8_t> &b, size_t at) { return (b[at] << 8) | b[at + 1]; }

struct Record {
    std::vector<uint8_t> headers;  // the 58 bytes before the datagram
    std::vector<uint8_t> payload;
};

// Reads back a capture: its global header and every record, using the
// captured length of each record header to find the next one.
struct Capture {
    // Stays empty when the file is shorter than a global header.
    std::vector<uint8_t> globalHeader;
    std::vector<Record> records;
    // Becomes true only when the last record ends exactly at the end of the file. Records read
    // before a broken one are kept, so check this flag before relying on the record list.
    bool wellFormed = false;
};

// Skips the global header, then hops from record to record: 16 bytes of record header plus the
// captured length found at offset 8 of it. For a 100-byte datagram the captured length is 142, so
// the payload spans offsets 58 to 158 and the next record starts 158 bytes on.
Capture readCapture(const std::string &path) {
    Capture capture;
    const std::vector<uint8_t> file = readBinaryFile(path);
    if (file.size() < PCapper::kGlobalHeaderBytes) return capture;
    capture.globalHeader.assign(file.begin(), file.begin() + PCapper::kGlobalHeaderBytes);
    size_t at = PCapper::kGlobalHeaderBytes;
    while (at < file.size()) {
        // Too little is left to hold the length field, so le32() must not be called.
        if (file.size() - at < 16) return capture;
        const size_t captured = le32(file, at + 8);
        // 42 is the Ethernet, IPv4 and UDP headers together (14 + 20 + 8). A smaller length would
        // put the payload's start behind its end in the copy below. The size test subtracts from
        // what remains, which the check above has shown to be at least 16, so it cannot wrap.
        if (captured < 42 || file.size() - at - 16 < captured) return capture;
        Record r;
        r.headers.assign(file.begin() + at, file.begin() + at + PCapper::kRecordHeaderBytes);
        r.payload.assign(file.begin() + at + PCapper::kRecordHeaderBytes, file.begin() + at + 16 + captured);
        capture.records.push_back(std::move(r));
        at += 16 + captured;
    }
    capture.wellFormed = true;
    return capture;
}

// Bytes count up from the seed and wrap at 256, so a shifted or cut payload no longer compares
// equal.
std::vector<uint8_t> datagram(size_t n, uint8_t seed) {
    std::vector<uint8_t> d(n);
    for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(seed + i);
    return d;
}

}  // namespace


TEST(PCapperTest, FileStartsWithMicrosecondEthernetGlobalHeader) {
    ScopedTempDir dir;
    PCapper capper;
    ASSERT_TRUE(capper.start(dir.file("rx.pcap"), 10));
    EXPECT_TRUE(capper.isOpen());
    // The limit is given in units of 1,000,000 bytes, not 1,048,576.
    EXPECT_EQ(capper.maxBytes(), 10000000u);
    const std::vector<uint8_t> expected = {0xD4, 0xC3, 0xB2, 0xA1, 0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00,
                                           0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
    // Read while the capper is still open, so the header has to reach the file by the time start()
    // returns.
    EXPECT_EQ(readBinaryFile(dir.file("rx.pcap")), expected);
}

TEST(PCapperTest, RecordCarriesSyntheticHeadersAndDatagram) {
    ScopedTempDir dir;
    PCapper capper;
    ASSERT_TRUE(capper.start(dir.file("tx.pcap"), 0));
    const std::vector<uint8_t> payload = datagram(100, 7);
    // The two clock readings bracket the record's time. Only whole seconds are compared with them,
    // because the stored time is cut to the millisecond and could otherwise fall just before the
    // first reading.
    timespec before{};
    clock_gettime(CLOCK_REALTIME, &before);
    capper.record(payload.data(), payload.size());
    timespec after{};
    clock_gettime(CLOCK_REALTIME, &after);
    // 58 header bytes plus 100 of payload. The counter leaves out the 24-byte global header, which
    // the file size below includes.
    EXPECT_EQ(capper.bytesWritten(), 158u);

    const Capture capture = readCapture(dir.file("tx.pcap"));
    ASSERT_TRUE(capture.wellFormed);
    ASSERT_EQ(capture.records.size(), 1u);
    const std::vector<uint8_t> &h = capture.records[0].headers;
    EXPECT_EQ(readBinaryFile(dir.file("tx.pcap")).size(), 24u + 158u);

    // UTC timestamp: whole seconds and the millisecond in microseconds.
    const uint32_t seconds = le32(h, 0);
    const uint32_t micros = le32(h, 4);
    EXPECT_GE(seconds, static_cast<uint32_t>(before.tv_sec));
    EXPECT_LE(seconds, static_cast<uint32_t>(after.tv_sec));
    EXPECT_EQ(micros % 1000, 0u);
    EXPECT_LT(micros, 1000000u);

    // Captured and original length agree, as nothing is cut: 14 + 20 + 8 + 100 = 142. The 16-byte
    // record header does not count itself.
    EXPECT_EQ(le32(h, 8), 142u);
    EXPECT_EQ(le32(h, 12), 142u);
    for (size_t i = 16; i < 28; ++i) EXPECT_EQ(h[i], 0) << "MAC byte " << i;
    // The EtherType for IPv4 ends the Ethernet header, so the IP header starts at offset 30 and
    // the UDP header at offset 50.
    EXPECT_EQ(be16(h, 28), 0x0800u);
    EXPECT_EQ(h[30], 0x45);
    EXPECT_EQ(h[31], 0);
    // The IP total length covers its own 20 bytes, the UDP header's 8 and the 100 of payload. The
    // UDP length further down leaves out the IP header and is 108.
    EXPECT_EQ(be16(h, 32), 128u);
    EXPECT_EQ(be16(h, 34), 0u);
    EXPECT_EQ(be16(h, 36), 0u);
    EXPECT_EQ(h[38], 63);
    // IP protocol 17 is UDP, which makes a reader take the next 8 bytes as a UDP header.
    EXPECT_EQ(h[39], 17);
    EXPECT_EQ(be16(h, 40), 0u);
    for (size_t i = 42; i < 50; ++i) EXPECT_EQ(h[i], 0) << "IP address byte " << i;
    EXPECT_EQ(be16(h, 50), 998u);
    EXPECT_EQ(be16(h, 52), 999u);
    EXPECT_EQ(be16(h, 54), 108u);
    EXPECT_EQ(be16(h, 56), 0u);
    EXPECT_EQ(capture.records[0].payload, payload);
}

TEST(PCapperTest, EmptyOrMissingDatagramsAndClosedWriterWriteNothing) {
    ScopedTempDir dir;
    PCapper capper;
    ASSERT_TRUE(capper.start(dir.file("rx.pcap"), 1));
    const std::vector<uint8_t> payload = datagram(10, 0);
    // One byte past the maximum: such a datagram is dropped whole, not shortened.
    const std::vector<uint8_t> oversized = datagram(PCapper::kMaxDatagramBytes + 1, 0);
    capper.record(payload.data(), 0);
    capper.record(nullptr, 10);
    capper.record(oversized.data(), oversized.size());
    EXPECT_EQ(capper.bytesWritten(), 0u);
    capper.close();
    EXPECT_FALSE(capper.isOpen());
    // After close() a valid datagram is ignored too, so the file keeps its global header and
    // nothing else.
    capper.record(payload.data(), payload.size());
    EXPECT_EQ(readBinaryFile(dir.file("rx.pcap")).size(), PCapper::kGlobalHeaderBytes);
}

TEST(PCapperTest, SizeLimitRestartsFileWithNewestRecordFirst) {
    ScopedTempDir dir;
    const std::string path = dir.file("rx.pcap");
    PCapper capper;
    ASSERT_TRUE(capper.start(path, 1));
    const size_t n = 1400;
    const size_t perRecord = n + PCapper::kRecordHeaderBytes;
    // With 1,458 bytes per record, 685 records fit and take 998,730 bytes. One more would make
    // 1,000,188, which is over the limit.
    const size_t fitting = 1000000 / perRecord;  // records that fit under the limit
    for (size_t i = 0; i < fitting; ++i) {
        const std::vector<uint8_t> d = datagram(n, static_cast<uint8_t>(i));
        capper.record(d.data(), d.size());
    }
    EXPECT_EQ(capper.bytesWritten(), fitting * perRecord);
    EXPECT_EQ(readCapture(path).records.size(), fitting);

    const std::vector<uint8_t> next = datagram(n, 0xAB);
    capper.record(next.data(), next.size());
    // The record that would not fit is not lost: the file starts again with a fresh global header,
    // the counter goes back to zero, and this record is the first one in.
    EXPECT_EQ(capper.bytesWritten(), perRecord);
    const Capture capture = readCapture(path);
    ASSERT_TRUE(capture.wellFormed);
    EXPECT_EQ(capture.globalHeader[0], 0xD4);
    ASSERT_EQ(capture.records.size(), 1u);
    EXPECT_EQ(capture.records[0].payload, next);
    // The limit is on record bytes, so the bound leaves room for the global header on top.
    EXPECT_LE(readBinaryFile(path).size(), 1000000u + PCapper::kGlobalHeaderBytes);
}

// A maximum of 0 means no limit. The 20 records make 1,201,160 bytes, more than the smallest
// non-zero limit of one million, and all of them must still be there.
TEST(PCapperTest, NoLimitKeepsGrowing) {
    ScopedTempDir dir;
    PCapper capper;
    ASSERT_TRUE(capper.start(dir.file("rx.pcap"), 0));
    const std::vector<uint8_t> d = datagram(60000, 1);
    for (int i = 0; i < 20; ++i) capper.record(d.data(), d.size());
    EXPECT_EQ(capper.bytesWritten(), 20u * (60000u + 58u));
    EXPECT_EQ(readCapture(dir.file("rx.pcap")).records.size(), 20u);
}

// 5000 million bytes do not fit in 32 bits; plain 32-bit arithmetic would wrap to 705,032,704. The
// limit has to stop at the largest value instead.
TEST(PCapperTest, LargeMaxMbDoesNotWrapToSmallLimit) {
    ScopedTempDir dir;
    PCapper capper;
    ASSERT_TRUE(capper.start(dir.file("rx.pcap"), 5000));
    EXPECT_EQ(capper.maxBytes(), UINT32_MAX);
}

TEST(PCapperTest, StartTruncatesAnExistingCapture) {
    ScopedTempDir dir;
    const std::string path = dir.file("rx.pcap");
    const std::vector<uint8_t> d = datagram(50, 3);
    {
        PCapper first;
        ASSERT_TRUE(first.start(path, 10));
        first.record(d.data(), d.size());
        first.record(d.data(), d.size());
    }
    PCapper second;
    ASSERT_TRUE(second.start(path, 10));
    second.record(d.data(), d.size());
    EXPECT_EQ(readCapture(path).records.size(), 1u);
}

// A capture holds the group's traffic: only the owner and its group may read
// it, whether the file is new or left over from an earlier run, whatever the
// usual umask of 022 would allow.
TEST(PCapperTest, CaptureFileIsReadableByOwnerAndGroupOnly) {
    ScopedTempDir dir;
    const std::string leftOver = dir.file("old.pcap");
    ASSERT_TRUE(writeTextFile(leftOver, "x"));
    // The leftover file begins with a wider mode than wanted, so passing the mode at creation is
    // not enough: start() must also tighten a file that already exists.
    ASSERT_EQ(::chmod(leftOver.c_str(), 0644), 0);
    const mode_t previousUmask = ::umask(022);
    for (const std::string &path : {dir.file("new.pcap"), leftOver}) {
        PCapper capper;
        EXPECT_TRUE(capper.start(path, 1)) << path;
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
        EXPECT_EQ(info.st_mode & 0777, 0640u) << path;
    }
    ::umask(previousUmask);
}

// The daemon runs as root over a data folder others may share: whatever
// stands at the capture's name must never lead the write to another file.
TEST(PCapperTest, PlantedNamesAreNeverWrittenThrough) {
    constexpr uid_t kOtherUid = 65534;
    const struct {
        const char *name;
        // Plants something at `capture` that leads to (or is) `target`.
        int (*plant)(const std::string &target, const std::string &capture);
        // The reason expected in the warning, right after "not used: ".
        const char *why;
        // Whether the target still stands under its own name once planted. It is false for the
        // dangling link and for the file that was moved to the capture's name.
        bool targetExists;
        bool otherUser;
    } cases[] = {
        {"link to a file", [](const std::string &t, const std::string &c) { return ::symlink(t.c_str(), c.c_str()); },
         "a symbolic link", true, false},
        {"link to nothing yet",
         [](const std::string &t, const std::string &c) {
             // The link is left pointing at a name that does not exist, so an open that followed
             // it would create the target.
             return ::unlink(t.c_str()) | ::symlink(t.c_str(), c.c_str());
         },
         "a symbolic link", false, false},
        {"hard link", [](const std::string &t, const std::string &c) { return ::link(t.c_str(), c.c_str()); },
         "a file with other hard links", true, false},
        {"another user's file",
         [](const std::string &t, const std::string &c) {
             return ::chown(t.c_str(), kOtherUid, kOtherUid) | ::rename(t.c_str(), c.c_str());
         },
         "owned by uid 65534", false, true},
    };
    const bool runAsRoot = ::geteuid() == 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Skips just this case, so the others still run without root; the skip is reported after
        // the loop.
        if (c.otherUser && !runAsRoot) continue;
        ScopedTempDir dir;
        const std::string target = dir.file("secret");
        const std::string capture = dir.file("rx.pcap");
        ASSERT_TRUE(writeTextFile(target, "keep me"));
        // Differs from the 0640 that start() gives its own files, so a mode change made before the
        // refusal would show up below.
        ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
        ASSERT_EQ(c.plant(target, capture), 0);
        struct stat before {};
        // lstat() looks at the name itself, so this is true for the hard link and the moved file
        // and false for both symbolic links.
        const bool plantedFile = ::lstat(capture.c_str(), &before) == 0 && S_ISREG(before.st_mode);
        LogCapture log;
        PCapper capper;
        EXPECT_FALSE(capper.start(capture, 1));
        EXPECT_FALSE(capper.isOpen());
        const std::string refusal = "capture file '" + capture + "' not used: " + c.why;
        bool refused = false;
        for (const RecordingLogger::Line &line : log.lines()) {
            refused = refused || (line.level == kLogWarning && line.tag == "Group" &&
                                  line.text.find(refusal) != std::string::npos);
        }
        EXPECT_TRUE(refused) << refusal;
        // Neither the target nor a planted file changes in content or mode.
        const std::string &kept = c.targetExists ? target : capture;
        if (c.targetExists || plantedFile) {
            EXPECT_EQ(readBinaryFile(kept), std::vector<uint8_t>({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
            struct stat after {};
            ASSERT_EQ(::stat(kept.c_str(), &after), 0);
            EXPECT_EQ(after.st_mode & 07777, 0600u);
        }
        // Only the dangling link gets here. There is no content to compare, so the proof is that
        // the target was not created.
        if (!c.targetExists && !plantedFile) {
            EXPECT_NE(::access(target.c_str(), F_OK), 0) << "the link was followed";
        }
    }
    if (!runAsRoot) GTEST_SKIP() << "another user's file needs root to make (chown)";
}

// A capture folder is checked as the runtime folder is: another user's, or
// one others may write, is passed over and says why.
TEST(PCapperTest, CaptureFoldersOfOthersArePassedOver) {
    const struct {
        const char *name;
        void (*spoil)(const std::string &root);  // runs after capture/G1 exists
        const char *why;                          // empty: the folders will do
        bool otherUser;
    } cases[] = {
        {"ours", [](const std::string &) {}, "", false},
        {"capture writable by others",
         [](const std::string &root) { ASSERT_EQ(::chmod((root + "/capture").c_str(), 0777), 0); },
         "/capture': writable by other users", false},
        {"group folder writable by its group",
         [](const std::string &root) { ASSERT_EQ(::chmod((root + "/capture/G1").c_str(), 0770), 0); },
         "/capture/G1': writable by other users", false},
        {"group folder of another user",
         [](const std::string &root) { ASSERT_EQ(::chown((root + "/capture/G1").c_str(), 65534, 65534), 0); },
         "/capture/G1': owned by uid 65534", true},
        {"group folder a link",
         [](const std::string &root) {
             // The link leads back to the root folder, which the test itself made, so the refusal
             // has to come from the link and not from the owner or mode of what it points to.
             ASSERT_EQ(::rmdir((root + "/capture/G1").c_str()), 0);
             ASSERT_EQ(::symlink(root.c_str(), (root + "/capture/G1").c_str()), 0);
         },
         "/capture/G1': a symbolic link", false},
    };
    const bool runAsRoot = ::geteuid() == 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.otherUser && !runAsRoot) continue;
        ScopedTempDir dir;
        const std::string root = dir.file("data");
        std::string why;
        // The first call makes the missing folders and returns an open descriptor. The test closes
        // it and then spoils the tree, so that the second call meets folders that already exist.
        const int made = PCapper::openDirectory(root, "capture/G1", why);
        ASSERT_GE(made, 0) << why;
        ::close(made);
        c.spoil(root);
        const int fd = PCapper::openDirectory(root, "capture/G1", why);
        // Success is expected exactly when the case gives no reason.
        EXPECT_EQ(fd >= 0, *c.why == '\0') << why;
        if (fd >= 0) {
            PCapper capper;
            // This form of start() takes an open folder and a file name. The descriptor remains
            // the test's to close.
            EXPECT_TRUE(capper.start(fd, root + "/capture/G1", "rx.pcap", 1));
            ::close(fd);
            EXPECT_EQ(readBinaryFile(root + "/capture/G1/rx.pcap").size(), PCapper::kGlobalHeaderBytes);
        } else {
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
        }
    }
    if (!runAsRoot) GTEST_SKIP() << "the folder of another user needs root to make (chown)";
}

// The data folder (or a capture file's folder) reached through a link
// another user planted in a shared folder is passed over: nothing is made
// where that user pointed it, whatever fs.protected_symlinks says.
TEST(PCapperTest, FoldersReachedThroughAnotherUsersLinkArePassedOver) {
    SharedStickyFolder shared;
    ASSERT_TRUE(shared.made());
    ScopedTempDir target;
    if (!plantLink(shared.file("data"), target.path())) GTEST_SKIP() << "planting another user's link needs root";
    const std::string linked = shared.file("data");
    std::string why;
    EXPECT_EQ(PCapper::openDirectory(linked, "capture/G1", why), -1);
    // The reason has to name the link and its owner, not the folder it leads to.
    EXPECT_NE(why.find("the link '" + linked + "' is owned by uid 65534"), std::string::npos) << why;
    PCapper capper;
    // The same link is met here as the parent folder of a capture path, so both ways in are
    // covered.
    EXPECT_FALSE(capper.start(linked + "/rx.pcap", 1));
    // openDirectory() makes missing folders, so an empty target shows that the refusal came before
    // anything was created.
    EXPECT_TRUE(std::filesystem::is_empty(target.path()));
}

TEST(PCapperTest, UnwritablePathFailsWithoutCrash) {
    ScopedTempDir dir;
    const std::string blocker = dir.file("not_a_dir");
    ASSERT_TRUE(writeTextFile(blocker, "x"));
    // Three ways to fail: a plain file used as a folder, a parent folder that does not exist and
    // that start() does not make, and an empty path. Calling record() afterwards must do nothing.
    for (const std::string &path : {blocker + "/rx.pcap", dir.file("missing/rx.pcap"), std::string()}) {
        PCapper capper;
        EXPECT_FALSE(capper.start(path, 1)) << path;
        EXPECT_FALSE(capper.isOpen());
        const std::vector<uint8_t> d = datagram(20, 0);
        capper.record(d.data(), d.size());
        EXPECT_EQ(capper.bytesWritten(), 0u);
    }
}

TEST(PCapperTest, ConcurrentRecordsNeverInterleave) {
    ScopedTempDir dir;
    PCapper capper;
    ASSERT_TRUE(capper.start(dir.file("rx.pcap"), 0));
    constexpr int kThreads = 4;
    constexpr int kEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&capper, t] {
            // Each thread has its own length and fill byte: 100, 137, 174 and 211 bytes filled
            // with 1 to 4. Only the capper is shared.
            const std::vector<uint8_t> d(100 + t * 37, static_cast<uint8_t>(t + 1));
            for (int i = 0; i < kEach; ++i) capper.record(d.data(), d.size());
        });
    }
    for (std::thread &t : threads) t.join();
    const Capture capture = readCapture(dir.file("rx.pcap"));
    // If two writes had mixed, a length field would be read from the wrong place and the walk
    // would most likely not end at the end of the file.
    ASSERT_TRUE(capture.wellFormed);
    ASSERT_EQ(capture.records.size(), static_cast<size_t>(kThreads * kEach));
    for (const Record &r : capture.records) {
        // The reader accepts a record with no payload, so this guards the access to its first
        // byte.
        ASSERT_FALSE(r.payload.empty());
        const uint8_t t = r.payload[0];
        ASSERT_GE(t, 1);
        ASSERT_LE(t, kThreads);
        // The fill byte tells which thread wrote the record and so how long it must be: 3 means
        // 100 + 2 * 37 = 174 bytes. The next check finds foreign bytes inside a payload of the
        // right length.
        EXPECT_EQ(r.payload.size(), 100u + (t - 1) * 37u);
        EXPECT_EQ(r.payload, std::vector<uint8_t>(r.payload.size(), t));
    }
}
