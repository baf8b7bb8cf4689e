#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "shared/crypto_types.h"

namespace Crypto {

// Cipher types of a Transformer.
constexpr int32_t kCryptoAes256Cbc = 1;
constexpr int32_t kCryptoChaCha20 = 2;

// Smallest IV pool a Transformer takes: one whole IV.
constexpr size_t kMinIvPoolSize = 16;

// A one-direction cipher (encryptor or decryptor) keyed once at creation.
// Every message it writes, and expects, is laid out as
//
//   IV field | clear prefix | cipher text
//
// where the IV field is 16 random bytes, or, in pool mode, the 2-byte
// big-endian offset of the IV in a pool both peers derived from a shared
// pass phrase. AES-256-CBC pads with PKCS#7 (16 x (m / 16 + 1) bytes of
// cipher text for m bytes); ChaCha20 gives m bytes. These layouts are shared
// with peers and stored files: they never change.
//
// Not thread-safe: one thread at a time per object. The pool is only read
// and may be shared.
class Transformer {
public:
    // One record of a scatter-gather encryption.
    struct Source {
        const uint8_t *data;
        int32_t length;
    };

    Transformer(int32_t direction, int32_t cryptoType, const uint8_t *key, uint64_t keyBits);
    virtual ~Transformer();
    Transformer(const Transformer &) = delete;
    Transformer &operator=(const Transformer &) = delete;

    // 0 when the set-up failed (every operation then fails), 1 encryptor,
    // 2 decryptor.
    int32_t direction() const { return direction_; }
    int32_t cryptoType() const { return cryptoType_; }
    uint64_t keyBits() const { return keyBits_; }

    // Pool mode: the pool must outlive the Transformer. A null pool or size 0
    // turns pool mode off; a pool of fewer than kMinIvPoolSize bytes is
    // refused (false, pool mode unchanged).
    bool setIvPool(const uint8_t *pool, uint64_t poolSize);
    const uint8_t *ivPool() const { return ivPool_; }
    uint64_t ivPoolSize() const { return ivPoolSize_; }

    // Encrypts or decrypts one message; `outputLength` gets the bytes
    // written. The status is apart from the length, so an empty message is a
    // success with length 0. Output room: inputLength + 32 bytes to encrypt,
    // inputLength to decrypt. The first clearPrefixLength bytes of the
    // plain text travel unencrypted.
    bool transform(const uint8_t *input, size_t inputLength, size_t clearPrefixLength, uint8_t *output,
                   size_t &outputLength);

    // Encrypts the sources, in order, as one message without clear prefix.
    // Encryptors only.
    bool encryptSources(const Source *sources, size_t sourceCount, uint8_t *output, size_t &outputLength);

    // Writes the IV field of a new message to `output` (and, in pool mode,
    // takes the IV from the pool).
    bool makeIv(uint8_t *output);

private:
    bool beginEncryption(uint8_t *output, size_t &headerLength);
    size_t ivFieldLength() const { return poolMode() ? 2 : 16; }
    bool poolMode() const { return ivPool_ != nullptr && ivPoolSize_ > 0; }

    int32_t direction_ = 0;
    int32_t cryptoType_ = 0;
    uint8_t key_[32] = {0};
    uint64_t keyBits_ = 0;
    EVP_CIPHER_CTX *cipherContext_ = nullptr;
    const uint8_t *ivPool_ = nullptr;
    uint64_t ivPoolSize_ = 0;
    uint8_t iv_[16] = {0};
};

std::unique_ptr<Transformer> newEncryptor(int32_t cryptoType, const uint8_t *key, uint64_t keyBits);
std::unique_ptr<Transformer> newDecryptor(int32_t cryptoType, const uint8_t *key, uint64_t keyBits);

// Copies `count` bytes from `pool` starting at `offset`, wrapping once to the
// start of the pool. An offset equal to poolSize starts at the first byte.
// False (nothing copied) for an offset beyond the pool or a count larger
// than the pool.
bool copyCyclic(uint8_t *destination, const uint8_t *pool, uint64_t offset, uint64_t count, uint64_t poolSize);

}  // namespace Crypto
