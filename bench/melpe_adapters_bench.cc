// The codec adapters next to what they wrap, on the same speech in the same
// run: MelpeEncoder + MelpeDecoder against melpeEncode / melpeDecode called
// directly, at 2400, 1200 and 600 bit/s; ExternalEncoder + ExternalDecoder
// against the same module functions called directly, for a module coding
// G.711 u-law (the lightest real codec, so the adapters' own cost shows).
//
// Targets: each adapter takes at most 1.1 times the direct calls' time
// (vs_direct), and after start an adapter allocates nothing per call
// (allocs/iter).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "melpe/coder.h"
#include "melpe/decoder_state.h"
#include "melpe/encoder_state.h"
#include "melpe_speech.h"
#include "tavrix/codecs/external_decoder.h"
#include "tavrix/codecs/external_encoder.h"
#include "tavrix/codecs/g711.h"
#include "tavrix/codecs/i_external_codec_module.h"
#include "tavrix/codecs/melpe_decoder.h"
#include "tavrix/codecs/melpe_encoder.h"

namespace {

using benchalloc::allocationCount;
using melpebench::speech;

// The calling thread's CPU time in seconds: other load on the machine does
// not count against either side.
double threadSeconds() {
    timespec now{};
    // This clock counts only the calling thread, so the two readings that make a difference must
    // come from the same thread.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// What one side did in one run over the speech. The direct u-law run leaves allocations at 0
// because it does not count them; compare reads that field from the adapter's side only.
struct Pass {
    double seconds = 0;
    uint64_t allocations = 0;
    size_t samples = 0;
};

// Gives the codec and the engine side the same format, 8000 Hz mono. Both adapter runs call it
// before start.
template <typename Codec> void narrowband(Codec &codec) {
    codec.setSamplingRate(8000);
    codec.setChannels(1);
    codec.setEngineFormat(8000, 1);
}

// The capture chain's block size: 20 ms.
constexpr size_t kBlock = 160;

// The reference run: each frame is encoded and its bytes decoded at once. States and buffers are
// created before the counter and the clock are read, so only the coding itself is measured.
Pass melpeDirect(const std::vector<int16_t> &pcm, int32_t rate) {
    const size_t s = static_cast<size_t>(melpe::melpeFrameSamples(rate));
    auto encoder = std::make_unique<melpe::MelpeEncoderState>();
    auto decoder = std::make_unique<melpe::MelpeDecoderState>();
    melpe::melpeEncoderInit(encoder.get());
    melpe::melpeDecoderInit(decoder.get());
    std::vector<int16_t> frame(s), out(s);
    uint8_t bytes[16];
    Pass pass;
    const uint64_t before = allocationCount.load();
    const double start = threadSeconds();
    // The frame length s depends on the rate, and a tail shorter than s is left out: with s at
    // 540, 1000 samples would give one frame and leave 460 uncoded.
    for (size_t at = 0; at + s <= pcm.size(); at += s) {
        std::copy(pcm.begin() + static_cast<std::ptrdiff_t>(at), pcm.begin() + static_cast<std::ptrdiff_t>(at + s),
                  frame.begin());
        melpe::melpeEncode(encoder.get(), frame.data(), 0, static_cast<int16_t>(rate), bytes);
        melpe::melpeDecode(decoder.get(), out.data(), 0, static_cast<int16_t>(s), static_cast<int16_t>(rate), bytes);
        pass.samples += s;
    }
    pass.seconds = threadSeconds() - start;
    pass.allocations = allocationCount.load() - before;
    return pass;
}

// The capture chain's loop over started adapters: 20 ms blocks in, every
// packet decoded at once.
Pass runAdapters(IEncoder &encoder, IDecoder &decoder, const std::vector<int16_t> &pcm) {
    // Both buffers are allocated before the counter is read; moved below it, they would be charged
    // to the adapters and make compare report an error.
    std::vector<uint8_t> packet(IEncoder::kMaxPacketBytes);
    std::vector<int16_t> out(40000);
    Pass pass;
    const uint64_t before = allocationCount.load();
    const double start = threadSeconds();
    for (size_t at = 0; at + kBlock <= pcm.size(); at += kBlock) {
        encoder.addPcm(pcm.data() + at, kBlock, 1);
        uint64_t samplesOut = 0;
        int64_t bytes;
        // A block need not match a codec frame, so a call may yield nothing yet or leave another
        // packet ready; the loop drains the encoder until it returns zero or less.
        while ((bytes = encoder.encode(packet.data(), packet.size(), samplesOut)) > 0) {
            pass.samples += static_cast<size_t>(
                decoder.decode(packet.data(), static_cast<uint64_t>(bytes), out.data(), out.size()));
        }
    }
    pass.seconds = threadSeconds() - start;
    pass.allocations = allocationCount.load() - before;
    return pass;
}

// Constructs, configures and starts fresh adapters for each pass. All of that happens before
// runAdapters takes its first readings, so set-up allocations and time are not counted.
Pass melpeAdapters(const std::vector<int16_t> &pcm, int32_t rate) {
    MelpeEncoder encoder(rate);
    MelpeDecoder decoder(rate);
    narrowband(encoder);
    narrowband(decoder);
    encoder.start();
    decoder.start();
    return runAdapters(encoder, decoder, pcm);
}

// Runs both sides several times, keeps each side's best, and reports the
// ratio of the bests.
template <typename Direct, typename Adapter>
void compare(benchmark::State &state, const std::vector<int16_t> &pcm, Direct direct, Adapter adapter) {
    // Start values far above the time of a real pass, so the first pass replaces them. Allocations
    // are summed over the passes instead, so that a single one in any pass shows.
    double bestDirect = 1e9, bestAdapter = 1e9;
    uint64_t allocations = 0;
    size_t samples = 0;
    for (auto _ : state) {
        // The two sides alternate within an iteration, so slow changes in the machine's speed
        // reach both.
        const Pass d = direct();
        const Pass a = adapter();
        bestDirect = std::min(bestDirect, d.seconds);
        bestAdapter = std::min(bestAdapter, a.seconds);
        allocations += a.allocations;
        samples = a.samples;
        benchmark::DoNotOptimize(samples);
    }
    // Seconds of speech per CPU second, at 8000 samples a second: 80000 samples are 10 s, and a
    // best pass of 0.05 s gives 200. With a direct best of 0.04 s, vs_direct would be 1.25.
    state.counters["x_real_time"] = pcm.size() / 8000.0 / bestAdapter;
    state.counters["vs_direct"] = bestAdapter / bestDirect;
    state.counters["allocs/iter"] = benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
    if (allocations != 0) state.SkipWithError("an adapter allocated after start");
}

void BM_MelpeAdapters(benchmark::State &state) {
    const int32_t rate = static_cast<int32_t>(state.range(0));
    const std::vector<int16_t> &pcm = speech();
    compare(
        state, pcm, [&] { return melpeDirect(pcm, rate); }, [&] { return melpeAdapters(pcm, rate); });
}
BENCHMARK(BM_MelpeAdapters)->Arg(2400)->Arg(1200)->Arg(600)->Iterations(3)->Unit(benchmark::kMillisecond);

// ---- an application codec: a u-law module's functions ----

struct UlawCodec {
    // The direct run never sets this and relies on the default; externalAdapters sets 20 as well.
    // The two must stay equal, or the sides would code packets of different sizes.
    uint16_t framingMs = 20;
    std::vector<int16_t> pending;
    // Number of valid samples at the front of pending; it never exceeds pending.size().
    size_t held = 0;
};

// The handle is the codec's address as an integer, owned by the caller until ulawDestroy. The full
// 8000-sample buffer is allocated here, so that adding samples never has to grow it.
uint64_t ulawCreate(const char *) {
    auto *codec = new UlawCodec;
    codec->pending.resize(8000);
    return reinterpret_cast<uintptr_t>(codec);
}
void ulawDestroy(uint64_t handle) { delete reinterpret_cast<UlawCodec *>(handle); }
void ulawAddPcm(uint64_t handle, const int16_t *samples, uint64_t count, int32_t) {
    auto *codec = reinterpret_cast<UlawCodec *>(handle);
    // Samples that do not fit are dropped: with 7900 held, a block of 160 adds 100 and loses 60.
    // Encoding after every block keeps the buffer far from that point.
    count = std::min<uint64_t>(count, codec->pending.size() - codec->held);
    std::memcpy(codec->pending.data() + codec->held, samples, count * sizeof(int16_t));
    codec->held += count;
}
// Codes one packet from the front of pending, or returns 0 and leaves samplesOut untouched while
// less than a frame is held. At 20 ms a frame is 20 x 8 = 160 samples and, at one byte per sample,
// 160 bytes, which out must have room for.
int64_t ulawEncode(uint64_t handle, uint8_t *out, uint64_t *samplesOut) {
    auto *codec = reinterpret_cast<UlawCodec *>(handle);
    const size_t need = size_t(codec->framingMs) * 8;
    if (codec->held < need) return 0;
    encodeUlawBlock(static_cast<int64_t>(need), codec->pending.data(), out);
    // Moves the remainder to the front for the next call; source and destination may overlap,
    // hence memmove. With 200 held and 160 coded, 40 samples move.
    std::memmove(codec->pending.data(), codec->pending.data() + need, (codec->held - need) * sizeof(int16_t));
    codec->held -= need;
    *samplesOut = need;
    return static_cast<int64_t>(need);
}
// Keeps no state, so the handle is ignored. One byte gives one sample, and bytes beyond the output
// capacity are not decoded.
int32_t ulawDecode(uint64_t, const uint8_t *payload, uint64_t bytes, int16_t *out, uint64_t capacity) {
    const uint64_t samples = std::min<uint64_t>(bytes, capacity);
    decodeUlawBlock(static_cast<int64_t>(samples), payload, out);
    return static_cast<int32_t>(samples);
}

// The functions behind the module interface, as a loaded module's table is.
class UlawModule : public IExternalCodecModule {
public:
    const std::string &moduleName() const override { return name_; }
    int32_t descriptorRtpPayloadType() const override { return 101; }
    int32_t descriptorSamplingRate() const override { return 8000; }
    int32_t descriptorChannels() const override { return 1; }
    int32_t descriptorRtpTsMultiplier() const override { return 8; }
    uint64_t codecCreate(const char *json) override { return create_(json); }
    void codecDestroy(uint64_t handle) override { destroy_(handle); }
    void codecStart(uint64_t) override {}
    // Samples already held stay in pending across a reset.
    void codecReset(uint64_t) override {}
    // Takes effect at the next encode. 1000 ms is the longest usable framing: it needs 8000
    // samples, all that pending can hold.
    void codecSetFramingMs(uint64_t handle, uint16_t ms) override { reinterpret_cast<UlawCodec *>(handle)->framingMs = ms; }
    void codecAddPcm(uint64_t handle, const int16_t *samples, uint64_t count, int32_t voice) override {
        addPcm_(handle, samples, count, voice);
    }
    int64_t codecEncode(uint64_t handle, uint8_t *out, uint64_t *samplesOut) override {
        return encode_(handle, out, samplesOut);
    }
    int32_t codecDecode(uint64_t handle, const uint8_t *payload, uint64_t bytes, int16_t *out,
                        uint64_t capacity) override {
        return decode_(handle, payload, bytes, out, capacity);
    }
    // What a loaded module's table gives the adapters for their per-packet
    // calls.
    bool packetOperations(PacketOperations &operations) const override {
        // The same pointers the virtual calls above go through, so either route ends in the same
        // codec functions.
        operations.addPcm = addPcm_;
        operations.encode = encode_;
        operations.decode = decode_;
        return true;
    }

private:
    std::string name_ = "ulawCodec";
    // Being volatile, each pointer is loaded anew for a call, which keeps the compiler from
    // inlining the function behind it.
    uint64_t (*volatile create_)(const char *) = ulawCreate;
    void (*volatile destroy_)(uint64_t) = ulawDestroy;
    void (*volatile addPcm_)(uint64_t, const int16_t *, uint64_t, int32_t) = ulawAddPcm;
    int64_t (*volatile encode_)(uint64_t, uint8_t *, uint64_t *) = ulawEncode;
    int32_t (*volatile decode_)(uint64_t, const uint8_t *, uint64_t, int16_t *, uint64_t) = ulawDecode;
};

// Through function pointers the compiler cannot see through, as a module's.
void (*volatile directAddPcm)(uint64_t, const int16_t *, uint64_t, int32_t) = ulawAddPcm;
// These point to the same functions as the module's table, so the sides differ only in the
// adapters around them.
int64_t (*volatile directEncode)(uint64_t, uint8_t *, uint64_t *) = ulawEncode;
int32_t (*volatile directDecode)(uint64_t, const uint8_t *, uint64_t, int16_t *, uint64_t) = ulawDecode;

// The same loop as runAdapters without the adapters. Creating and destroying the codecs stays
// outside the timed part, and the loop's shape should change in both places together.
Pass externalDirect(const std::vector<int16_t> &pcm) {
    const uint64_t encoder = ulawCreate(nullptr), decoder = ulawCreate(nullptr);
    std::vector<uint8_t> packet(IEncoder::kMaxPacketBytes);
    std::vector<int16_t> out(40000);
    Pass pass;
    const double start = threadSeconds();
    for (size_t at = 0; at + kBlock <= pcm.size(); at += kBlock) {
        directAddPcm(encoder, pcm.data() + at, kBlock, 1);
        uint64_t samplesOut = 0;
        int64_t bytes;
        // With 20 ms framing each 160-sample block makes exactly one packet; the second call finds
        // nothing held and ends the loop.
        while ((bytes = directEncode(encoder, packet.data(), &samplesOut)) > 0) {
            pass.samples += static_cast<size_t>(
                directDecode(decoder, packet.data(), static_cast<uint64_t>(bytes), out.data(), out.size()));
        }
    }
    pass.seconds = threadSeconds() - start;
    ulawDestroy(encoder);
    ulawDestroy(decoder);
    return pass;
}

// The adapters are given the module's address, so it must outlive them; the benchmark keeps one
// module for all passes, while the adapters are new in each.
Pass externalAdapters(UlawModule &module, const std::vector<int16_t> &pcm) {
    ExternalEncoder encoder(&module);
    ExternalDecoder decoder(&module);
    narrowband(encoder);
    narrowband(decoder);
    encoder.setFramingMs(20);
    encoder.start();
    decoder.start();
    return runAdapters(encoder, decoder, pcm);
}

void BM_ExternalAdapters(benchmark::State &state) {
    // Called before compare, so that its work is not charged to the first direct pass.
    ensureG711Tables();
    const std::vector<int16_t> &pcm = speech();
    UlawModule module;
    compare(
        state, pcm, [&] { return externalDirect(pcm); }, [&] { return externalAdapters(module, pcm); });
}
BENCHMARK(BM_ExternalAdapters)->Iterations(300)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
