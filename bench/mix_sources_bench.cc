// AudioOutput::mixSources over 1, 10 and 100 sources at default levels, 800
// samples each (100 ms at 8000 Hz mono), against a bare loop doing the same
// work: the first source copied into the block, every further one added with
// saturation. Compare the two at each source count: the mix should stay
// within 1.3x of the bare loop.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "support/audio_source_double.h"
#include "tavrix/audio/audio_output.h"
#include "tavrix/codecs/audio_samples.h"

namespace {

constexpr uint32_t kBlock = 800;

class DiscardingOutput : public AudioOutput {
public:
    bool startDevice() override { return true; }
    void stopDevice() override {}
    void onAudioPolled(uint32_t, uint64_t, uint64_t) override {}
};

void BM_MixSources(benchmark::State &state) {
    const int sourceCount = static_cast<int>(state.range(0));
    DiscardingOutput output;
    output.addRef();
    output.setEngineFormat(8000, 1);
    output.setSamplingRate(8000);
    output.setChannels(1);
    std::vector<std::unique_ptr<AudioSourceDouble>> sources;
    for (int i = 0; i < sourceCount; ++i) {
        sources.push_back(std::make_unique<AudioSourceDouble>(static_cast<int16_t>(i * 37), kBlock));
        sources.back()->setLevels(false, 100, 100, 0);
        output.addSource(sources.back().get());
    }
    std::vector<int16_t> block(kBlock);
    for (auto _ : state) {
        output.mixSources(block.data(), kBlock, 0, 0);
        benchmark::DoNotOptimize(block.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * sourceCount * kBlock);
    output.removeAllSources();
}

// The same sources polled by hand: one virtual poll per source writing or
// adding into the block, and nothing else.
void BM_BareMixLoop(benchmark::State &state) {
    const int sourceCount = static_cast<int>(state.range(0));
    std::vector<std::unique_ptr<AudioSourceDouble>> sources;
    for (int i = 0; i < sourceCount; ++i) {
        sources.push_back(std::make_unique<AudioSourceDouble>(static_cast<int16_t>(i * 37), kBlock));
    }
    std::vector<int16_t> block(kBlock);
    for (auto _ : state) {
        std::memset(block.data(), 0, kBlock * sizeof(int16_t));
        bool first = true;
        for (auto &source : sources) {
            IAudioSource *face = source.get();
            face->pollSourceAudio(block.data(), kBlock, !first);
            first = false;
        }
        benchmark::DoNotOptimize(block.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * sourceCount * kBlock);
}

} // namespace

BENCHMARK(BM_MixSources)->Arg(1)->Arg(10)->Arg(100);
BENCHMARK(BM_BareMixLoop)->Arg(1)->Arg(10)->Arg(100);

BENCHMARK_MAIN();
