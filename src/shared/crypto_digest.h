#pragma once

// One-shot digests. SHA-1 goes through the crypto library; MD5 is computed
// by our own code (RFC 1321) so that it works whatever provider is loaded,
// including one that refuses MD5. Neither is for security decisions.

#include <cstddef>
#include <string>

namespace Crypto {

constexpr size_t kSha1Length = 20;
constexpr size_t kMd5Length = 16;

// One-shot SHA-1 of `length` bytes into `out` (20 bytes). For protocol
// checks such as the WebSocket handshake, never for security decisions.
// False (and `out` zeroed) when the crypto library refuses the digest.
bool sha1(const void *data, size_t length, unsigned char *out);

// MD5 of `length` bytes into `out` (16 bytes). Null data counts as no bytes.
void md5(const void *data, size_t length, unsigned char *out);

// MD5 as 32 upper-case hexadecimal digits.
std::string md5Hex(const void *data, size_t length);

}  // namespace Crypto
