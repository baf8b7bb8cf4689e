/*
 * Sends messages through encryptors and decryptors built from one shared key, and checks sizes,
 * byte layout, round trips and refusals. Without a pool, a message starts with its 16 IV bytes;
 * once both sides have been given the same pool, a two-byte offset into it takes their place. Most
 * tests build their input with message and pool, push it through run and compare the bytes that
 * come back. chachaWithIv builds pool messages by hand, so that a test can choose the offset
 * itself. The last test checks the wrapping copy on its own.
 */
#include "shared/transformer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace {

// These 32 bytes match the 256 bits the tests pass as key size; a larger size would claim more key
// than there is.
const uint8_t kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// Counts up from 7, wrapping past 255, so message(3) is 7, 8, 9. Equal lengths give equal bytes,
// which lets a test compare against a fresh call instead of keeping the plain text.
std::vector<uint8_t> message(size_t length) {
    std::vector<uint8_t> bytes(length);
    std::iota(bytes.begin(), bytes.end(), static_cast<uint8_t>(7));
    return bytes;
}

std::vector<uint8_t> pool(size_t length) {
    std::vector<uint8_t> bytes(length);
    // The factor 37 is odd, so the values repeat only after 256 bytes and a read from a slightly
    // wrong offset shows up as another IV. For example, i = 7 gives 270, stored as 14.
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
    return bytes;
}

// Holds the result of either direction, decrypted ones too. The bytes are cut to the length that
// transform reported, even when ok is false.
struct Encrypted {
    bool ok;
    std::vector<uint8_t> bytes;
};

Encrypted run(Crypto::Transformer &t, const std::vector<uint8_t> &input, size_t prefix = 0) {
    // The 32 spare bytes cover the largest growth: 16 for the IV and up to 16 of AES padding.
    std::vector<uint8_t> out(input.size() + 32);
    size_t length = 0;
    const bool ok = t.transform(input.data(), input.size(), prefix, out.data(), length);
    out.resize(length);
    return {ok, out};
}

TEST(Transformer, AesWithoutPoolSizesAndRoundTrips) {
    // The size is 16 IV bytes plus the text padded to the next multiple of 16, with at least one
    // byte of padding. So 15 gives 16 + 16 = 32, while 16 needs a whole extra block and gives 16 +
    // 32 = 48.
    const struct {
        size_t plain;
        size_t encrypted;
    } cases[] = {{0, 32}, {1, 32}, {15, 32}, {16, 48}, {17, 48}, {160, 192}, {1200, 1232}};
    auto encryptor = Crypto::newEncryptor(Crypto::kCryptoAes256Cbc, kKey, 256);
    auto decryptor = Crypto::newDecryptor(Crypto::kCryptoAes256Cbc, kKey, 256);
    ASSERT_EQ(encryptor->direction(), 1);
    ASSERT_EQ(decryptor->direction(), 2);
    for (const auto &c : cases) {
        const std::vector<uint8_t> plain = message(c.plain);
        const Encrypted encrypted = run(*encryptor, plain);
        ASSERT_TRUE(encrypted.ok) << c.plain;
        EXPECT_EQ(encrypted.bytes.size(), c.encrypted) << c.plain;
        const Encrypted decrypted = run(*decryptor, encrypted.bytes);
        EXPECT_TRUE(decrypted.ok) << c.plain;
        EXPECT_EQ(decrypted.bytes, plain) << c.plain;
    }
}

TEST(Transformer, RandomIvMakesEveryMessageDifferent) {
    auto encryptor = Crypto::newEncryptor(Crypto::kCryptoAes256Cbc, kKey, 256);
    const std::vector<uint8_t> plain = message(40);
    // Both runs use the same object, key and text, so only a new IV for the second message can
    // make the bytes differ.
    EXPECT_NE(run(*encryptor, plain).bytes, run(*encryptor, plain).bytes);
}

TEST(Transformer, ClearPrefixTravelsUnencrypted) {
    for (int32_t type : {Crypto::kCryptoAes256Cbc, Crypto::kCryptoChaCha20}) {
        auto encryptor = Crypto::newEncryptor(type, kKey, 256);
        auto decryptor = Crypto::newDecryptor(type, kKey, 256);
        const std::vector<uint8_t> plain = message(30);
        const Encrypted encrypted = run(*encryptor, plain, 4);
        ASSERT_TRUE(encrypted.ok);
        // The clear bytes sit behind the IV, at 16 to 19 of the output. The decryptor must be told
        // the same prefix length, or it would take them for cipher text.
        EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 4, encrypted.bytes.begin() + 16));
        const Encrypted decrypted = run(*decryptor, encrypted.bytes, 4);
        ASSERT_TRUE(decrypted.ok);
        EXPECT_EQ(decrypted.bytes, plain);
    }
}

TEST(Transformer, ChaChaInPoolModeAddsTwoBytesWithABigEndianOffset) {
    const std::vector<uint8_t> ivPool = pool(300);
    auto encryptor = Crypto::newEncryptor(Crypto::kCryptoChaCha20, kKey, 256);
    auto decryptor = Crypto::newDecryptor(Crypto::kCryptoChaCha20, kKey, 256);
    // Both sides need the same pool, because the message carries just the offset and the decryptor
    // looks the IV bytes up itself.
    ASSERT_TRUE(encryptor->setIvPool(ivPool.data(), ivPool.size()));
    ASSERT_TRUE(decryptor->setIvPool(ivPool.data(), ivPool.size()));
    for (size_t length : {0u, 1u, 160u, 1200u}) {
        const std::vector<uint8_t> plain = message(length);
        for (int round = 0; round < 20; ++round) {
            const Encrypted encrypted = run(*encryptor, plain);
            ASSERT_TRUE(encrypted.ok);
            ASSERT_EQ(encrypted.bytes.size(), length + 2);
            // A pool of 300 bytes makes the high byte matter: 1 and 43 read as 256 + 43 = 299, the
            // last offset allowed here.
            const unsigned offset = encrypted.bytes[0] << 8 | encrypted.bytes[1];
            EXPECT_LT(offset, ivPool.size());
            const Encrypted decrypted = run(*decryptor, encrypted.bytes);
            ASSERT_TRUE(decrypted.ok);
            EXPECT_EQ(decrypted.bytes, plain);
        }
    }
}

TEST(Transformer, AesInPoolMode) {
    const std::vector<uint8_t> ivPool = pool(64);
    auto encryptor = Crypto::newEncryptor(Crypto::kCryptoAes256Cbc, kKey, 256);
    auto decryptor = Crypto::newDecryptor(Crypto::kCryptoAes256Cbc, kKey, 256);
    ASSERT_TRUE(encryptor->setIvPool(ivPool.data(), ivPool.size()));
    ASSERT_TRUE(decryptor->setIvPool(ivPool.data(), ivPool.size()));
    const std::vector<uint8_t> plain = message(160);
    const Encrypted encrypted = run(*encryptor, plain);
    ASSERT_TRUE(encrypted.ok);
    // 160 is already a multiple of 16, so padding adds a full block: 176 bytes behind the two of
    // the offset.
    EXPECT_EQ(encrypted.bytes.size(), 2u + 176u);
    const Encrypted decrypted = run(*decryptor, encrypted.bytes);
    ASSERT_TRUE(decrypted.ok);
    EXPECT_EQ(decrypted.bytes, plain);
}

// A pool-mode ChaCha20 message whose IV field says `offset` and whose cipher
// text was made with `iv`. ChaCha20 is a stream: running the plain text
// through a decryptor without pool, behind the 16 IV bytes, encrypts it.
std::vector<uint8_t> chachaWithIv(const std::vector<uint8_t> &iv, uint16_t offset, const std::vector<uint8_t> &plain) {
    auto stream = Crypto::newDecryptor(Crypto::kCryptoChaCha20, kKey, 256);
    std::vector<uint8_t> input(iv);
    input.insert(input.end(), plain.begin(), plain.end());
    // The plain text's size is enough, since the decryptor drops the IV and a stream cipher adds
    // no padding.
    std::vector<uint8_t> cipher(plain.size());
    size_t length = 0;
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a vector.
    EXPECT_TRUE(stream->transform(input.data(), input.size(), 0, cipher.data(), length));
    // Sized once and filled: g++ 12 takes an insert behind a two-byte
    // vector for a write past its end (-Warray-bounds) in a Release build.
    std::vector<uint8_t> message(2 + cipher.size());
    // High byte first, as the decryptor reads it. Nothing here checks that the offset agrees with
    // the IV, so a caller can pair any two.
    message[0] = static_cast<uint8_t>(offset >> 8);
    message[1] = static_cast<uint8_t>(offset);
    std::copy(cipher.begin(), cipher.end(), message.begin() + 2);
    return message;
}

TEST(Transformer, PoolOffsetWrapsOnceAndRefusesBeyondThePool) {
    const std::vector<uint8_t> ivPool = pool(100);
    auto decryptor = Crypto::newDecryptor(Crypto::kCryptoChaCha20, kKey, 256);
    ASSERT_TRUE(decryptor->setIvPool(ivPool.data(), ivPool.size()));
    const std::vector<uint8_t> plain = message(24);

    // Offset 90: bytes 90..99 then 0..5.
    std::vector<uint8_t> iv(ivPool.begin() + 90, ivPool.end());
    iv.insert(iv.end(), ivPool.begin(), ivPool.begin() + 6);
    // The expected IV is put together by hand, so a wrapping mistake shared by encryptor and
    // decryptor cannot cancel itself out.
    Encrypted decrypted = run(*decryptor, chachaWithIv(iv, 90, plain));
    ASSERT_TRUE(decrypted.ok);
    EXPECT_EQ(decrypted.bytes, plain);

    // Offset = pool size: the first 16 bytes.
    const std::vector<uint8_t> first(ivPool.begin(), ivPool.begin() + 16);
    // The same IV serves offset 100 here and 101 below, so the offset alone decides which message
    // is refused.
    decrypted = run(*decryptor, chachaWithIv(first, 100, plain));
    ASSERT_TRUE(decrypted.ok);
    EXPECT_EQ(decrypted.bytes, plain);

    // One beyond fails.
    EXPECT_FALSE(run(*decryptor, chachaWithIv(first, 101, plain)).ok);
}

TEST(Transformer, ShortOrDamagedInputFails) {
    auto encryptor = Crypto::newEncryptor(Crypto::kCryptoAes256Cbc, kKey, 256);
    auto decryptor = Crypto::newDecryptor(Crypto::kCryptoAes256Cbc, kKey, 256);
    const Encrypted encrypted = run(*encryptor, message(20));
    // The shortest valid message is 32 bytes. These cuts leave nothing, an IV without cipher text,
    // and an IV with 15 bytes of an unfinished block.
    for (size_t length : {0u, 16u, 31u}) {
        std::vector<uint8_t> cut(encrypted.bytes.begin(), encrypted.bytes.begin() + length);
        EXPECT_FALSE(run(*decryptor, cut).ok) << length;
    }
    uint8_t otherKey[32] = {9};
    auto wrong = Crypto::newDecryptor(Crypto::kCryptoAes256Cbc, otherKey, 256);
    // A wrong key passes the padding check about once in 256 tries: the text
    // that comes out is then never the message.
    const Encrypted garbage = run(*wrong, encrypted.bytes);
    EXPECT_NE(garbage.bytes, message(20));
}

TEST(Transformer, PoolsUnderOneIvAreRefused) {
    const std::vector<uint8_t> ivPool = pool(15);
    auto encryptor = Crypto::newEncryptor(Crypto::kCryptoChaCha20, kKey, 256);
    // One byte short of a 16-byte IV. The refused pool must not be kept either, hence the null
    // check that follows.
    EXPECT_FALSE(encryptor->setIvPool(ivPool.data(), ivPool.size()));
    EXPECT_EQ(encryptor->ivPool(), nullptr);
    EXPECT_TRUE(encryptor->setIvPool(ivPool.data(), 16));
    // No pool at all is a valid setting: it succeeds and leaves the size at 0.
    EXPECT_TRUE(encryptor->setIvPool(nullptr, 0));
    EXPECT_EQ(encryptor->ivPoolSize(), 0u);
}

TEST(Transformer, EncryptSourcesEqualsOneMessage) {
    const std::vector<uint8_t> plain = message(100);
    // The pieces are 7 + 0 + 93 = 100 bytes. The empty one must add nothing, and the first ends
    // inside an AES block, so bytes have to carry over from one source to the next.
    const Crypto::Transformer::Source sources[] = {
        {plain.data(), 7}, {plain.data() + 7, 0}, {plain.data() + 7, 93}};
    for (int32_t type : {Crypto::kCryptoAes256Cbc, Crypto::kCryptoChaCha20}) {
        auto encryptor = Crypto::newEncryptor(type, kKey, 256);
        auto decryptor = Crypto::newDecryptor(type, kKey, 256);
        std::vector<uint8_t> out(plain.size() + 32);
        size_t length = 0;
        ASSERT_TRUE(encryptor->encryptSources(sources, 3, out.data(), length));
        out.resize(length);
        const Encrypted decrypted = run(*decryptor, out);
        ASSERT_TRUE(decrypted.ok);
        EXPECT_EQ(decrypted.bytes, plain);
    }
}

TEST(Transformer, FailedSetUpAndWrongDirectionAreFatalLines) {
    LogCapture log;
    // A failed set-up still returns an object, so a null check does not reveal it; direction 0
    // does, and its transform fails.
    auto broken = Crypto::newEncryptor(7, kKey, 256);
    ASSERT_NE(broken, nullptr);
    EXPECT_EQ(broken->direction(), 0);
    const std::vector<uint8_t> plain = message(4);
    EXPECT_FALSE(run(*broken, plain).ok);
    EXPECT_TRUE(log.has(kLogFatal, "Crypto", "no crypto"));

    auto decryptor = Crypto::newDecryptor(Crypto::kCryptoAes256Cbc, kKey, 256);
    const Crypto::Transformer::Source source{plain.data(), 4};
    std::vector<uint8_t> out(64);
    // Starts at 99 so that the check for 0 shows the refused call itself resets the length.
    size_t length = 99;
    EXPECT_FALSE(decryptor->encryptSources(&source, 1, out.data(), length));
    EXPECT_EQ(length, 0u);
    EXPECT_TRUE(log.has(kLogFatal, "Crypto", "encryptSources called but this is a decryptor!"));

    // 512 bits would take 64 key bytes and kKey has 32; the size is refused and leaves direction
    // 0, like the type above.
    auto oversized = Crypto::newEncryptor(Crypto::kCryptoAes256Cbc, kKey, 512);
    EXPECT_EQ(oversized->direction(), 0);
}

TEST(CopyCyclic, WrapsOnceAndRefusesWhatDoesNotFit) {
    const std::vector<uint8_t> source = pool(20);
    uint8_t out[20] = {0};
    // Ten bytes from offset 15 of 20: five up to the end, 15 to 19, then five from the start.
    ASSERT_TRUE(Crypto::copyCyclic(out, source.data(), 15, 10, 20));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(out[i], source[15 + i]);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(out[5 + i], source[i]);
    // An offset equal to the source size counts as 0; the next one up, 21, is refused.
    ASSERT_TRUE(Crypto::copyCyclic(out, source.data(), 20, 4, 20));
    EXPECT_EQ(out[0], source[0]);
    EXPECT_FALSE(Crypto::copyCyclic(out, source.data(), 21, 4, 20));
    // A length above the source size would need a second pass over it, so it is refused even from
    // offset 0.
    EXPECT_FALSE(Crypto::copyCyclic(out, source.data(), 0, 21, 20));
}

}  // namespace
