/*
 * Exercises RiffUtils read, write and findChunk on WAVE files that write produced or that small
 * string helpers assembled byte by byte. Signing is checked with a fake signer and verifier that
 * both hash what they are fed, so a match shows that the two sides covered the same bytes. The
 * hooks RiffUtils calls during a read carry no user data, so tests reach their state through
 * file-level pointers, which have to be set before the hook is installed and stay valid until it
 * is removed. Refusals are told apart by the text a recording logger captured.
 */
#include "timelines/riff_utils.h"

#include <fcntl.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/utils_encoding.h"
#include "foundation/utils_files.h"
#include "support/file_size_limit.h"
#include "support/file_times.h"
#include "support/heap_bytes.h"
#include "support/io_counts.h"
#include "support/recording_logger.h"
#include "support/test_certificates.h"
#include "timelines/i_signer.h"
#include "timelines/i_verifier.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Shifts the value out lowest byte first, so the result does not depend on the host's byte order:
// 16000 is 0x3E80 and becomes 80 3E 00 00.
std::string le32(uint32_t value) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(value >> (8 * i));
    return out;
}

// Reads from the highest byte down, so 80 3E 00 00 gives 16000. at() throws past the end, so a
// file that came out too short fails the test instead of yielding stray memory.
uint32_t le32At(const Bytes &bytes, size_t offset) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | bytes.at(offset + i);
    return value;
}

uint16_t le16At(const Bytes &bytes, size_t offset) {
    return static_cast<uint16_t>(bytes.at(offset) | (bytes.at(offset + 1) << 8));
}

// Adds no pad byte after an odd payload. Callers pass an even payload, and the tests that want an
// odd chunk spell it out by hand together with its pad.
std::string chunk(const std::string &id, const std::string &payload) { return id + le32(payload.size()) + payload; }

// The size field counts "WAVE" and the chunks but not the eight bytes before them. With a single
// 24-byte "fmt " chunk it holds 28 in a file of 36 bytes.
std::string riff(const std::string &chunks) { return "RIFF" + le32(4 + chunks.size()) + "WAVE" + chunks; }

// Gives the 16 bytes of a PCM format. The explicit lengths keep the zero bytes, at which a plain
// literal would end. The channel count is narrowed to one byte and so has to stay below 256. Two
// channels at 44100 give a byte rate of 176400, while the block align stays 2 whatever the channel
// count.
std::string fmtPayload(uint16_t channels, uint32_t rate) {
    std::string out;
    out += std::string("\x01\x00", 2);
    out += std::string(1, static_cast<char>(channels)) + std::string(1, '\0');
    out += le32(rate) + le32(rate * channels * 2);
    out += std::string("\x02\x00\x10\x00", 4);
    return out;
}

// Offset of the first chunk with that id in a file (its header), or npos.
size_t chunkOffset(const Bytes &file, const std::string &id) {
    // The first chunk follows "RIFF", the size field and "WAVE", four bytes each.
    size_t offset = 12;
    while (offset + 8 <= file.size()) {
        if (std::memcmp(&file[offset], id.data(), 4) == 0) return offset;
        // No pad byte is stepped over, so the walk suits files whose chunk sizes are even. After
        // an odd chunk with a pad it would be one byte off and miss what follows.
        offset += 8 + le32At(file, offset + 4);
    }
    return std::string::npos;
}

// Stands in for a certificate signer: the "signature" is the SHA-256 of the
// signed bytes, which it also keeps so that a test can see what was covered.
class DigestSigner : public ISigner {
public:
    bool init(const char *, const char *) override { return true; }
    // Drops the collected bytes but leaves signature_, which the next finish overwrites.
    void reset() override { signed_.clear(); }
    void update(const void *bytes, size_t length) override {
        signed_.append(static_cast<const char *>(bytes), length);
    }
    void finish() override { signature_ = Utils::sha256Hex(signed_); }
    // Answers with the flag whenever it is asked, so a test chooses the failure up front and write
    // meets it at whatever point it asks.
    bool hasFailed() override { return failAtFinish_; }
    const char *getCertificatePem() override { return certificate_; }
    const char *getSignatureHex() override { return signature_.c_str(); }

    // The fields are public so that a test can swap the certificate for null or an empty string
    // before a write, and afterwards look at what was signed.
    const char *certificate_ = "-----BEGIN CERTIFICATE-----\nfake\n-----END CERTIFICATE-----\n";
    bool failAtFinish_ = false;
    std::string signed_;
    std::string signature_;
};

// Accepts only the certificate it was told to expect and a signature equal
// to the SHA-256 of what it was fed.
class DigestVerifier : public IVerifier {
public:
    explicit DigestVerifier(std::string certificate) : certificate_(std::move(certificate)) {}
    // The certificate arrives as a C string, so the NUL bytes that fill up a "cert" payload take
    // no part in the comparison.
    bool init(const char *certificatePem) override { return certificate_ == certificatePem; }
    void reset() override { fed_.clear(); }
    void update(const void *bytes, size_t length) override { fed_.append(static_cast<const char *>(bytes), length); }
    // The signature arrives as raw bytes, while the file stores hex digits, so it is turned back
    // into hex to be compared. That is a comparison of text: both helpers have to use the same
    // letter case.
    bool finish(const uint8_t *signature, size_t length) override {
        return Utils::binaryToHex(signature, length) == Utils::sha256Hex(fed_);
    }
    bool hasFailed() override { return false; }

    std::string certificate_;
    std::string fed_;
};

// A file that grows while read walks it: `appended` is written to its end
// at the walk's first chunk header, once the file was opened and judged; the
// most the heap held at any chunk header is kept.
struct GrowingFile {
    // Left empty, it turns the hook into a plain heap probe that adds nothing to the file.
    std::string appended;
    bool grown = false;
    size_t mostHeapBytes = 0;
};
// The hook is a bare function pointer that gets just the path, so this is how it finds the running
// test's state. It is dereferenced without a check and has to be set before the hook is installed.
GrowingFile *growingFile = nullptr;

void growAtFirstChunkHeader(const char *path) {
    if (!growingFile->grown) {
        // Set before the write and taken back if fewer bytes than asked were written, so that a
        // test can assert that the append happened.
        growingFile->grown = true;
        const int fd = ::open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd >= 0) {
            const std::string &bytes = growingFile->appended;
            const ssize_t written = ::write(fd, bytes.data(), bytes.size());
            if (written != static_cast<ssize_t>(bytes.size())) growingFile->grown = false;
            ::close(fd);
        }
    }
    // Runs at each call, not just the first, so the peak covers the whole walk. It samples at
    // chunk headers, so memory taken and freed between two of them goes unnoticed.
    growingFile->mostHeapBytes = std::max(growingFile->mostHeapBytes, heapBytesInUse());
}

// What read hands over, freed whatever the outcome.
struct ReadResult {
    bool ok = false;
    // The starting values are ones a good read would not leave behind: a later 0 in channels or
    // sampleCount shows that read stored it.
    int32_t channels = -1;
    int32_t sampleRate = -1;
    int16_t *samples = nullptr;
    uint64_t sampleCount = 99;
    char *metadata = nullptr;
    char *certificatePem = nullptr;
    char *signatureHex = nullptr;

    ReadResult() = default;
    // Copying would make two objects free the same arrays.
    ReadResult(const ReadResult &) = delete;
    ReadResult &operator=(const ReadResult &) = delete;
    // The arrays read hands out belong to the caller and are released with delete[]. Deleting a
    // null pointer does nothing, so a refused read needs no special case.
    ~ReadResult() {
        delete[] samples;
        delete[] metadata;
        delete[] certificatePem;
        delete[] signatureHex;
    }
    // The marker keeps absent metadata distinct from an empty string.
    std::string meta() const { return metadata != nullptr ? metadata : "<null>"; }
    std::vector<int16_t> sampleVector() const {
        return samples != nullptr ? std::vector<int16_t>(samples, samples + sampleCount) : std::vector<int16_t>();
    }
};

class RiffUtilsTest : public ::testing::Test {
protected:
    // Installed before the test body runs, so that lines logged by the first call are captured
    // too.
    void SetUp() override { logger_.install(); }

    // Asks for all the outputs. The result lives on the heap and is handed over by pointer, as its
    // type cannot be copied.
    std::unique_ptr<ReadResult> readAll(const std::string &path, IVerifier *verifier = nullptr,
                                        bool synthesize = false) {
        auto result = std::make_unique<ReadResult>();
        result->ok = RiffUtils::read(path.c_str(), &result->channels, &result->sampleRate, &result->samples,
                                     &result->sampleCount, &result->metadata, verifier, synthesize,
                                     &result->certificatePem, &result->signatureHex);
        return result;
    }

    // Passes null for all the outputs, which shows that a caller may verify a file without taking
    // anything from it. A fresh verifier per call keeps bytes of an earlier read out of the
    // digest.
    bool readVerified(const std::string &path, const std::string &certificate) {
        DigestVerifier verifier(certificate);
        return RiffUtils::read(path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, &verifier, false, nullptr,
                               nullptr);
    }

    // Looks through the lines kept since the last clear. A test that expects the same text twice
    // has to clear the logger in between, or the earlier line would satisfy the second check.
    bool hasError(const std::string &text) { return logger_.contains(kLogError, "RiffUtils", text); }

    RecordingLogger logger_;
    ScopedTempDir dir_;
    // Holds both ends of the 16-bit range and values of either sign, so a wrong byte order or a
    // lost sign shows up when the samples are compared.
    const std::vector<int16_t> samples_{0, 1, -1, 32767, -32768, 1234, -4321, 7};
};

TEST_F(RiffUtilsTest, WritesTheLayoutAndReadsItBack) {
    const std::string path = dir_.file("layout.wav");
    const std::string metadata = "{\"a\":1}";  // 7 characters + NUL: even
    const std::string oddMetadata = "{\"a\":12}";  // 8 + NUL: odd, padded
    // Both texts go to the same path, so the second round also checks that write replaces an
    // existing file, with nothing of the first left in the sizes.
    for (const std::string &text : {metadata, oddMetadata}) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(RiffUtils::write(path.c_str(), 2, 16000, samples_.data(), samples_.size(), text.c_str(), nullptr));
        const Bytes file = readBinaryFile(path);
        ASSERT_GE(file.size(), 12u);
        EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "RIFF");
        EXPECT_EQ(le32At(file, 4), file.size() - 8);
        EXPECT_EQ(std::string(file.begin() + 8, file.begin() + 12), "WAVE");

        ASSERT_EQ(chunkOffset(file, "json"), 12u);
        const uint32_t jsonSize = le32At(file, 16);
        EXPECT_EQ(jsonSize % 2, 0u);
        // Room for the text and its NUL, rounded up to even: 7 characters give (7 + 2) / 2 * 2 =
        // 8, and 8 characters give 10. The pad is therefore counted in the chunk's own size.
        EXPECT_EQ(jsonSize, (text.size() + 2) / 2 * 2);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(&file[20])), text);
        // The last payload byte is zero either way, as the terminating NUL for the first text and
        // as the pad for the second.
        EXPECT_EQ(file[20 + jsonSize - 1], 0);

        const size_t fmt = chunkOffset(file, "fmt ");
        // The "json" chunk starts at 12 and has an 8-byte header, so the next one begins at 20
        // plus its size.
        ASSERT_EQ(fmt, 20 + jsonSize);
        EXPECT_EQ(le32At(file, fmt + 4), 16u);
        EXPECT_EQ(le16At(file, fmt + 8), 1);
        EXPECT_EQ(le16At(file, fmt + 10), 2);
        EXPECT_EQ(le32At(file, fmt + 12), 16000u);
        // Bytes per second: 16000 frames, 2 channels, 2 bytes a sample.
        EXPECT_EQ(le32At(file, fmt + 16), 64000u);
        EXPECT_EQ(le16At(file, fmt + 20), 2);  // block align stays 2 in stereo
        EXPECT_EQ(le16At(file, fmt + 22), 16);

        const size_t data = chunkOffset(file, "data");
        ASSERT_EQ(data, fmt + 24);
        EXPECT_EQ(le32At(file, data + 4), samples_.size() * 2);
        EXPECT_EQ(file.size(), data + 8 + samples_.size() * 2);
        // Six bytes into the payload is the fourth sample, 32767, stored as FF 7F.
        EXPECT_EQ(le16At(file, data + 8 + 6), 0x7FFF);  // little-endian samples

        auto result = readAll(path);
        ASSERT_TRUE(result->ok);
        EXPECT_EQ(result->channels, 2);
        EXPECT_EQ(result->sampleRate, 16000);
        EXPECT_EQ(result->sampleVector(), samples_);
        EXPECT_EQ(result->meta(), text);
        EXPECT_EQ(result->certificatePem, nullptr);
        EXPECT_EQ(result->signatureHex, nullptr);
    }
}

TEST_F(RiffUtilsTest, ZeroSamplesGiveAnEmptyDataChunk) {
    const std::string path = dir_.file("empty.wav");
    // A null sample pointer is accepted with a count of zero, and null metadata means that no
    // "json" chunk is written at all, as the exact size below confirms.
    ASSERT_TRUE(RiffUtils::write(path.c_str(), 1, 8000, nullptr, 0, nullptr, nullptr));
    const Bytes file = readBinaryFile(path);
    // The 12-byte header, a "fmt " chunk of 8 + 16 bytes and a bare "data" header make 44 bytes.
    EXPECT_EQ(file.size(), 12u + 24 + 8);
    EXPECT_EQ(le32At(file, chunkOffset(file, "data") + 4), 0u);
    auto result = readAll(path);
    ASSERT_TRUE(result->ok);
    // The count started at 99, so read has to store the zero itself.
    EXPECT_EQ(result->sampleCount, 0u);
    EXPECT_EQ(result->samples, nullptr);
    EXPECT_EQ(result->meta(), "<null>");
}

TEST_F(RiffUtilsTest, ASignedFileVerifiesWithItsOwnCertificateOnly) {
    const std::string path = dir_.file("signed.wav");
    DigestSigner signer;
    ASSERT_TRUE(RiffUtils::write(path.c_str(), 1, 8000, samples_.data(), samples_.size(), "{\"odd\":1}", &signer));
    const Bytes file = readBinaryFile(path);
    // The outer size takes in the "sig " chunk too, although the signature does not cover it.
    EXPECT_EQ(le32At(file, 4), file.size() - 8);
    const size_t sig = chunkOffset(file, "sig ");
    ASSERT_NE(sig, std::string::npos);
    ASSERT_NE(chunkOffset(file, "cert"), std::string::npos);
    // Covered: "WAVE" and every chunk before "sig ", headers and pads included.
    EXPECT_EQ(signer.signed_, std::string(file.begin() + 8, file.begin() + sig));

    DigestVerifier verifier(signer.certificate_);
    auto result = readAll(path, &verifier);
    ASSERT_TRUE(result->ok);
    // Reader and writer have to feed the same bytes in the same order. Comparing them directly
    // shows where they part, which a failed digest would not.
    EXPECT_EQ(verifier.fed_, signer.signed_);
    EXPECT_STREQ(result->certificatePem, signer.certificate_);
    EXPECT_EQ(std::string(result->signatureHex), signer.signature_);
    EXPECT_EQ(result->sampleVector(), samples_);
    EXPECT_FALSE(readVerified(path, "another certificate"));
    EXPECT_TRUE(hasError("'" + path + "' has an invalid certificate"));

    // Any changed byte from "WAVE" up to the signature chunk is caught.
    const std::string changed = dir_.file("changed.wav");
    // Starts behind "RIFF" and its size, which the signature leaves out. It runs through the eight
    // header bytes of "sig ", which are outside the digest as well but still have to lead to a
    // refusal when changed. The hex digits after them are not touched.
    for (size_t offset = 8; offset < sig + 8; ++offset) {
        Bytes copy = file;
        copy[offset] ^= 0x01;
        ASSERT_TRUE(writeBinaryFile(changed, copy));
        EXPECT_FALSE(readVerified(changed, signer.certificate_)) << "byte " << offset;
    }
}

TEST_F(RiffUtilsTest, VerificationNeedsACertificateAndAWellFormedSignature) {
    const std::string unsignedPath = dir_.file("plain.wav");
    ASSERT_TRUE(RiffUtils::write(unsignedPath.c_str(), 1, 8000, samples_.data(), samples_.size(), nullptr, nullptr));
    EXPECT_FALSE(readVerified(unsignedPath, "any"));
    EXPECT_TRUE(hasError("'" + unsignedPath + "' has no certificate"));

    const std::string certificate = "CERT";
    // A prefix the rows share: a format and a certificate filled up with NULs to an even size. It
    // holds no "data" chunk, and read accepts that, as the last check in the loop shows.
    const std::string body = chunk("fmt ", fmtPayload(1, 8000)) + chunk("cert", certificate + std::string(4, '\0'));
    // The tails go one step further each time: no signature, three hex digits that cannot form
    // whole bytes, two characters that are not hex, and valid hex for two bytes that are not the
    // digest. The last two end in the same error.
    const struct {
        const char *name;
        std::string tail;
        std::string error;
    } cases[] = {
        {"nosig.wav", "", "cannot verify '%s' as it has no signature"},
        {"oddsig.wav", chunk("sig ", std::string("ABC\0", 4)), "'%s' has an invalid signature data length"},
        {"nothex.wav", chunk("sig ", std::string("ZZ\0\0", 4)), "'%s' failed signature verification!"},
        {"wrongsig.wav", chunk("sig ", std::string("00AA", 4)), "'%s' failed signature verification!"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_.file(c.name);
        const std::string text = riff(body + c.tail);
        ASSERT_TRUE(writeBinaryFile(path, Bytes(text.begin(), text.end())));
        EXPECT_FALSE(readVerified(path, certificate));
        std::string error = c.error;
        // Each error text has one "%s". Without it find would return npos and replace would throw.
        error.replace(error.find("%s"), 2, path);
        EXPECT_TRUE(hasError(error));
        // Without a verifier the same file reads.
        EXPECT_TRUE(readAll(path)->ok);
    }
}

TEST_F(RiffUtilsTest, MalformedFilesAreRefusedWithTheirLine) {
    const std::string fmt = chunk("fmt ", fmtPayload(1, 8000));
    const std::string data = chunk("data", std::string(4, '\x01'));
    const std::string good = riff(fmt + data);
    // Each row breaks one rule, and the expected text tells which check caught it. "good" is 12 +
    // 24 + 12 = 48 bytes, so "grown" makes a file of 50 in which 42 bytes follow the size field,
    // while that field still says 40. "truncated" promises 100 bytes of samples and brings 4.
    // "tiny" has a single byte left after "RIFF".
    const struct {
        const char *name;
        std::string bytes;
        std::string error;  // "%s" stands for the path
    } cases[] = {
        {"twelve", riff(""), "'%s' has no fmt chunk"},
        {"fmt18", riff(chunk("fmt ", fmtPayload(1, 8000) + std::string(2, '\0')) + data),
         "invalid 'fmt' chunk size from %s"},
        {"grown", good + std::string(2, '\0'),
         "'%s' has mismatched sizing remainingBytes=" + std::to_string(good.size() - 6) +
             ", chunk.size=" + std::to_string(good.size() - 8)},
        {"placeholder", "RIFF" + le32(0) + "WAVE" + fmt, "'%s' has mismatched sizing remainingBytes=" +
                                                             std::to_string(4 + fmt.size()) + ", chunk.size=0"},
        {"truncated", riff(fmt + "data" + le32(100) + std::string(4, '\0')), "corruption detected in '%s'"},
        {"twofmt", riff(fmt + fmt + data), "duplicate 'fmt' chunk from %s"},
        {"twojson", riff(chunk("json", std::string("{}\0\0", 4)) + chunk("json", std::string("{}\0\0", 4)) + fmt),
         "duplicate 'json' chunk from %s"},
        {"twosig", riff(fmt + chunk("sig ", "AB") + chunk("sig ", "AB")), "duplicate 'sig' chunk from %s"},
        {"emptyjson", riff(chunk("json", "") + fmt), "corrupted json element '%s'"},
        {"emptysig", riff(fmt + chunk("sig ", "")), "corrupted sig element '%s'"},
        {"notwave", "RIFF" + le32(4 + fmt.size()) + "AVI " + fmt, "format of '%s' is not WAVE"},
        {"short", "RIFF" + le32(3) + "WAV", "failed to read format FOURCC from '%s'"},
        {"tiny", "RIFF\x01", "'%s' has an invalid file size(1)"},
        {"tail", riff(fmt + "dat"), "cannot read chunk header from '%s'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_.file(std::string(c.name) + ".wav");
        ASSERT_TRUE(writeBinaryFile(path, Bytes(c.bytes.begin(), c.bytes.end())));
        // Without this a line from an earlier row could satisfy the check of this one.
        logger_.clear();
        auto result = readAll(path);
        EXPECT_FALSE(result->ok);
        std::string error = c.error;
        error.replace(error.find("%s"), 2, path);
        EXPECT_TRUE(hasError(error)) << error;
        EXPECT_EQ(result->samples, nullptr);
        // The field started at -1, so read clears it even when it refuses. Rows such as
        // "truncated" hold a good "fmt " chunk before the fault, so the format is not handed out
        // from a file that is then rejected.
        EXPECT_EQ(result->channels, 0);
    }

    // Not a RIFF file at all: refused without a line.
    const std::string other = dir_.file("other.wav");
    ASSERT_TRUE(writeTextFile(other, "RIFX0000WAVE"));
    logger_.clear();
    EXPECT_FALSE(readAll(other)->ok);
    // Stricter than the other refusals: no line of whatever level may be logged, so a caller can
    // probe a file of another kind without noise.
    EXPECT_TRUE(logger_.lines().empty());

    const std::string missing = dir_.file("missing.wav");
    EXPECT_FALSE(readAll(missing)->ok);
    EXPECT_TRUE(hasError("cannot open '" + missing + "' for read: no such file"));
}

TEST_F(RiffUtilsTest, AFileThatGrowsWhileWalkedIsReadAndHeldNoFurtherThanItsSizeAtTheOpen) {
    // What is appended ends a chunk header the judged file cut short (or
    // the "RIFF" header that counted nothing after it) with the size of a
    // chunk much larger than the file was, and brings that chunk.
    constexpr uint32_t kChunkBytes = 1 << 20;
    // Begins with a size field because the judged part ends right after a chunk id. Together they
    // form a valid header announcing 1 MiB that really is there.
    const std::string grownChunk = le32(kChunkBytes) + std::string(kChunkBytes, '\x01');
    const std::string fmt = chunk("fmt ", fmtPayload(1, 8000));
    const std::string certificate = "CERT";
    const std::string cert = chunk("cert", certificate + std::string(4, '\0'));
    // The rows cut the header of a chunk whose payload read would store as samples, store as
    // metadata, or pass to the verifier; the last stops before "WAVE". "cutdata" is judged at 12 +
    // 24 + 4 = 40 bytes, four short of the header's end, and has to fail there although the rest
    // has arrived by then.
    const struct {
        const char *name;
        std::string judged;
        std::string appended;
        bool verified;
        std::string error;  // "%s" stands for the path
    } cases[] = {
        {"cutdata", riff(fmt + "data"), grownChunk, false, "cannot read chunk header from '%s'"},
        {"cutjson", riff(fmt + "json"), grownChunk, false, "cannot read chunk header from '%s'"},
        {"cutother", riff(fmt + cert + "LIST"), grownChunk, true, "cannot read chunk header from '%s'"},
        {"riffonly", "RIFF" + le32(0), "WAVE" + fmt + "data" + grownChunk, false,
         "failed to read format FOURCC from '%s'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_.file(std::string(c.name) + ".wav");
        ASSERT_TRUE(writeBinaryFile(path, Bytes(c.judged.begin(), c.judged.end())));
        logger_.clear();
        GrowingFile growing{c.appended};
        // Has to come before the hook is installed, as the hook follows this pointer at its first
        // call.
        growingFile = &growing;
        RiffUtils::setBeforeChunkHeaderHookForTesting(&growAtFirstChunkHeader);
        // Both readings are taken right before the read, so that the test's own strings and file
        // writes are not charged to it.
        const size_t heapBefore = heapBytesInUse();
        const uint64_t readBefore = bytesReadByThisThread();
        const bool ok = c.verified ? readVerified(path, certificate) : readAll(path)->ok;
        // Computed before the file is read again below, which would add more than 1 MiB to this
        // thread's count.
        const uint64_t bytesRead = bytesReadByThisThread() - readBefore;
        // Removed while "growing" still exists, since it goes away at the end of the round.
        RiffUtils::setBeforeChunkHeaderHookForTesting(nullptr);

        ASSERT_TRUE(growing.grown);
        // Proves that the whole append landed. Otherwise the refusal would say nothing about
        // growth, as the judged bytes alone are cut short too.
        EXPECT_EQ(readBinaryFile(path).size(), c.judged.size() + c.appended.size());
        EXPECT_FALSE(ok);
        std::string error = c.error;
        error.replace(error.find("%s"), 2, path);
        EXPECT_TRUE(hasError(error)) << error;
        EXPECT_LE(bytesRead, c.judged.size() + kThreadIoMeasureBytes);
        // max keeps the unsigned difference from wrapping when the heap was smaller at the headers
        // than before the read. Staying under 1 MiB rules out a buffer of the size the late chunk
        // announces.
        EXPECT_LT(std::max(growing.mostHeapBytes, heapBefore) - heapBefore, kChunkBytes);
    }
}

TEST_F(RiffUtilsTest, ReadsChunksOfOtherTools) {
    const std::string fmt = chunk("fmt ", fmtPayload(2, 44100));
    // An odd-sized "LIST" chunk followed by its uncounted pad byte, an odd
    // "json" likewise, and two "data" chunks that read as one.
    const std::string list = "LIST" + le32(5) + "INFOx" + std::string(1, '\0');
    // The size says 3 while four bytes follow. The pad counts in the outer RIFF size, which riff
    // takes from the string's length, but not in the chunk's own.
    const std::string json = "json" + le32(3) + std::string("{}\0", 3) + std::string(1, '\0');
    const std::string data1 = chunk("data", std::string("\x01\x00\x02\x00", 4));
    const std::string data2 = chunk("data", std::string("\x03\x00", 2));
    const std::string text = riff(list + json + fmt + data1 + data2);
    const std::string path = dir_.file("tool.wav");
    ASSERT_TRUE(writeBinaryFile(path, Bytes(text.begin(), text.end())));

    auto result = readAll(path);
    ASSERT_TRUE(result->ok);
    EXPECT_EQ(result->channels, 2);
    EXPECT_EQ(result->sampleRate, 44100);
    // The four bytes of the first chunk and the two of the second are joined in file order. "LIST"
    // and "json" come before "fmt ", so no fixed chunk order is required either.
    EXPECT_EQ(result->sampleVector(), (std::vector<int16_t>{1, 2, 3}));
    EXPECT_EQ(result->meta(), "{}");

    // A final odd chunk whose pad byte is missing still reads.
    const std::string unpadded = riff(fmt + "LIST" + le32(1) + "x");
    ASSERT_TRUE(writeBinaryFile(path, Bytes(unpadded.begin(), unpadded.end())));
    EXPECT_TRUE(readAll(path)->ok);
}

// Data chunks read as one buffer that holds what they hold and no more: a
// second one grows it to exactly the two, never by the vector's doubling,
// which would take up to twice the judged size.
TEST_F(RiffUtilsTest, ASecondDataChunkGrowsTheBufferToWhatTheChunksHoldOnly) {
    // 3 MiB, large against the margin allowed below, so that a buffer of twice the size would
    // stand out clearly.
    constexpr size_t kFirstBytes = size_t{3} << 20;
    const std::string text = riff(chunk("fmt ", fmtPayload(1, 8000)) + chunk("data", std::string(kFirstBytes, '\x01')) +
                                  chunk("data", std::string("\x02\x00", 2)) + chunk("LIST", "INFO"));
    const std::string path = dir_.file("two.wav");
    ASSERT_TRUE(writeBinaryFile(path, Bytes(text.begin(), text.end())));
    // Nothing is appended: the hook only keeps the most the heap held at each
    // chunk header, the last one after both data chunks were read.
    GrowingFile watched;
    growingFile = &watched;
    RiffUtils::setBeforeChunkHeaderHookForTesting(&growAtFirstChunkHeader);
    // Taken after the text was built, so the 3 MiB held by the test itself are part of the
    // baseline.
    const size_t heapBefore = heapBytesInUse();
    uint64_t count = 0;
    const bool ok =
        RiffUtils::read(path.c_str(), nullptr, nullptr, nullptr, &count, nullptr, nullptr, false, nullptr, nullptr);
    // The hook goes before the pointer is cleared, as it would otherwise follow a null pointer at
    // the next read.
    RiffUtils::setBeforeChunkHeaderHookForTesting(nullptr);
    growingFile = nullptr;
    EXPECT_TRUE(ok);
    // 3145728 bytes are 1572864 samples, and the second chunk adds one.
    EXPECT_EQ(count, kFirstBytes / 2 + 1);
    // The chunks' bytes, the reader's own buffer and a margin; the doubling
    // took kFirstBytes more.
    EXPECT_LT(std::max(watched.mostHeapBytes, heapBefore) - heapBefore, kFirstBytes + 2 + (size_t{512} << 10));
}

// The last tally a read reported; a read whose copies pass the bound is
// cancelled at its next chunk, so that a quadratic walk fails at once.
struct GrowthWatch {
    // Overwritten at each report, so after the read it holds the final tally.
    RiffUtils::ReadTally last;
    uint64_t mostBytesMoved = 0;
    // read gets the address of this flag as an argument, which lets the hook stop the very read
    // that is calling it.
    std::atomic<bool> cancel{false};
};
GrowthWatch *growthWatch = nullptr;

void watchGrowth(const char *, const RiffUtils::ReadTally &tally) {
    growthWatch->last = tally;
    // Strictly more than the bound, in step with the EXPECT_LE on the same value: a read that
    // copies exactly the bound is allowed.
    if (tally.bytesMoved > growthWatch->mostBytesMoved) growthWatch->cancel = true;
}

// A file of 100,000 one-sample "data" chunks reads in time linear in its
// size: the samples' buffer grows a few dozen times at most, and its growths
// copy fewer bytes than twice the samples hold, instead of all it holds at
// each chunk (10^10 bytes here); readers that want no samples hold none.
TEST_F(RiffUtilsTest, AFileOfManyDataChunksIsReadCopyingFewerBytesThanTwiceItsSamples) {
    constexpr uint32_t kChunks = 100000;
    const std::string certificate = "CERT";
    std::string chunks = chunk("fmt ", fmtPayload(1, 8000));
    // Ten bytes a chunk, 8 of header and 2 of sample, and some room for the certificate, so that
    // the string is not moved while the loop appends.
    chunks.reserve(chunks.size() + kChunks * 10 + 64);
    for (uint32_t i = 0; i < kChunks; ++i) {
        // Wraps at 16 bits, so the values run through the whole range: 9363 * 7 = 65541 is stored
        // as 5. The comparison after the read has to narrow in the same way.
        const uint16_t sample = static_cast<uint16_t>(i * 7);
        chunks += "data" + le32(2) + static_cast<char>(sample & 0xFF) + static_cast<char>(sample >> 8);
    }
    chunks += chunk("cert", certificate + std::string(4, '\0'));
    // Hashes "WAVE" and the chunks so far, as write does. The 64 hex digits get two NULs, which
    // end the text and keep the size even at 66.
    const std::string signature = Utils::sha256Hex("WAVE" + chunks) + std::string(2, '\0');
    const std::string text = riff(chunks + chunk("sig ", signature));
    const std::string path = dir_.file("many.wav");
    ASSERT_TRUE(writeBinaryFile(path, Bytes(text.begin(), text.end())));
    constexpr uint64_t kDataBytes = uint64_t{2} * kChunks;

    // Crosses the wish for samples with verification. Without samples no growth is allowed,
    // because counting and hashing need no buffer.
    const struct {
        const char *name;
        bool samplesWanted;
        bool verified;
        uint64_t mostGrowths;
    } cases[] = {
        {"samples, as a file transmit loads them", true, false, 40},
        {"samples and the signature", true, true, 40},
        {"the count only, as the descriptor and the rebuild read", false, false, 0},
        {"the signature only", false, true, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        GrowthWatch watch;
        // 400,000 bytes, twice the 200,000 that the samples take.
        watch.mostBytesMoved = 2 * kDataBytes;
        growthWatch = &watch;
        RiffUtils::setDataGrowthHookForTesting(&watchGrowth);
        DigestVerifier verifier(certificate);
        int16_t *samples = nullptr;
        uint64_t count = 0;
        const bool ok = RiffUtils::read(path.c_str(), nullptr, nullptr, c.samplesWanted ? &samples : nullptr, &count,
                                        nullptr, c.verified ? &verifier : nullptr, false, nullptr, nullptr,
                                        RiffUtils::kMaxFileBytes, &watch.cancel);
        RiffUtils::setDataGrowthHookForTesting(nullptr);
        growthWatch = nullptr;
        // Takes ownership before the checks, so the samples are freed even if an ASSERT leaves the
        // test early.
        const std::unique_ptr<int16_t[]> owned(samples);

        // Comes before the ASSERT on ok: a cancelled read fails as well, and this message gives
        // the reason.
        EXPECT_FALSE(watch.cancel.load()) << "copied more than " << 2 * kDataBytes << " bytes by chunk "
                                          << watch.last.dataChunks;
        ASSERT_TRUE(ok);
        // The count is filled in even when no samples are asked for.
        EXPECT_EQ(count, kChunks);
        EXPECT_LE(watch.last.growths, c.mostGrowths);
        EXPECT_LE(watch.last.bytesMoved, 2 * kDataBytes);
        // Never more room than the judged file has.
        EXPECT_LE(watch.last.bufferBytes, text.size());
        if (c.samplesWanted) {
            ASSERT_NE(owned, nullptr);
            size_t wrong = 0;
            // Counts mismatches instead of expecting each value, so that a shifted buffer gives
            // one failure and not thousands. The cast matches how samples above 32767 come back: i
            // = 4682 gives 32774, which reads as -32762.
            for (uint32_t i = 0; i < kChunks; ++i) wrong += owned[i] != static_cast<int16_t>(i * 7) ? 1 : 0;
            EXPECT_EQ(wrong, 0u);
        } else {
            EXPECT_EQ(owned, nullptr);
            EXPECT_EQ(watch.last.growths, 0u);
        }
    }
}

TEST_F(RiffUtilsTest, UnknownChunksAreCoveredByTheSignature) {
    // Signed content with a "LIST" chunk in the middle, as an editor that
    // keeps unknown chunks would leave it.
    const std::string certificate = "CERT";
    const std::string signedPart = "WAVE" + chunk("fmt ", fmtPayload(1, 8000)) + chunk("LIST", "INFO") +
                                   chunk("data", std::string(2, '\x05')) + chunk("cert", certificate + '\0' + '\0');
    const std::string signature = Utils::sha256Hex(signedPart) + std::string(2, '\0');
    // signedPart begins with "WAVE", which riff adds again, so those four characters are cut off
    // first.
    const std::string text = riff(signedPart.substr(4) + chunk("sig ", signature));
    const std::string path = dir_.file("list.wav");
    ASSERT_TRUE(writeBinaryFile(path, Bytes(text.begin(), text.end())));
    EXPECT_TRUE(readVerified(path, certificate));

    std::string changed = text;
    // Changes a payload byte of the unknown chunk and leaves ids and sizes alone, so the digest is
    // what has to catch it. The unverified read further down still succeeds.
    changed[changed.find("INFO")] = 'X';
    ASSERT_TRUE(writeBinaryFile(path, Bytes(changed.begin(), changed.end())));
    EXPECT_FALSE(readVerified(path, certificate));
    EXPECT_TRUE(readAll(path)->ok);
}

TEST_F(RiffUtilsTest, AFailedWriteLeavesTheEarlierFileIntact) {
    const std::string path = dir_.file("kept.wav");
    ASSERT_TRUE(RiffUtils::write(path.c_str(), 1, 8000, samples_.data(), samples_.size(), "{}", nullptr));
    const Bytes before = readBinaryFile(path);

    // Differs from the first file in length and content, so that even a partial overwrite would
    // show in the byte comparison.
    const std::vector<int16_t> other(4000, 99);
    // Three points at which signing can fail: no certificate pointer, an empty certificate, and a
    // signer that reports failure. The texts differ, so the logger needs no clearing between rows.
    const struct {
        const char *certificate;
        bool failAtFinish;
        const char *error;
    } cases[] = {
        {nullptr, false, "no certificate available for '%s'"},
        {"", false, "no certificate data for '%s'"},
        {"PEM", true, "no signature available for '%s'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        DigestSigner signer;
        signer.certificate_ = c.certificate;
        signer.failAtFinish_ = c.failAtFinish;
        EXPECT_FALSE(RiffUtils::write(path.c_str(), 1, 8000, other.data(), other.size(), "{\"new\":1}", &signer));
        std::string error = c.error;
        error.replace(error.find("%s"), 2, path);
        EXPECT_TRUE(hasError(error));
        EXPECT_EQ(readBinaryFile(path), before);
        // Nothing left behind next to it.
        EXPECT_EQ(Utils::listFilesWithExtension(dir_.path().c_str(), nullptr),
                  std::vector<std::string>{"kept.wav"});
    }

    const std::string nowhere = dir_.file("no/such/dir.wav");
    EXPECT_FALSE(RiffUtils::write(nowhere.c_str(), 1, 8000, samples_.data(), samples_.size(), nullptr, nullptr));
    // errno 2 is ENOENT: write does not create missing parent folders.
    EXPECT_TRUE(hasError("cannot open '" + nowhere + "' for writing, errno=2"));
}

// A disk that fills up part-way through the samples: the earlier file stays
// whole at the name, and nothing is left beside it.
TEST_F(RiffUtilsTest, AWriteThatFailsPartWayLeavesTheEarlierFileIntact) {
    const std::string path = dir_.file("kept.wav");
    ASSERT_TRUE(RiffUtils::write(path.c_str(), 1, 8000, samples_.data(), samples_.size(), "{}", nullptr));
    const Bytes before = readBinaryFile(path);
    // 64,000 bytes of samples against a limit of 4096. The headers and the metadata need less than
    // 100 bytes, so the limit is hit inside the "data" chunk, as the expected error says.
    const std::vector<int16_t> other(32000, 99);
    {
        // Lives in its own block so that it is gone before the checks. Asserting held() keeps the
        // test from passing judgement on a limit that was not in force.
        FileSizeLimit limit(4096);
        ASSERT_TRUE(limit.held());
        EXPECT_FALSE(RiffUtils::write(path.c_str(), 1, 8000, other.data(), other.size(), "{\"new\":1}", nullptr));
    }
    EXPECT_TRUE(hasError("failed to write riff data chunk for '" + path + "'"));
    EXPECT_EQ(readBinaryFile(path), before);
    EXPECT_EQ(Utils::listFilesWithExtension(dir_.path().c_str(), nullptr), std::vector<std::string>{"kept.wav"});
}

TEST_F(RiffUtilsTest, MetadataIsSynthesizedFromTheFileWhenAsked) {
    // The quotes in the folder name check the escaping, as this name ends up in the JSON text both
    // as the group and within the uri.
    const std::string group = dir_.file("group \"7\"");
    ASSERT_TRUE(Utils::makeDirectories(group.c_str(), 0700));
    const std::string path = group + "/event-1.wav";
    const std::vector<int16_t> stereo(16000, 3);  // 8000 frames at 16000 Hz: 500 ms
    ASSERT_TRUE(RiffUtils::write(path.c_str(), 2, 16000, stereo.data(), stereo.size(), nullptr, nullptr));
    // The file's modification time becomes "ended", and the length is taken off for "started":
    // 1700000000000 - 500 = 1699999999500.
    struct utimbuf times{1700000000, 1700000000};
    ASSERT_EQ(utime(path.c_str(), &times), 0);

    auto result = readAll(path, nullptr, true);
    ASSERT_TRUE(result->ok);
    const std::string text = result->meta();
    // rfind with position 0 matches at the very start or not at all, so this tests a prefix. The
    // id is the file name without its extension and the group is the folder's name. "samples"
    // counts both channels, 16000, while "ms" is worked out from the 8000 frames.
    EXPECT_EQ(text.rfind("{\"tavrixEvent\":{\"id\":\"event-1\",\"groupId\":\"group \\\"7\\\"\",\"type\":1,"
                         "\"direction\":4,\"started\":1699999999500,\"ended\":1700000000000,\"inProgress\":false,"
                         "\"audio\":{\"ms\":500.0,\"samples\":16000},\"uri\":",
                         0),
              0u)
        << text;
    // Parsing the text also proves that the escaped quotes leave it valid JSON.
    const nlohmann::json event = nlohmann::json::parse(text)["tavrixEvent"];
    EXPECT_EQ(event["uri"], "file://" + path);

    // Not without the flag, and never over a file's own metadata.
    EXPECT_EQ(readAll(path)->meta(), "<null>");
    ASSERT_TRUE(RiffUtils::write(path.c_str(), 2, 16000, stereo.data(), stereo.size(), "{\"own\":1}", nullptr));
    EXPECT_EQ(readAll(path, nullptr, true)->meta(), "{\"own\":1}");
}

TEST_F(RiffUtilsTest, MadeUpTimesOfAFileDatedFarOutStayWithinARowsRange) {
    ScopedTempDir anyTime(kAnyFileTimeFolder);
    if (anyTime.path().empty()) GTEST_SKIP() << "no " << kAnyFileTimeFolder;
    // The largest whole second in milliseconds that fits a signed 64-bit value:
    // 9223372036854775000, as the division drops the last 807.
    constexpr uint64_t kLatestMs = static_cast<uint64_t>(INT64_MAX) / 1000 * 1000;
    // The third row is the last time that fits without being held back, since INT64_MAX / 1000
    // seconds times 1000 is exactly kLatestMs. The two before it would overflow when multiplied,
    // and the last lies before 1970 and is raised to 0.
    const struct {
        int64_t secs;
        uint64_t endedMs;
    } cases[] = {
        {INT64_MAX, kLatestMs},
        {int64_t{1} << 62, kLatestMs},
        {INT64_MAX / 1000, kLatestMs},
        {INT64_MIN, 0},
    };
    const std::string path = anyTime.file("far.wav");
    // 8000 samples at 8000 Hz in one channel last 1000 ms, the distance expected between "started"
    // and "ended".
    const std::vector<int16_t> second(8000, 1);
    ASSERT_TRUE(RiffUtils::write(path.c_str(), 1, 8000, second.data(), second.size(), nullptr, nullptr));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.secs);
        // Skips instead of failing, as a file system may not be able to store such times.
        if (!setFileTime(path, c.secs)) GTEST_SKIP() << kAnyFileTimeFolder << " does not keep every file time";
        auto result = readAll(path, nullptr, true);
        ASSERT_TRUE(result->ok);
        const nlohmann::json event = nlohmann::json::parse(result->meta())["tavrixEvent"];
        EXPECT_EQ(event["ended"].get<uint64_t>(), c.endedMs);
        // An end of 0 keeps the start at 0 too. Plain unsigned subtraction would wrap to a huge
        // time.
        EXPECT_EQ(event["started"].get<uint64_t>(), c.endedMs > 1000 ? c.endedMs - 1000 : 0);
    }
}

TEST_F(RiffUtilsTest, FindChunkRestoresThePosition) {
    const std::string path = dir_.file("find.wav");
    const std::string text =
        riff(chunk("LIST", "ab") + chunk("fmt ", fmtPayload(1, 8000)) + chunk("cert", std::string("PEM\0", 4)));
    ASSERT_TRUE(writeBinaryFile(path, Bytes(text.begin(), text.end())));
    FILE *file = fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    // Position 5 lies inside the size field, where no chunk starts. The search therefore cannot
    // rely on where the caller stood, and putting the position back to 5 cannot happen by chance.
    ASSERT_EQ(fseek(file, 5, SEEK_SET), 0);
    char *payload = nullptr;
    uint32_t size = 0;
    EXPECT_TRUE(RiffUtils::findChunk(file, "cert", &payload, &size));
    // The payload is handed over with its size as stored, the NUL included.
    EXPECT_EQ(size, 4u);
    EXPECT_STREQ(payload, "PEM");
    // The payload belongs to the caller, who releases it with delete[].
    delete[] payload;
    EXPECT_EQ(ftell(file), 5);
    EXPECT_FALSE(RiffUtils::findChunk(file, "json", &payload, &size));
    // The pointer still held the address of the freed payload, so findChunk itself has to set it
    // to null on a miss. This keeps a caller that frees it regardless from freeing twice.
    EXPECT_EQ(payload, nullptr);
    EXPECT_EQ(ftell(file), 5);
    fclose(file);
}

}  // namespace
