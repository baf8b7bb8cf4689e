/*
 * Derives keys and a byte pool from passwords with PBKDF2-HMAC-SHA1. Hex passwords are decoded and
 * go through deriveKeyFromPassword. createRandomBytesFromPassphrase derives an AES key from the
 * passphrase and a seed from the passphrase, a marker and optional credentials, then encrypts the
 * seed over and over, feeding output back as input. No random source is involved: equal inputs
 * give an equal pool, so changing a salt, an iteration count or the order of the material changes
 * the results.
 */
#include "shared/crypto_password.h"

#include <openssl/crypto.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <string.h>

#include <climits>
#include <string>
#include <vector>

#include "foundation/i_logger.h"
#include "foundation/utils_encoding.h"
#include "shared/byte_array.h"
#include "shared/crypto_keys.h"
#include "shared/transformer.h"

namespace Crypto {

// 36 characters and the terminator; kSaltLength leaves the terminator out of what is hashed.
const char kKeySalt[37] = "e5a0f7c2-4b19-4d86-9c0e-7f31b8a6d4c5";
const char kPoolMarker[37] = "a134be83-5f0f-4373-a360-270b8a7e38bd";

namespace {

constexpr size_t kSaltLength = 36;
constexpr int kKeyIterations = 15000;
constexpr int kSeedIterations = 10000;
constexpr size_t kSeedLength = 512;
// Each round of the pool cipher takes one byte less than the seed, so the
// carried bytes walk through every block phase.
constexpr int kRoundInput = 511;

void logError(const char *text) {
    if (ILogger *log = processLog(); log != nullptr && log->isLoggable(kLogError)) {
        log->error("Crypto", "%s", text);
    }
}

// Gives 1 on success, like the library call. A null password is valid only with length 0, because
// the substitute is a single byte; the callers that can hold a null pointer check this first.
int pbkdf2(const void *password, size_t length, int iterations, unsigned char *out, int outLength) {
    static const unsigned char kEmpty = 0;
    if (length > static_cast<size_t>(INT_MAX)) {
        return 0;
    }
    const char *pass = password != nullptr ? static_cast<const char *>(password) : reinterpret_cast<const char *>(&kEmpty);
    return PKCS5_PBKDF2_HMAC_SHA1(pass, static_cast<int>(length), reinterpret_cast<const unsigned char *>(kKeySalt),
                                  static_cast<int>(kSaltLength), iterations, outLength, out);
}

// The certificate (DER) and the private key (type-specific DER) appended to
// the pool material; false when they do not load.
bool appendCredentials(ByteArray &material, const char *certificateText, const char *privateKeyText) {
    X509 *certificate = nullptr;
    EVP_PKEY *privateKey = nullptr;
    std::string errorText;
    // A failed load leaves both pointers null, but a load without a key still hands over a
    // certificate, so it is freed on this path.
    if (!loadCertificateAndKey(certificateText, privateKeyText, &certificate, nullptr, &privateKey, errorText) ||
        privateKey == nullptr) {
        freeX509(certificate);
        return false;
    }
    unsigned char *der = nullptr;
    // With a null `der` the library allocates the buffer itself, which is why OPENSSL_free
    // releases it.
    const int derLength = i2d_X509(certificate, &der);
    if (derLength > 0) {
        material.append(der, static_cast<size_t>(derLength));
    }
    OPENSSL_free(der);

    OSSL_ENCODER_CTX *encoder =
        OSSL_ENCODER_CTX_new_for_pkey(privateKey, EVP_PKEY_KEYPAIR, "DER", "type-specific", nullptr);
    if (encoder != nullptr) {
        unsigned char *keyDer = nullptr;
        size_t keyDerLength = 0;
        if (OSSL_ENCODER_to_data(encoder, &keyDer, &keyDerLength) == 1 && keyDer != nullptr && keyDerLength > 0) {
            material.append(keyDer, keyDerLength);
        }
        if (keyDer != nullptr) {
            OPENSSL_clear_free(keyDer, keyDerLength);
        }
        OSSL_ENCODER_CTX_free(encoder);
    }
    freeX509(certificate);
    freeKey(privateKey);
    return true;
}

}  // namespace

int deriveKeyFromPassword(const void *bytes, size_t length, unsigned char *key) {
    if (key == nullptr || (bytes == nullptr && length > 0)) {
        return 0;
    }
    return pbkdf2(bytes, length, kKeyIterations, key, static_cast<int>(kPasswordKeyLength)) == 1
               ? static_cast<int>(kPasswordKeyLength)
               : 0;
}

bool keyFromHexPassword(const char *passwordText, std::unique_ptr<unsigned char[]> &key) {
    key.reset();
    const size_t textLength = passwordText != nullptr ? strlen(passwordText) : 0;
    // The extra byte keeps the vector non-empty, so data() is usable even when there is no text.
    std::vector<uint8_t> decoded(textLength / 2 + 1);
    // The length tests come first so that hexToBinary never sees a null or odd-length text. For
    // "0aff" it has to report 2 bytes; another count means the text was not all hex.
    if (textLength == 0 || textLength % 2 != 0 ||
        Utils::hexToBinary(passwordText, decoded.data()) != textLength / 2) {
        OPENSSL_cleanse(decoded.data(), decoded.size());
        logError("crypto password size invalid");
        return false;
    }
    std::unique_ptr<unsigned char[]> derived(new unsigned char[kPasswordKeyLength]);
    const int derivedLength = deriveKeyFromPassword(decoded.data(), textLength / 2, derived.get());
    OPENSSL_cleanse(decoded.data(), decoded.size());
    if (derivedLength != static_cast<int>(kPasswordKeyLength)) {
        OPENSSL_cleanse(derived.get(), kPasswordKeyLength);
        logError("PBKDF2 algorithm failed");
        return false;
    }
    key = std::move(derived);
    return true;
}

bool isValidHexPassword(const char *text) {
    if (text == nullptr) {
        return false;
    }
    // The limit is compared with whole digit pairs: clearing the lowest bit turns a length of 7
    // into 6.
    const size_t length = strlen(text);
    return Utils::isHexString(text, length) && (length & ~static_cast<size_t>(1)) <= kMaxHexPasswordLength;
}

bool createRandomBytesFromPassphrase(const void *passphrase, size_t passphraseLength, size_t poolLength,
                                     std::unique_ptr<unsigned char[]> &pool, const char *certificateText,
                                     const char *privateKeyText) {
    pool.reset();
    if (passphrase == nullptr && passphraseLength > 0) {
        return false;
    }
    // A length of 0 passes: the derivations still run and the call returns true with a null pool.
    if (poolLength > 0 && poolLength < kMinIvPoolSize) {
        if (ILogger *log = processLog(); log != nullptr && log->isLoggable(kLogError)) {
            log->error("Crypto", "IV pool of %zu bytes refused: fewer than %zu", poolLength, kMinIvPoolSize);
        }
        return false;
    }
    // The slack is subtracted from the limit instead of added to poolLength, so the test itself
    // cannot overflow.
    if (poolLength > static_cast<size_t>(INT_MAX) - kIvPoolSlack) {
        return false;
    }
    // The last round can pass poolLength by at most 511 bytes and the final call adds a 16-byte
    // block; the slack has to cover both.
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[poolLength + kIvPoolSlack]);
    memset(buffer.get(), 0, poolLength);

    unsigned char cipherKey[32];
    if (pbkdf2(passphrase, passphraseLength, kKeyIterations, cipherKey, sizeof(cipherKey)) != 1) {
        logError("PBKDF2 algorithm failed");
        return false;
    }

    ByteArray material(passphrase, passphraseLength);
    material.append(kPoolMarker, kSaltLength);
    if (certificateText != nullptr && *certificateText != '\0' && privateKeyText != nullptr &&
        *privateKeyText != '\0') {
        // Credentials that were given but do not load end the call, since a pool made without them
        // would have different contents.
        if (!appendCredentials(material, certificateText, privateKeyText)) {
            OPENSSL_cleanse(cipherKey, sizeof(cipherKey));
            return false;
        }
    }

    unsigned char seed[kSeedLength];
    if (material.length() > static_cast<uint64_t>(INT_MAX) ||
        pbkdf2(material.data(), material.length(), kSeedIterations, seed, sizeof(seed)) != 1) {
        OPENSSL_cleanse(cipherKey, sizeof(cipherKey));
        return false;
    }

    bool ok = false;
    size_t produced = 0;
    EVP_CIPHER_CTX *cipher = EVP_CIPHER_CTX_new();
    if (cipher != nullptr && EVP_EncryptInit_ex(cipher, EVP_aes_256_ecb(), nullptr, cipherKey, nullptr) == 1) {
        ok = true;
        while (ok && produced < poolLength) {
            int length = 0;
            // ECB puts out whole 16-byte blocks and keeps the remainder: the first round turns 511
            // bytes into 496 and keeps 15, the second has 526, gives 512 and keeps 14. The output
            // never exceeds 512 bytes, so it fits the seed.
            if (EVP_EncryptUpdate(cipher, buffer.get() + produced, &length, seed, kRoundInput) != 1) {
                ok = false;
                break;
            }
            // After a 496-byte round the last 16 bytes of the seed keep their earlier values.
            memcpy(seed, buffer.get() + produced, static_cast<size_t>(length));
            produced += static_cast<size_t>(length);
        }
        int finalLength = 0;
        // The padding block lands behind the produced bytes and is not counted in `produced`.
        ok = ok && EVP_EncryptFinal_ex(cipher, buffer.get() + produced, &finalLength) == 1;
    }
    EVP_CIPHER_CTX_free(cipher);
    OPENSSL_cleanse(cipherKey, sizeof(cipherKey));
    OPENSSL_cleanse(seed, sizeof(seed));
    if (ok && produced > 0) {
        pool = std::move(buffer);
    }
    return ok;
}

}  // namespace Crypto
