// Reading a WAVE file of many parts: two files of the same size (2 MB), one
// whose samples lie in one "data" chunk, one whose samples lie in 200,000
// one-sample "data" chunks, read through RiffUtils::read as its callers
// read them: a file transmit's load (the samples), the descriptor request
// and the start-up rebuild (channels, count and metadata), and the
// verification request (a verifier fed every signed byte; here a SHA-256
// digest, what a certificate's verifier does per byte). A reader whose work
// grows with the square of the chunk count takes seconds to minutes on the
// second file; a linear one takes about as long as on the first.
//
//   riff_read_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// Counters: "allocs/read", the allocations of one read (its samples'
// buffer growths among them).

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "allocation_counter.h"
#include "shared/digester.h"
#include "timelines/i_verifier.h"
#include "timelines/riff_utils.h"

namespace {

constexpr uint32_t kManyChunks = 200000;
// The file of many chunks: the RIFF header and "WAVE", a "fmt " chunk, the
// "data" chunks of one sample each, a "cert" and a "sig " chunk.
constexpr size_t kFormatChunkBytes = 8 + 16;
constexpr size_t kSmallDataChunkBytes = 8 + 2;

void putLe16(std::string &out, uint16_t value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>(value >> 8);
}

void putLe32(std::string &out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

void putChunkHeader(std::string &out, const char *id, uint32_t size) {
    out.append(id, 4);
    putLe32(out, size);
}

// A verifier that digests what it is fed and accepts any signature.
class DigestingVerifier : public IVerifier {
public:
    bool init(const char *certificatePem) override { return certificatePem != nullptr && digester_.init(); }
    void reset() override { digester_.reset(); }
    void update(const void *bytes, size_t length) override { digester_.update(bytes, length); }
    bool finish(const uint8_t *, size_t) override { return digester_.finish(); }
    bool hasFailed() override { return false; }

private:
    Crypto::Digester digester_;
};

// A file under the temporary folder, removed at the end of the process.
class WaveFile {
public:
    explicit WaveFile(uint32_t chunks) {
        const std::string certificate = std::string("CERT") + '\0' + '\0';
        const std::string signature = std::string(64, 'a') + '\0' + '\0';
        const size_t tail = 8 + certificate.size() + 8 + signature.size();
        const size_t manyBytes = 12 + kFormatChunkBytes + kManyChunks * kSmallDataChunkBytes + tail;
        std::string text;
        text.reserve(manyBytes);
        text += "RIFF";
        putLe32(text, static_cast<uint32_t>(manyBytes - 8));
        text += "WAVE";
        putChunkHeader(text, "fmt ", 16);
        putLe16(text, 1);
        putLe16(text, 1);
        putLe32(text, 8000);
        putLe32(text, 16000);
        putLe16(text, 2);
        putLe16(text, 16);
        if (chunks == 1) {
            // The same file size in one chunk.
            const uint32_t dataBytes = static_cast<uint32_t>(kManyChunks * kSmallDataChunkBytes - 8);
            putChunkHeader(text, "data", dataBytes);
            for (uint32_t i = 0; i < dataBytes / 2; ++i) putLe16(text, static_cast<uint16_t>(i * 7));
        } else {
            for (uint32_t i = 0; i < chunks; ++i) {
                putChunkHeader(text, "data", 2);
                putLe16(text, static_cast<uint16_t>(i * 7));
            }
        }
        putChunkHeader(text, "cert", static_cast<uint32_t>(certificate.size()));
        text += certificate;
        putChunkHeader(text, "sig ", static_cast<uint32_t>(signature.size()));
        text += signature;
        char name[] = "/tmp/riff_read_bench_XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0) return;
        if (::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) path_ = name;
        ::close(fd);
        if (path_.empty()) ::unlink(name);
        bytes_ = text.size();
    }
    ~WaveFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    const std::string &path() const { return path_; }
    size_t bytes() const { return bytes_; }

private:
    std::string path_;
    size_t bytes_ = 0;
};

const WaveFile &fileOf(uint32_t chunks) {
    static const WaveFile one(1);
    static const WaveFile many(kManyChunks);
    return chunks == 1 ? one : many;
}

enum Reader { kSamples, kDescriptor, kVerified };

// Args: the file's chunk count (1 or 200,000), the reader.
void BM_ReadWave(benchmark::State &state) {
    const WaveFile &file = fileOf(static_cast<uint32_t>(state.range(0)));
    const Reader reader = static_cast<Reader>(state.range(1));
    if (file.path().empty()) {
        state.SkipWithError("cannot write the file");
        return;
    }
    uint64_t allocations = 0;
    for (auto _ : state) {
        int32_t channels = 0;
        int16_t *samples = nullptr;
        uint64_t count = 0;
        char *metadata = nullptr;
        DigestingVerifier verifier;
        const uint64_t before = benchalloc::allocationCount.load();
        const bool ok = RiffUtils::read(file.path().c_str(), &channels, nullptr,
                                        reader == kSamples ? &samples : nullptr, &count,
                                        reader == kDescriptor ? &metadata : nullptr,
                                        reader == kVerified ? &verifier : nullptr, reader == kDescriptor, nullptr,
                                        nullptr);
        allocations += benchalloc::allocationCount.load() - before;
        benchmark::DoNotOptimize(samples);
        delete[] samples;
        delete[] metadata;
        if (!ok) state.SkipWithError("the file was refused");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(file.bytes()));
    state.counters["allocs/read"] =
        static_cast<double>(allocations) / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
}

}  // namespace

BENCHMARK(BM_ReadWave)
    ->ArgNames({"chunks", "reader"})
    ->ArgsProduct({{1, kManyChunks}, {kSamples, kDescriptor, kVerified}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
