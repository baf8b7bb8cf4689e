#pragma once

#include <cstddef>

namespace Crypto {

constexpr size_t kSha1Length = 20;

// One-shot SHA-1 of `length` bytes into `out` (20 bytes). For protocol
// checks such as the WebSocket handshake, never for security decisions.
// False (and `out` zeroed) when the crypto library refuses the digest.
bool sha1(const void *data, size_t length, unsigned char *out);

}  // namespace Crypto
