// The crypto layer's hot paths next to the same steps written as direct EVP
// calls, in the same run: SHA-256 through Digester over 1 KiB and 64 KiB
// (context made, digest finished and written as hex each time), and one
// packet through Transformer::transform over 160 and 1200 bytes for
// AES-256-CBC and ChaCha20, with a random IV and with an IV pool.
//
// Target: Tavrix throughput at least 0.9 of the direct calls' (0.97 for the
// 64 KiB digest). The Paired/... benchmarks alternate short blocks of both
// and report that ratio as the counter "ratio", which drifting machine load
// does not skew; Tavrix/... and Evp/... give each side's own throughput.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <string.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/utils_encoding.h"
#include "shared/digester.h"
#include "shared/transformer.h"

namespace {

// 32 bytes, matching the 256-bit size given to newEncryptor. Both transforms use this one key, so
// neither side gets different key work.
const uint8_t kKey[32] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB,
                          0xCC, 0xDD, 0xEE, 0xFF, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                          0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x12};

// Repeatable bytes, so both sides of a comparison get identical input. The cast keeps the low 8
// bits: index 0 gives 7, index 9 gives 286 - 256 = 30, and the pattern repeats after 256 bytes.
std::vector<uint8_t> input(size_t length) {
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + 7);
    return bytes;
}

struct TavrixDigest {
    explicit TavrixDigest(const benchmark::State &state) : data(input(static_cast<size_t>(state.range(0)))) {}
    void operator()() {
        // Built inside the call, so its construction and destruction are part of the measured
        // cost, like the context made and freed in EvpDigest.
        Crypto::Digester digester;
        digester.init();
        digester.update(data.data(), data.size());
        digester.finish();
        benchmark::DoNotOptimize(digester.getHexDigest().data());
    }
    std::vector<uint8_t> data;
};

struct EvpDigest {
    explicit EvpDigest(const benchmark::State &state) : data(input(static_cast<size_t>(state.range(0)))) {}
    void operator()() {
        EVP_MD_CTX *context = EVP_MD_CTX_new();
        EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
        EVP_DigestUpdate(context, data.data(), data.size());
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context, digest, &length);
        // The hex text belongs to the measured step because the other side also asks for its
        // digest as hex; the 32 bytes of SHA-256 become 64 characters.
        std::string hex = Utils::binaryToHex(digest, length);
        benchmark::DoNotOptimize(hex.data());
        EVP_MD_CTX_free(context);
    }
    std::vector<uint8_t> data;
};

// range(0): message bytes; range(1): cipher type; range(2): 1 = IV pool.
struct TavrixTransform {
    explicit TavrixTransform(const benchmark::State &state)
        : plain(input(static_cast<size_t>(state.range(0)))),
          pool(input(4096)),
          out(plain.size() + 32),
          encryptor(Crypto::newEncryptor(static_cast<int32_t>(state.range(1)), kKey, 256)) {
        // Set once at construction, outside the timed loop; a row without a pool leaves the
        // encryptor as it was created.
        if (state.range(2) != 0) {
            encryptor->setIvPool(pool.data(), pool.size());
        }
    }
    void operator()() {
        size_t length = 0;
        encryptor->transform(plain.data(), plain.size(), 0, out.data(), length);
        benchmark::DoNotOptimize(out.data());
    }
    // Must stay declared before out: members are initialised in declaration order, and out takes
    // its size from plain.
    std::vector<uint8_t> plain;
    std::vector<uint8_t> pool;
    std::vector<uint8_t> out;
    std::unique_ptr<Crypto::Transformer> encryptor;
};

struct EvpTransform {
    explicit EvpTransform(const benchmark::State &state)
        : plain(input(static_cast<size_t>(state.range(0)))),
          pool(input(4096)),
          out(plain.size() + 32),
          usePool(state.range(2) != 0),
          context(EVP_CIPHER_CTX_new()) {
        // Every value other than kCryptoAes256Cbc runs as ChaCha20, so a cipher added to
        // transformArgs needs its own case here.
        const EVP_CIPHER *cipher =
            state.range(1) == Crypto::kCryptoAes256Cbc ? EVP_aes_256_cbc() : EVP_chacha20();
        // Cipher and key are set once, with no IV yet; each packet then supplies only its IV and
        // does not pay for key setup.
        EVP_EncryptInit_ex(context, cipher, nullptr, kKey, nullptr);
    }
    // The context is owned through a raw pointer, so an instance must not be copied; single and
    // paired each build theirs in place.
    ~EvpTransform() { EVP_CIPHER_CTX_free(context); }
    void operator()() {
        size_t header = 16;
        const uint8_t *ivBytes = out.data();
        // The packet carries a two-byte offset into the pool instead of the IV itself. The 16 IV
        // bytes are read from that offset and wrap at the end: offset 4090 takes 6 bytes from the
        // tail and 10 from the start, and its header is 0x0F, 0xFA.
        if (usePool) {
            uint16_t random = 0;
            RAND_bytes(reinterpret_cast<unsigned char *>(&random), sizeof(random));
            const size_t offset = random % pool.size();
            const size_t head = pool.size() - offset < 16 ? pool.size() - offset : 16;
            memcpy(iv, pool.data() + offset, head);
            memcpy(iv + head, pool.data(), 16 - head);
            out[0] = static_cast<uint8_t>(offset >> 8);
            out[1] = static_cast<uint8_t>(offset);
            header = 2;
            ivBytes = iv;
        } else {
            // The IV is drawn straight into the packet's first 16 bytes, where ivBytes already
            // points.
            RAND_bytes(out.data(), 16);
        }
        // Null cipher and key keep those set in the constructor; the new IV also restarts the
        // context after the previous packet's final call.
        EVP_EncryptInit_ex(context, nullptr, nullptr, nullptr, ivBytes);
        int updated = 0;
        int finished = 0;
        EVP_EncryptUpdate(context, out.data() + header, &updated, plain.data(), static_cast<int>(plain.size()));
        // For 160 bytes under CBC the update writes 160 and this call adds a whole 16-byte padding
        // block; ChaCha20 adds nothing.
        EVP_EncryptFinal_ex(context, out.data() + header + updated, &finished);
        benchmark::DoNotOptimize(out.data());
    }
    std::vector<uint8_t> plain;
    std::vector<uint8_t> pool;
    // The 32 spare bytes cover the worst case, a 16-byte IV plus a full CBC padding block: 160
    // bytes of input fill 16 + 176 = 192.
    std::vector<uint8_t> out;
    bool usePool;
    EVP_CIPHER_CTX *context;
    uint8_t iv[16] = {0};
};

template <class Step> void single(benchmark::State &state) {
    // Built before the loop, so making the input and setting the key are not timed.
    Step step(state);
    for (auto _ : state) {
        step();
    }
    // Counts message bytes only, leaving out IV header, padding and hex text, so both sides' rates
    // share one basis.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// One iteration = a block of each, in alternating order.
template <class Tavrix, class Evp> void paired(benchmark::State &state) {
    // The clock is read only around a whole block, which spreads its cost over 32 calls while
    // keeping the two sides close in time.
    constexpr int kBlock = 32;
    Tavrix tavrix(state);
    Evp evp(state);
    using Clock = std::chrono::steady_clock;
    Clock::duration tavrixTime{};
    Clock::duration evpTime{};
    bool tavrixFirst = true;
    for (auto _ : state) {
        for (int side = 0; side < 2; ++side) {
            // With tavrixFirst true, side 0 runs Tavrix and side 1 Evp; with it false the order
            // swaps. Either way each side runs exactly one block per iteration.
            const bool runTavrix = (side == 0) == tavrixFirst;
            const Clock::time_point start = Clock::now();
            for (int i = 0; i < kBlock; ++i) {
                if (runTavrix) {
                    tavrix();
                } else {
                    evp();
                }
            }
            (runTavrix ? tavrixTime : evpTime) += Clock::now() - start;
        }
        // Swapping the order each iteration keeps either side from always gaining or losing by
        // running second.
        tavrixFirst = !tavrixFirst;
    }
    // Both sides made the same number of calls, so the inverse ratio of times is the ratio of
    // throughputs: 90 ms for Evp against 100 ms for Tavrix gives 0.9.
    state.counters["ratio"] = static_cast<double>(evpTime.count()) / static_cast<double>(tavrixTime.count());
}

void digestArgs(benchmark::internal::Benchmark *b) { b->ArgName("bytes")->Arg(1024)->Arg(65536); }

void transformArgs(benchmark::internal::Benchmark *b) {
    b->ArgNames({"bytes", "cipher", "pool"});
    for (int64_t cipher : {Crypto::kCryptoAes256Cbc, Crypto::kCryptoChaCha20}) {
        for (int64_t pool : {0, 1}) {
            for (int64_t bytes : {160, 1200}) {
                // The order must match the names above and the range(0), range(1) and range(2)
                // read by the constructors. The loops make 2 x 2 x 2 = 8 rows.
                b->Args({bytes, cipher, pool});
            }
        }
    }
}

}  // namespace

// The three digest benchmarks share digestArgs, and the transform ones transformArgs, so their
// rows line up for comparison.
BENCHMARK(single<TavrixDigest>)->Name("Tavrix/Digest")->Apply(digestArgs);
BENCHMARK(single<EvpDigest>)->Name("Evp/Digest")->Apply(digestArgs);
BENCHMARK(paired<TavrixDigest, EvpDigest>)->Name("Paired/Digest")->Apply(digestArgs);
BENCHMARK(single<TavrixTransform>)->Name("Tavrix/Transform")->Apply(transformArgs);
BENCHMARK(single<EvpTransform>)->Name("Evp/Transform")->Apply(transformArgs);
BENCHMARK(paired<TavrixTransform, EvpTransform>)->Name("Paired/Transform")->Apply(transformArgs);

BENCHMARK_MAIN();
