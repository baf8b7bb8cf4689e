/*
 * Encrypts or decrypts whole messages with one OpenSSL cipher context. The constructor sets cipher
 * and key once; each message then restarts the context with its own IV, either random or copied
 * from the shared pool. transform and encryptSources both open an encrypted message through
 * beginEncryption, while the decrypting half of transform reads the IV field back and undoes the
 * layout. The context and iv_ are overwritten by each message, so calls must not overlap.
 */
#include "shared/transformer.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <string.h>

#include <climits>
#include <new>

#include "foundation/i_logger.h"
#include "shared/crypto_errors.h"
#include "shared/crypto_random.h"

namespace Crypto {

namespace {

constexpr int32_t kDirectionEncrypt = 1;
constexpr int32_t kDirectionDecrypt = 2;

constexpr size_t kAesBlock = 16;
// Keeps every length handed to the cipher, padding included, inside an int.
constexpr size_t kMaxMessageLength = static_cast<size_t>(INT_MAX) - 64;

void logFatal(const char *text) {
    if (ILogger *log = processLog(); log != nullptr) {
        log->fatal("Crypto", "%s", text);
    }
}

}  // namespace

Transformer::Transformer(int32_t direction, int32_t cryptoType, const uint8_t *key, uint64_t keyBits)
    : cryptoType_(cryptoType), keyBits_(keyBits) {
    if (keyBits > 256 || (key == nullptr && keyBits > 0)) {
        // More than the 32-byte key field holds: refuse rather than overrun.
        if (ILogger *log = processLog(); log != nullptr && log->isLoggable(kLogError)) {
            log->error("Crypto", "unsupported key length of %llu bits", static_cast<unsigned long long>(keyBits));
        }
        return;
    }
    if (keyBits > 0) {
        memcpy(key_, key, keyBits / 8);
    }
    cipherContext_ = EVP_CIPHER_CTX_new();
    if (cipherContext_ == nullptr) {
        logOpenSslError(ERR_get_error());
        return;
    }
    EVP_CIPHER_CTX_reset(cipherContext_);
    const EVP_CIPHER *cipher = nullptr;
    if (cryptoType == kCryptoAes256Cbc) {
        cipher = EVP_aes_256_cbc();
    } else if (cryptoType == kCryptoChaCha20) {
        cipher = EVP_chacha20();
    }
    // Cipher and key go in without an IV: each message calls init again with the IV alone, which
    // keeps both. An unknown direction leaves ok at 0, and an unknown cipher type leaves a null
    // cipher, which OpenSSL refuses.
    int ok = 0;
    if (direction == kDirectionEncrypt) {
        ok = EVP_EncryptInit_ex(cipherContext_, cipher, nullptr, key_, nullptr);
    } else if (direction == kDirectionDecrypt) {
        ok = EVP_DecryptInit_ex(cipherContext_, cipher, nullptr, key_, nullptr);
    }
    if (ok == 1 && cryptoType == kCryptoAes256Cbc) {
        ok = EVP_CIPHER_CTX_set_padding(cipherContext_, 1);
    }
    if (ok != 1) {
        logOpenSslError(ERR_get_error());
        return;
    }
    // Set last, so a constructor that returned early leaves 0 here, and transform and
    // encryptSources refuse to touch the context.
    direction_ = direction;
}

Transformer::~Transformer() {
    EVP_CIPHER_CTX_free(cipherContext_);
    // A plain memset on memory about to go could be optimised away; OPENSSL_cleanse is not.
    OPENSSL_cleanse(key_, sizeof(key_));
    OPENSSL_cleanse(iv_, sizeof(iv_));
}

bool Transformer::setIvPool(const uint8_t *pool, uint64_t poolSize) {
    if (pool == nullptr || poolSize == 0) {
        ivPool_ = nullptr;
        ivPoolSize_ = 0;
        return true;
    }
    // A smaller pool could not fill one IV: copyCyclic refuses a count above the pool size.
    if (poolSize < kMinIvPoolSize) {
        if (ILogger *log = processLog(); log != nullptr && log->isLoggable(kLogError)) {
            log->error("Crypto", "IV pool of %llu bytes refused: fewer than %zu",
                       static_cast<unsigned long long>(poolSize), kMinIvPoolSize);
        }
        return false;
    }
    ivPool_ = pool;
    ivPoolSize_ = poolSize;
    return true;
}

bool Transformer::makeIv(uint8_t *output) {
    if (poolMode()) {
        // Two random bytes give 0 to 65535, so the offset fits the 2-byte field whatever the pool
        // size. In a pool of 16384 bytes, 20000 becomes offset 3616, sent as the bytes 14 and 32.
        uint16_t random = 0;
        if (randomBytes(&random, sizeof(random)) != 1) {
            return false;
        }
        const uint64_t offset = random % ivPoolSize_;
        if (!copyCyclic(iv_, ivPool_, offset, sizeof(iv_), ivPoolSize_)) {
            return false;
        }
        output[0] = static_cast<uint8_t>(offset >> 8);
        output[1] = static_cast<uint8_t>(offset);
        return true;
    }
    // Without a pool the IV itself is the field; iv_ is not filled, and beginEncryption reads the
    // IV from output.
    return randomBytes(output, 16) == 1;
}

// The IV field must be written first, since outside pool mode the cipher takes its IV from there.
// headerLength tells the caller where the message goes on.
bool Transformer::beginEncryption(uint8_t *output, size_t &headerLength) {
    headerLength = ivFieldLength();
    if (!makeIv(output)) {
        return false;
    }
    const uint8_t *iv = poolMode() ? iv_ : output;
    return EVP_EncryptInit_ex(cipherContext_, nullptr, nullptr, nullptr, iv) == 1;
}

bool Transformer::transform(const uint8_t *input, size_t inputLength, size_t clearPrefixLength, uint8_t *output,
                            size_t &outputLength) {
    outputLength = 0;
    if (direction_ != kDirectionEncrypt && direction_ != kDirectionDecrypt) {
        logFatal("no crypto");
        return false;
    }
    // The prefix test also protects the unsigned subtractions below, which would wrap around if
    // the prefix were longer than the input.
    if (output == nullptr || (input == nullptr && inputLength > 0) || clearPrefixLength > inputLength ||
        inputLength > kMaxMessageLength) {
        return false;
    }
    const size_t ivLength = ivFieldLength();

    if (direction_ == kDirectionEncrypt) {
        size_t header = 0;
        if (!beginEncryption(output, header)) {
            return false;
        }
        if (clearPrefixLength > 0) {
            memcpy(output + header, input, clearPrefixLength);
        }
        // With AES, no pool and 20 bytes of which 4 are clear, cipher text starts at 16 + 4. The
        // other 16 bytes become 32 with padding, so 52 are written: exactly inputLength + 32.
        uint8_t *cipherText = output + header + clearPrefixLength;
        int updated = 0;
        int finished = 0;
        const size_t encrypted = inputLength - clearPrefixLength;
        if (EVP_EncryptUpdate(cipherContext_, cipherText, &updated, input + clearPrefixLength,
                              static_cast<int>(encrypted)) != 1 ||
            EVP_EncryptFinal_ex(cipherContext_, cipherText + updated, &finished) != 1) {
            return false;
        }
        outputLength = header + clearPrefixLength + static_cast<size_t>(updated) + static_cast<size_t>(finished);
        return true;
    }

    // Padding gives even an empty CBC message one block, while ChaCha20 may have no cipher text at
    // all. The length test keeps the IV reads inside the input and cipherLength from wrapping.
    const size_t minimumBlock = cryptoType_ == kCryptoAes256Cbc ? kAesBlock : 0;
    if (inputLength < clearPrefixLength + ivLength + minimumBlock) {
        return false;
    }
    const uint8_t *iv = input;
    if (poolMode()) {
        // The offset comes from the message and can reach 65535; copyCyclic fails for one beyond
        // the pool, and so does the message.
        const uint64_t offset = static_cast<uint64_t>(input[0]) << 8 | input[1];
        if (!copyCyclic(iv_, ivPool_, offset, sizeof(iv_), ivPoolSize_)) {
            return false;
        }
        iv = iv_;
    }
    if (EVP_DecryptInit_ex(cipherContext_, nullptr, nullptr, nullptr, iv) != 1) {
        return false;
    }
    if (clearPrefixLength > 0) {
        memcpy(output, input + ivLength, clearPrefixLength);
    }
    const size_t cipherLength = inputLength - ivLength - clearPrefixLength;
    int updated = 0;
    int finished = 0;
    // For CBC the final call strips the padding and fails when it is malformed. outputLength is
    // then still 0, though output may already hold bytes.
    if (EVP_DecryptUpdate(cipherContext_, output + clearPrefixLength, &updated, input + ivLength + clearPrefixLength,
                          static_cast<int>(cipherLength)) != 1 ||
        EVP_DecryptFinal_ex(cipherContext_, output + clearPrefixLength + updated, &finished) != 1) {
        return false;
    }
    outputLength = clearPrefixLength + static_cast<size_t>(updated) + static_cast<size_t>(finished);
    return true;
}

bool Transformer::encryptSources(const Source *sources, size_t sourceCount, uint8_t *output, size_t &outputLength) {
    outputLength = 0;
    if (direction_ != kDirectionEncrypt) {
        logFatal("encryptSources called but this is a decryptor!");
        return false;
    }
    if (output == nullptr || (sources == nullptr && sourceCount > 0)) {
        return false;
    }
    size_t total = 0;
    // Every source is checked before an IV is drawn or a byte written. Testing the sum at each
    // step keeps it from overflowing.
    for (size_t i = 0; i < sourceCount; ++i) {
        if (sources[i].length < 0 || (sources[i].data == nullptr && sources[i].length > 0)) {
            return false;
        }
        total += static_cast<size_t>(sources[i].length);
        if (total > kMaxMessageLength) {
            return false;
        }
    }
    size_t written = 0;
    if (!beginEncryption(output, written)) {
        return false;
    }
    // The context carries incomplete blocks from one source to the next: with AES, two sources of
    // 10 bytes write 0 and then 16 bytes, and the final call writes the last 16.
    for (size_t i = 0; i < sourceCount; ++i) {
        int updated = 0;
        if (sources[i].length > 0 &&
            EVP_EncryptUpdate(cipherContext_, output + written, &updated, sources[i].data, sources[i].length) != 1) {
            return false;
        }
        written += static_cast<size_t>(updated);
    }
    int finished = 0;
    if (EVP_EncryptFinal_ex(cipherContext_, output + written, &finished) != 1) {
        return false;
    }
    outputLength = written + static_cast<size_t>(finished);
    return true;
}

// Null means only that allocation failed. A failed set-up still gives an object, with direction()
// 0.
std::unique_ptr<Transformer> newEncryptor(int32_t cryptoType, const uint8_t *key, uint64_t keyBits) {
    return std::unique_ptr<Transformer>(new (std::nothrow) Transformer(kDirectionEncrypt, cryptoType, key, keyBits));
}

std::unique_ptr<Transformer> newDecryptor(int32_t cryptoType, const uint8_t *key, uint64_t keyBits) {
    return std::unique_ptr<Transformer>(new (std::nothrow) Transformer(kDirectionDecrypt, cryptoType, key, keyBits));
}

bool copyCyclic(uint8_t *destination, const uint8_t *pool, uint64_t offset, uint64_t count, uint64_t poolSize) {
    if (destination == nullptr || pool == nullptr || offset > poolSize || count > poolSize) {
        return false;
    }
    if (offset + count < poolSize) {
        memcpy(destination, pool + offset, count);
        return true;
    }
    // For offset 16380, count 16 and a pool of 16384, head is 4 and the other 12 bytes come from
    // the start. A range ending exactly at the pool's end also lands here, and its second copy is
    // of 0 bytes.
    const uint64_t head = poolSize - offset;
    memcpy(destination, pool + offset, head);
    memcpy(destination + head, pool, count - head);
    return true;
}

}  // namespace Crypto
