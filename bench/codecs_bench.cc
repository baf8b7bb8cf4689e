// Cost of the codec adapters and audio units next to the libraries they wrap.
// Each pair codes or processes the same 20 ms of audio:
//  - <Codec>/Adapter: addPcm + encode + decode through the adapter (8000 Hz
//    mono engine, 20 ms framing); <Codec>/Raw: the bare library calls.
//    Target: Adapter at most 1.10 x Raw.
//  - G.711, CVSD and PCM adapters report ns next to the bare G.711 block
//    converters.
//  - Chain/<format>/Units: Denoiser + Vad + Agc over 20 ms; Chain/<format>/Raw:
//    the same AudioProcessing calls made directly. Target: at most 1.2 x.
//  - Resampler/Unit vs Resampler/Raw (16 kHz stereo to 8 kHz mono, src_process
//    on the folded samples). Target: at most 1.2 x.
#include <benchmark/benchmark.h>
#include <gsm.h>
#include <opencore-amrnb/interf_dec.h>
#include <opencore-amrnb/interf_enc.h>
#include <opus.h>
#include <samplerate.h>
#include <speex/speex.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>
extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "config/rtp_map_entry.h"
#include "tavrix/codecs/agc.h"
#include "tavrix/codecs/denoiser.h"
#include "tavrix/codecs/g711.h"
#include "tavrix/codecs/i_decoder.h"
#include "tavrix/codecs/i_encoder.h"
#include "tavrix/codecs/i_engine_audio_format.h"
#include "tavrix/codecs/resampler.h"
#include "tavrix/codecs/rtp_payload_manager.h"
#include "tavrix/codecs/vad.h"

namespace {

// Gives the payload manager a fixed engine rate and channel count. The adapter benchmark uses it
// with 8000 Hz mono, the same format as its Source.
class Format : public IEngineAudioFormat {
public:
    Format(int32_t rate, int32_t channels) : rate_(rate), channels_(channels) {}
    int32_t engineRate() override { return rate_; }
    int32_t engineChannels() override { return channels_; }

private:
    int32_t rate_;
    int32_t channels_;
};

// Makes interleaved samples with the same value in every channel. The tone is 150 Hz plus
// harmonics, each weakened by its number, with a slow 4 Hz swell over it, so codecs and detectors
// see a changing level rather than a steady tone.
std::vector<int16_t> speech(int rate, int channels, size_t frames) {
    std::vector<int16_t> out(frames * static_cast<size_t>(channels));
    for (size_t i = 0; i < frames; i++) {
        double t = static_cast<double>(i) / rate;
        double v = 0.0;
        // The last harmonic is h = 22 at 3300 Hz, since 23 would give 3450. That keeps the content
        // below the 4000 Hz limit of 8 kHz audio.
        for (int h = 1; h * 150 < 3400; h++) v += std::sin(2.0 * M_PI * 150.0 * h * t) / h;
        // The swell moves between 0.10 and 1.00. The harmonic sum peaks below 2, so the result
        // stays under 6000 in size and the cast to int16_t can't overflow.
        v *= 3000.0 * (0.55 + 0.45 * std::sin(2.0 * M_PI * 4.0 * t));
        for (int c = 0; c < channels; c++) out[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] = static_cast<int16_t>(v);
    }
    return out;
}

// 20 ms blocks cycled through one second of audio.
struct Source {
    std::vector<int16_t> samples;
    // Counted in samples over all channels, not in frames: 160 for 8000 Hz mono and 640 for 16000
    // Hz stereo.
    size_t block;
    size_t offset = 0;
    // One second is exactly 50 blocks at the rates used here, so a block never runs past the end
    // of samples. A rate that isn't a multiple of 50 would break this.
    Source(int rate, int channels) : samples(speech(rate, channels, static_cast<size_t>(rate))), block(static_cast<size_t>(rate / 50 * channels)) {}
    const int16_t *next() {
        const int16_t *p = samples.data() + offset;
        // At 8000 Hz mono the offset steps by 160 and wraps from 7840 to 0 on the fiftieth call.
        // The returned pointer refers to the shared samples, so callers that need to write must
        // copy first.
        offset = (offset + block) % samples.size();
        return p;
    }
};

void adapter(benchmark::State &state, const char *name) {
    // Declared before the manager, which is given its address, so that it is destroyed after it.
    Format format(8000, 1);
    RtpPayloadManager manager(&format);
    manager.setPayloadTable(ConfigurationObjects::builtInRtpMap());
    uint32_t id = manager.codecIdForName(name);
    std::unique_ptr<IEncoder> encoder = manager.createEncoder(id, false);
    std::unique_ptr<IDecoder> decoder = manager.createDecoder(id);
    // The framing is set before start and matches the source's 20 ms block, so each addPcm call
    // supplies the audio for one encode call.
    encoder->setFramingMs(20);
    encoder->start();
    decoder->start();
    Source source(8000, 1);
    std::vector<uint8_t> packet(IEncoder::kMaxPacketBytes);
    std::vector<int16_t> pcm(40000);
    for (auto _ : state) {
        encoder->addPcm(source.next(), source.block, 0);
        uint64_t samplesOut = 0;
        int64_t bytes = encoder->encode(packet.data(), packet.size(), samplesOut);
        int32_t n = decoder->decode(packet.data(), static_cast<uint64_t>(bytes), pcm.data(), pcm.size());
        benchmark::DoNotOptimize(n);
    }
    encoder->stop();
    decoder->stop();
}

// Encoder and decoder each get their own state, because GSM carries prediction history from frame
// to frame and the two directions must not disturb each other.
void rawGsm(benchmark::State &state) {
    gsm encoder = gsm_create(), decoder = gsm_create();
    Source source(8000, 1);
    gsm_signal frame[160], out[160];
    gsm_frame bytes;
    for (auto _ : state) {
        // gsm_encode takes a non-const pointer, so it works on a copy and the cycled source stays
        // as it was. Each round turns 160 samples into one 33-byte frame.
        memcpy(frame, source.next(), sizeof(frame));
        gsm_encode(encoder, frame, bytes);
        benchmark::DoNotOptimize(gsm_decode(decoder, bytes, out));
    }
    gsm_destroy(encoder);
    gsm_destroy(decoder);
}

void rawOpus(benchmark::State &state) {
    int error = 0;
    OpusEncoder *encoder = opus_encoder_create(8000, 1, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
    opus_encoder_ctl(encoder, OPUS_SET_BITRATE(8000));
    // Fixes the frame at 20 ms, the length of the 160 samples passed to each opus_encode call. At
    // 8000 bit/s that is about 20 bytes per packet.
    opus_encoder_ctl(encoder, OPUS_SET_EXPERT_FRAME_DURATION(OPUS_FRAMESIZE_20_MS));
    opus_encoder_ctl(encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
    OpusDecoder *decoder = opus_decoder_create(8000, 1, &error);
    Source source(8000, 1);
    unsigned char packet[2048];
    std::vector<int16_t> out(40000);
    for (auto _ : state) {
        int bytes = opus_encode(encoder, source.next(), 160, packet, sizeof(packet));
        // The 40000 is the room in out, in samples per channel, not the expected result; a 20 ms
        // packet gives 160 samples. The final 0 asks for normal decoding without error correction
        // data.
        benchmark::DoNotOptimize(opus_decode(decoder, packet, bytes, out.data(), 40000, 0));
    }
    opus_encoder_destroy(encoder);
    opus_decoder_destroy(decoder);
}

void rawAmr(benchmark::State &state) {
    // The 0 turns discontinuous transmission off, so each round codes a full speech frame.
    void *encoder = Encoder_Interface_init(0);
    void *decoder = Decoder_Interface_init();
    Source source(8000, 1);
    unsigned char frame[64];
    short out[160];
    for (auto _ : state) {
        // MR122 is the 12.2 kbit/s mode: 244 speech bits take 31 bytes, plus one header byte, so
        // 32 of the 64 bytes are used. The decoder reads the mode from that header byte, which is
        // why no length is passed.
        Encoder_Interface_Encode(encoder, MR122, source.next(), frame, 0);
        Decoder_Interface_Decode(decoder, frame, out, 0);
        benchmark::DoNotOptimize(out[0]);
    }
    Encoder_Interface_exit(encoder);
    Decoder_Interface_exit(decoder);
}

void rawSpeex(benchmark::State &state) {
    void *encoder = speex_encoder_init(speex_lib_get_mode(SPEEX_MODEID_NB));
    void *decoder = speex_decoder_init(speex_lib_get_mode(SPEEX_MODEID_NB));
    // One variable serves several settings: 8000 is first the sampling rate in Hz and then the bit
    // rate in bit/s. It changes to 1 only after those calls, to switch the decoder's enhancer on.
    spx_int32_t value = 8000;
    speex_encoder_ctl(encoder, SPEEX_SET_SAMPLING_RATE, &value);
    speex_encoder_ctl(encoder, SPEEX_SET_BITRATE, &value);
    speex_decoder_ctl(decoder, SPEEX_SET_SAMPLING_RATE, &value);
    value = 1;
    speex_decoder_ctl(decoder, SPEEX_SET_ENH, &value);
    SpeexBits encodeBits, decodeBits;
    speex_bits_init(&encodeBits);
    speex_bits_init(&decodeBits);
    Source source(8000, 1);
    spx_int16_t frame[160], out[160];
    char packet[512];
    for (auto _ : state) {
        // The bit buffer gathers whatever is encoded into it, so without this reset each packet
        // would also hold the earlier frames.
        speex_bits_reset(&encodeBits);
        memcpy(frame, source.next(), sizeof(frame));
        speex_encode_int(encoder, frame, &encodeBits);
        int bytes = speex_bits_write(&encodeBits, packet, sizeof(packet));
        speex_bits_read_from(&decodeBits, packet, bytes);
        benchmark::DoNotOptimize(speex_decode_int(decoder, &decodeBits, out));
    }
    speex_bits_destroy(&encodeBits);
    speex_bits_destroy(&decodeBits);
    speex_encoder_destroy(encoder);
    speex_decoder_destroy(decoder);
}

// G.729 works in 10 ms frames of 80 samples, so each 20 ms block takes two encoder calls and two
// decoder calls, made in time order because both contexts keep history.
void rawG729(benchmark::State &state) {
    bcg729EncoderChannelContextStruct *encoder = initBcg729EncoderChannel(0);
    bcg729DecoderChannelContextStruct *decoder = initBcg729DecoderChannel();
    Source source(8000, 1);
    uint8_t packet[20];
    int16_t out[160];
    for (auto _ : state) {
        const int16_t *pcm = source.next();
        uint8_t length = 0;
        bcg729Encoder(encoder, pcm, packet, &length);
        // With voice activity detection off, as set at creation, a frame is 10 bytes, so the
        // second one can go at a fixed offset and both decoder calls can pass 10 as the length.
        bcg729Encoder(encoder, pcm + 80, packet + 10, &length);
        bcg729Decoder(decoder, packet, 10, 0, 0, 0, out);
        bcg729Decoder(decoder, packet + 10, 10, 0, 0, 0, out + 80);
        benchmark::DoNotOptimize(out[0]);
    }
    closeBcg729EncoderChannel(encoder);
    closeBcg729DecoderChannel(decoder);
}

// Each of the 160 samples becomes one byte and then a sample again, with no packet or codec object
// in between. It is the base figure for the adapters that have no Raw partner.
void bareG711(benchmark::State &state) {
    Source source(8000, 1);
    uint8_t codes[160];
    int16_t out[160];
    for (auto _ : state) {
        encodeUlawBlock(160, source.next(), codes);
        decodeUlawBlock(160, codes, out);
        benchmark::DoNotOptimize(out[0]);
    }
}

// The chain: denoiser, then voice detection and gain control, per 20 ms.
void chainUnits(benchmark::State &state) {
    const int rate = static_cast<int>(state.range(0));
    const int channels = static_cast<int>(state.range(1));
    AudioUtils::Denoiser denoiser(rate, channels, 1.0f, nullptr, 0.0f);
    AudioUtils::Vad *vad = new AudioUtils::Vad();
    // The detector is reference counted: this reference is given back by release after the loop,
    // in place of a delete.
    vad->addRef();
    vad->configure(rate, 0);
    AudioUtils::Agc agc;
    // The values 0, 255, 25, false and 3 appear again in chainRaw's gain-control settings. Change
    // both together, or the two chains no longer do the same work.
    agc.init(rate, channels, 2, 0, 255, 25, false, 3);
    Source source(rate, channels);
    std::vector<int16_t> block(source.block);
    for (auto _ : state) {
        // The units get a writable copy, so processing can't alter the audio that the source hands
        // out again a second later. chainRaw also copies its samples, into frames.
        memcpy(block.data(), source.next(), block.size() * sizeof(int16_t));
        denoiser.process(block.data(), block.size());
        benchmark::DoNotOptimize(vad->process(block.data(), block.size()));
        agc.process(block.data(), block.size());
        benchmark::DoNotOptimize(agc.read(block.data(), block.size()));
    }
    vad->release();
}

// Creates a mono instance with the experimental gain control off. chainRaw then enables a single
// component on each instance, so that each stage is a separate library call.
std::unique_ptr<webrtc::AudioProcessing> rawApm(int rate) {
    webrtc::Config config;
    config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
    apm->Initialize(rate, rate, rate, webrtc::AudioProcessing::kMono, webrtc::AudioProcessing::kMono,
                    webrtc::AudioProcessing::kMono);
    return apm;
}

// The same library work without the units: per channel and 10 ms, one
// suppression, one detection and one gain-control call on AudioFrames.
void chainRaw(benchmark::State &state) {
    const int rate = static_cast<int>(state.range(0));
    const int channels = static_cast<int>(state.range(1));
    std::vector<std::unique_ptr<webrtc::AudioProcessing>> ns, vad, agc;
    // Suppression and gain control adapt to the signal they follow, so each channel needs its own
    // pair of instances.
    for (int c = 0; c < channels; c++) {
        ns.push_back(rawApm(rate));
        ns.back()->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh);
        ns.back()->noise_suppression()->Enable(true);
        agc.push_back(rawApm(rate));
        agc.back()->gain_control()->set_mode(webrtc::GainControl::kAdaptiveDigital);
        agc.back()->gain_control()->set_analog_level_limits(0, 255);
        agc.back()->gain_control()->set_target_level_dbfs(3);
        agc.back()->gain_control()->set_compression_gain_db(25);
        agc.back()->gain_control()->enable_limiter(false);
        agc.back()->gain_control()->Enable(true);
    }
    vad.push_back(rawApm(rate));
    vad.back()->voice_detection()->set_frame_size_ms(10);
    vad.back()->voice_detection()->Enable(true);
    Source source(rate, channels);
    webrtc::AudioFrame frame;
    // Samples in 10 ms of one channel, the frame length AudioProcessing takes: 80 at 8000 Hz and
    // 160 at 16000 Hz.
    const size_t frameSamples = static_cast<size_t>(rate / 100);
    // The detector judges 160-sample blocks of the interleaved stream.
    const size_t vadFrames = source.block / 160 * (rate == 8000 ? 2 : 1);
    for (auto _ : state) {
        const int16_t *block = source.next();
        for (int c = 0; c < channels; c++) {
            for (size_t f = 0; f < 2; f++) {
                frame.sample_rate_hz_ = rate;
                frame.num_channels_ = 1;
                frame.samples_per_channel_ = frameSamples;
                // Picks one channel out of the interleaved block. For 16000 Hz stereo, f = 1, i =
                // 0, c = 1 reads index 321, and the last read is index 639, the end of the block.
                for (size_t i = 0; i < frameSamples; i++) frame.data_[i] = block[(f * frameSamples + i) * channels + c];
                ns[c]->ProcessStream(&frame);
                // ProcessStream changes the frame in place, so gain control works on the already
                // denoised samples; the order of these two calls matters.
                agc[c]->ProcessStream(&frame);
                benchmark::DoNotOptimize(frame.data_[0]);
            }
        }
        for (size_t f = 0; f < vadFrames; f++) {
            frame.sample_rate_hz_ = rate;
            frame.num_channels_ = 1;
            frame.samples_per_channel_ = frameSamples;
            memcpy(frame.data_, block + f * frameSamples, frameSamples * sizeof(int16_t));
            vad[0]->ProcessStream(&frame);
            // The verdict belongs to the frame just processed, so it has to be read after each
            // ProcessStream call.
            benchmark::DoNotOptimize(vad[0]->voice_detection()->stream_has_voice());
        }
    }
}

void resamplerUnit(benchmark::State &state) {
    AudioUtils::Resampler resampler(16000, 2, 8000, 1);
    Source source(16000, 2);
    std::vector<int16_t> out(4000);
    for (auto _ : state) {
        benchmark::DoNotOptimize(resampler.process(source.next(), source.block, out.data(), out.size()));
    }
}

void resamplerRaw(benchmark::State &state) {
    int error = 0;
    // One channel is enough because the stereo input is folded to mono first. The converter lives
    // across rounds and keeps its filter history, so the blocks join up as one stream.
    SRC_STATE *converter = src_new(SRC_SINC_BEST_QUALITY, 1, &error);
    src_set_ratio(converter, 0.5);
    Source source(16000, 2);
    std::vector<float> in(640), out(4000);
    std::vector<int16_t> pcm(4000);
    for (auto _ : state) {
        src_short_to_float_array(source.next(), in.data(), 640);
        // Folding in place works because writing index i never overtakes the reading at 2i and 2i
        // + 1: round 1 reads 2 and 3 and writes 1.
        for (size_t i = 0; i < 320; i++) in[i] = (in[2 * i] + in[2 * i + 1]) * 0.5f;
        SRC_DATA data{};
        data.data_in = in.data();
        data.data_out = out.data();
        data.input_frames = 320;
        // This is the room available, not the amount expected, which averages 160 for 320 input
        // frames at ratio 0.5. The filter's delay makes single calls differ, hence
        // output_frames_gen below.
        data.output_frames = 4000;
        data.src_ratio = 0.5;
        src_process(converter, &data);
        src_float_to_short_array(out.data(), pcm.data(), static_cast<int>(data.output_frames_gen));
        benchmark::DoNotOptimize(pcm[0]);
    }
    src_delete(converter);
}

} // namespace

// A captured benchmark is listed with the function name in front, here as adapter/Gsm/Adapter,
// while its partner is plain Gsm/Raw. A filter on "Gsm/" selects both.
BENCHMARK_CAPTURE(adapter, Gsm/Adapter, "ctGsm610");
BENCHMARK(rawGsm)->Name("Gsm/Raw");
BENCHMARK_CAPTURE(adapter, Opus/Adapter, "ctOpus8000");
BENCHMARK(rawOpus)->Name("Opus/Raw");
BENCHMARK_CAPTURE(adapter, AmrNb/Adapter, "ctAmrNb12200");
BENCHMARK(rawAmr)->Name("AmrNb/Raw");
BENCHMARK_CAPTURE(adapter, Speex/Adapter, "ctSpxNb8000");
BENCHMARK(rawSpeex)->Name("Speex/Raw");
BENCHMARK_CAPTURE(adapter, G729/Adapter, "ctG729a");
BENCHMARK(rawG729)->Name("G729/Raw");
BENCHMARK_CAPTURE(adapter, G711/Adapter, "ctG711ulaw");
BENCHMARK_CAPTURE(adapter, Cvsd/Adapter, "ctCvsd");
BENCHMARK_CAPTURE(adapter, Pcm/Adapter, "ctPcm");
BENCHMARK(bareG711)->Name("G711/BareConverters");
// The pairs arrive as range(0), the rate, and range(1), the channel count. Chain/Raw needs the
// same list for its results to be comparable.
BENCHMARK(chainUnits)->Name("Chain/Units")->Args({8000, 1})->Args({16000, 2});
BENCHMARK(chainRaw)->Name("Chain/Raw")->Args({8000, 1})->Args({16000, 2});
BENCHMARK(resamplerUnit)->Name("Resampler/Unit");
BENCHMARK(resamplerRaw)->Name("Resampler/Raw");

BENCHMARK_MAIN();
