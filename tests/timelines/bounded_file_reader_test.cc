/*
 * Checks that BoundedFileReader reads a file up to a length fixed when the reader is made,
 * whatever happens to the file afterwards. The file is opened, the reader built on its descriptor,
 * and then the file is grown or cut short before or during the reads. Besides the bytes returned,
 * the tests measure what the reader costs: bytes read, read calls and heap. The descriptor stays
 * with the test, which closes it after use.
 */
#include "timelines/bounded_file_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/heap_bytes.h"
#include "support/io_counts.h"
#include "support/test_certificates.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The term i * 7 alone would repeat every 256 bytes. Adding i / 251 breaks that up, so data from a
// wrong offset shows: byte 0 is 0 but byte 256 is 1.
Bytes numbered(size_t length) {
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return bytes;
}

class BoundedFileReaderTest : public ::testing::Test {
protected:
    // Opens the file to read; closed by the fixture.
    int openToRead(const std::string &path) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        return fd_;
    }
    void TearDown() override {
        // A test that has closed the descriptor itself sets fd_ to -1, so it is not closed a
        // second time here.
        if (fd_ >= 0) ::close(fd_);
    }

    ScopedTempDir dir_;
    int fd_ = -1;
};

TEST_F(BoundedFileReaderTest, ReadsTheFileAsItWasAtTheBoundAndNothingAppendedAfter) {
    // The bound is 24 buffers of 4096 bytes and 1696 bytes more, so it ends inside a buffer and
    // not on its edge.
    constexpr size_t kBound = 100000;
    constexpr size_t kBuffer = 4096;
    const Bytes file = numbered(kBound);
    // Reads `length` at the reader's position into what the test collects.
    using Step = std::function<bool(BoundedFileReader &, Bytes &)>;
    const auto readOf = [](size_t length) -> Step {
        return [length](BoundedFileReader &in, Bytes &out) {
            const size_t at = out.size();
            out.resize(at + length);
            return in.read(out.data() + at, length);
        };
    };
    // Skips `length`, collecting the file's own bytes in their place.
    const auto skipOf = [&file](size_t length) -> Step {
        return [length, &file](BoundedFileReader &in, Bytes &out) {
            // The position is taken before the skip moves it. Copying the skipped range from the
            // original lets the test compare the whole output with the file, and a skip of the
            // wrong length shows in the bytes read after it.
            const uint64_t at = in.position();
            if (!in.skip(length)) return false;
            out.insert(out.end(), file.begin() + at, file.begin() + at + length);
            return true;
        };
    };
    // The steps of each case add up to the bound. In the mixed one, 3 + 5000 + 4095 + 4097 + 1 + 1
    // make 13197 and the last read takes the remaining 86803. Its reads are one byte less and one
    // byte more than the buffer, to cross the buffer's edges.
    const struct {
        const char *name;
        std::vector<Step> steps;
    } cases[] = {
        {"whole", {readOf(kBound)}},
        {"headers", std::vector<Step>(kBound / 8, readOf(8))},
        {"mixed", {readOf(3), skipOf(5000), readOf(kBuffer - 1), readOf(kBuffer + 1), skipOf(1), readOf(1),
                   readOf(kBound - 5000 - 2 * kBuffer - 5)}},
        {"tail", {skipOf(kBound - 10), readOf(10)}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_.file(std::string(c.name) + ".bin");
        ASSERT_TRUE(writeBinaryFile(path, file));
        ASSERT_GE(openToRead(path), 0);
        BoundedFileReader in(fd_, kBound, kBuffer);
        // Grown by far more than the buffer once the reader has its bound.
        Bytes grown = file;
        grown.resize(kBound + 1000000, 0xEE);
        ASSERT_TRUE(writeBinaryFile(path, grown));

        const uint64_t readBefore = bytesReadByThisThread();
        Bytes out;
        for (const Step &step : c.steps) ASSERT_TRUE(step(in, out));
        EXPECT_EQ(in.remaining(), 0u);
        // The refused calls lie inside the measured span, so any bytes they read from the file
        // would count against the limit too.
        uint8_t past = 0;
        EXPECT_FALSE(in.read(&past, 1));
        EXPECT_FALSE(in.skip(1));
        EXPECT_FALSE(in.seek(kBound + 1));
        const uint64_t bytesRead = bytesReadByThisThread() - readBefore;

        EXPECT_EQ(out, file);
        // No byte may be fetched twice; the allowance covers what the measuring itself reads.
        EXPECT_LE(bytesRead, kBound + kThreadIoMeasureBytes);
        // pread only: the descriptor's own offset never moved.
        EXPECT_EQ(::lseek(fd_, 0, SEEK_CUR), 0);
        ::close(fd_);
        fd_ = -1;
    }
}

TEST_F(BoundedFileReaderTest, ASmallFileIsReadInOneCallAndBufferedNoLargerThanItself) {
    const Bytes file = numbered(40);
    const std::string path = dir_.file("small.bin");
    ASSERT_TRUE(writeBinaryFile(path, file));
    ASSERT_GE(openToRead(path), 0);
    const size_t heapBefore = heapBytesInUse();
    const uint64_t callsBefore = readCallsByThisThread();
    BoundedFileReader in(fd_, file.size());
    Bytes out(file.size());
    // Read as a walk reads: a header, a seek back, the rest in small steps.
    ASSERT_TRUE(in.read(out.data(), 8));
    // Taken after the first read, so a buffer allocated only then is counted as well. The limit of
    // 40 + 64 bytes also has to cover the 40 bytes of out, which was created after heapBefore.
    const size_t heapWhileReading = heapBytesInUse();
    ASSERT_TRUE(in.seek(0));
    for (size_t at = 0; at < file.size(); at += 4) ASSERT_TRUE(in.read(out.data() + at, 4));
    const uint64_t calls = readCallsByThisThread() - callsBefore;
    EXPECT_EQ(out, file);
    // The eleven reads and the seek back to 0 must all be served by a single call to the system.
    EXPECT_LE(calls, 1 + kThreadIoMeasureCalls);
    EXPECT_LE(heapWhileReading - heapBefore, file.size() + 64);
}

TEST_F(BoundedFileReaderTest, AFileThatShrankFailsTheReadThatReachesItsEnd) {
    const Bytes file = numbered(10000);
    for (const size_t buffer : {size_t{0}, size_t{512}, BoundedFileReader::kDefaultBufferBytes}) {
        SCOPED_TRACE(buffer);
        const std::string path = dir_.file("shrinking.bin");
        ASSERT_TRUE(writeBinaryFile(path, file));
        ASSERT_GE(openToRead(path), 0);
        BoundedFileReader in(fd_, file.size(), buffer);
        // Cut after the reader has its bound of 10000. The first read ends at 5000 and succeeds;
        // the second wants the bytes up to 10000 and finds only 1000 of them.
        ASSERT_EQ(::truncate(path.c_str(), 6000), 0);
        Bytes out(5000);
        ASSERT_TRUE(in.read(out.data(), out.size()));
        EXPECT_EQ(out, Bytes(file.begin(), file.begin() + 5000));
        // The end of the file is no system error, so the reader must report it with errno 0.
        // Setting another value first shows that the reader clears it.
        errno = EBADF;
        EXPECT_FALSE(in.read(out.data(), out.size()));
        EXPECT_EQ(errno, 0);
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace
