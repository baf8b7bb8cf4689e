// The crypto layer's hot paths next to the same steps written as direct EVP
// calls, in the same run: SHA-256 through Digester over 1 KiB and 64 KiB
// (context made, digest finished and written as hex each time), and one
// packet through Transformer::transform over 160 and 1200 bytes for
// AES-256-CBC and ChaCha20, with a random IV and with an IV pool.
//
// Target: each Tavrix/... throughput at least 0.9 of its Evp/... twin (0.97
// for the 64 KiB digest). Compare bytes_per_second of the pairs; run with
// --benchmark_repetitions=5 --benchmark_report_aggregates_only=true on a
// quiet machine.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <string.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/utils_encoding.h"
#include "shared/digester.h"
#include "shared/transformer.h"

namespace {

const uint8_t kKey[32] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB,
                          0xCC, 0xDD, 0xEE, 0xFF, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                          0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x12};

std::vector<uint8_t> input(size_t length) {
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + 7);
    return bytes;
}

std::vector<uint8_t> ivPool() { return input(4096); }

void TavrixDigest(benchmark::State &state) {
    const std::vector<uint8_t> data = input(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        Crypto::Digester digester;
        digester.init();
        digester.update(data.data(), data.size());
        digester.finish();
        benchmark::DoNotOptimize(digester.getHexDigest().data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void EvpDigest(benchmark::State &state) {
    const std::vector<uint8_t> data = input(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        EVP_MD_CTX *context = EVP_MD_CTX_new();
        EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
        EVP_DigestUpdate(context, data.data(), data.size());
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context, digest, &length);
        std::string hex = Utils::binaryToHex(digest, length);
        benchmark::DoNotOptimize(hex.data());
        EVP_MD_CTX_free(context);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// range(0): message bytes; range(1): cipher type; range(2): 1 = IV pool.
void TavrixTransform(benchmark::State &state) {
    const std::vector<uint8_t> plain = input(static_cast<size_t>(state.range(0)));
    const std::vector<uint8_t> pool = ivPool();
    std::unique_ptr<Crypto::Transformer> encryptor =
        Crypto::newEncryptor(static_cast<int32_t>(state.range(1)), kKey, 256);
    if (state.range(2) != 0) {
        encryptor->setIvPool(pool.data(), pool.size());
    }
    std::vector<uint8_t> out(plain.size() + 32);
    for (auto _ : state) {
        size_t length = 0;
        encryptor->transform(plain.data(), plain.size(), 0, out.data(), length);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void EvpTransform(benchmark::State &state) {
    const std::vector<uint8_t> plain = input(static_cast<size_t>(state.range(0)));
    const std::vector<uint8_t> pool = ivPool();
    const bool usePool = state.range(2) != 0;
    const EVP_CIPHER *cipher = state.range(1) == Crypto::kCryptoAes256Cbc ? EVP_aes_256_cbc() : EVP_chacha20();
    EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(context, cipher, nullptr, kKey, nullptr);
    std::vector<uint8_t> out(plain.size() + 32);
    uint8_t iv[16];
    for (auto _ : state) {
        size_t header = 16;
        const uint8_t *ivBytes = out.data();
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
            RAND_bytes(out.data(), 16);
        }
        EVP_EncryptInit_ex(context, nullptr, nullptr, nullptr, ivBytes);
        int updated = 0;
        int finished = 0;
        EVP_EncryptUpdate(context, out.data() + header, &updated, plain.data(), static_cast<int>(plain.size()));
        EVP_EncryptFinal_ex(context, out.data() + header + updated, &finished);
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(context);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void transformArgs(benchmark::internal::Benchmark *b) {
    b->ArgNames({"bytes", "cipher", "pool"});
    for (int64_t cipher : {Crypto::kCryptoAes256Cbc, Crypto::kCryptoChaCha20}) {
        for (int64_t pool : {0, 1}) {
            for (int64_t bytes : {160, 1200}) {
                b->Args({bytes, cipher, pool});
            }
        }
    }
}

}  // namespace

BENCHMARK(TavrixDigest)->Arg(1024)->Arg(65536);
BENCHMARK(EvpDigest)->Arg(1024)->Arg(65536);
BENCHMARK(TavrixTransform)->Apply(transformArgs);
BENCHMARK(EvpTransform)->Apply(transformArgs);

BENCHMARK_MAIN();
