// The bulk of a transmit's file load, as its loading thread does it, on a
// file at the bound (64 MiB of raw PCM) in the page cache: the read alone,
// in the engine's format, and the read followed by the largest conversion a
// raw file meets (8000 Hz mono to 16000 Hz stereo, 256 MiB made). A load
// that holds its turn for FileLoadTurns::kStalledAfterNs stops counting
// among the running ones; these say how far a working load stays below it.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tavrix/audio/cached_audio_resource.h"

namespace {

// A raw PCM file of the given size under the temporary folder, removed at
// the end of the process.
class LargeRawFile {
public:
    explicit LargeRawFile(uint64_t bytes) {
        char name[] = "/tmp/file_load_bench_XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0) return;
        path_ = name;
        std::vector<int16_t> block(1 << 19);
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<int16_t>(i * 7);
        for (uint64_t done = 0; done < bytes;) {
            const ssize_t n = ::write(fd, block.data(), block.size() * sizeof(int16_t));
            if (n <= 0) break;
            done += static_cast<uint64_t>(n);
        }
        ::close(fd);
    }
    ~LargeRawFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

const LargeRawFile &fileAtTheBound() {
    static const LargeRawFile file(CachedAudioResource::kMaxFileBytes);
    return file;
}

void BM_LoadRawAtTheBound(benchmark::State &state) {
    const std::string &path = fileAtTheBound().path();
    for (auto _ : state) {
        CachedAudioResource resource;
        if (!resource.loadRaw(path, 16000, 2)) state.SkipWithError("cannot read the file");
        benchmark::DoNotOptimize(resource.samples());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(CachedAudioResource::kMaxFileBytes));
}

void BM_LoadRawAtTheBoundAndConvertFourfold(benchmark::State &state) {
    const std::string &path = fileAtTheBound().path();
    for (auto _ : state) {
        CachedAudioResource resource;
        if (!resource.loadRaw(path, 8000, 1) || !resource.resample(16000, 2)) {
            state.SkipWithError("cannot read or convert the file");
        }
        benchmark::DoNotOptimize(resource.samples());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(CachedAudioResource::kMaxFileBytes));
}

BENCHMARK(BM_LoadRawAtTheBound)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadRawAtTheBoundAndConvertFourfold)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
