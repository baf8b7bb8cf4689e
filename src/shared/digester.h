#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "shared/crypto_types.h"

namespace Crypto {

// SHA-256 over any number of chunks: init, update..., finish, then read the
// digest. reset (or destruction) before init again. One thread at a time.
// Refusals of the crypto library are logged (level 1, tag "Crypto") and give
// false; the object keeps what it had.
class Digester {
public:
    static constexpr size_t kDigestLength = 32;

    Digester();
    virtual ~Digester();
    Digester(const Digester &) = delete;
    Digester &operator=(const Digester &) = delete;

    bool init();
    bool update(const void *data, size_t length);
    bool finish();

    // Upper-case hexadecimal text of the last finished digest (64 digits).
    const std::string &getHexDigest() const { return hexDigest_; }
    // The last finished digest; null before the first finish and after reset.
    const unsigned char *digestBytes() const { return digestLength_ > 0 ? digestBytes_ : nullptr; }
    uint32_t digestLength() const { return digestLength_; }

    // Frees the context and forgets the digest bytes; the hex text stays.
    void reset();

private:
    EVP_MD_CTX *digestContext_ = nullptr;
    unsigned char digestBytes_[kDigestLength] = {0};
    uint32_t digestLength_ = 0;
    std::string hexDigest_;
};

}  // namespace Crypto
