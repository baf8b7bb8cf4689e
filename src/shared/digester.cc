/*
 * Wraps an OpenSSL context in a chunked SHA-256: init creates or restarts it, update feeds it, and
 * finish stores the result as raw bytes and hex text. After finish the context takes no more data
 * until init runs again.
 */
#include "shared/digester.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <string.h>

#include "foundation/utils_encoding.h"
#include "shared/crypto_errors.h"

namespace Crypto {

namespace {

bool refused() {
    logOpenSslError(ERR_get_error());
    return false;
}

}  // namespace

Digester::Digester() = default;

Digester::~Digester() {
    reset();
    hexDigest_.clear();
}

bool Digester::init() {
    if (digestContext_ == nullptr) {
        digestContext_ = EVP_MD_CTX_new();
        if (digestContext_ == nullptr) {
            return refused();
        }
    }
    if (EVP_DigestInit_ex(digestContext_, EVP_sha256(), nullptr) != 1) {
        return refused();
    }
    return true;
}

bool Digester::update(const void *data, size_t length) {
    if (digestContext_ == nullptr || (data == nullptr && length != 0)) {
        return false;
    }
    // An empty chunk succeeds without reaching the library, so a null pointer with length 0 is
    // accepted once init has made the context.
    if (length == 0) {
        return true;
    }
    if (EVP_DigestUpdate(digestContext_, data, length) != 1) {
        return refused();
    }
    return true;
}

bool Digester::finish() {
    if (digestContext_ == nullptr) {
        return false;
    }
    // The result lands in a local buffer first, so a refused finish leaves the previous digest and
    // its hex text intact.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(digestContext_, digest, &length) != 1 || length != kDigestLength) {
        return refused();
    }
    memcpy(digestBytes_, digest, kDigestLength);
    digestLength_ = length;
    hexDigest_ = Utils::binaryToHex(digestBytes_, digestLength_);
    return true;
}

void Digester::reset() {
    EVP_MD_CTX_free(digestContext_);
    digestContext_ = nullptr;
    memset(digestBytes_, 0, sizeof(digestBytes_));
    digestLength_ = 0;
}

}  // namespace Crypto
