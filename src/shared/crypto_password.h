#pragma once

// Password keys and the IV pool. Every byte of these derivations is shared
// with peers and stored files: they never change.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Crypto {

constexpr size_t kPasswordKeyLength = 32;
// Longest hexadecimal password text (digits, separators not counted in pairs).
constexpr size_t kMaxHexPasswordLength = 512;
// The pool buffer holds this much beyond the pool: room for the cipher's
// last partial output.
constexpr size_t kIvPoolSlack = 1024;

// The salt of every password derivation (36 ASCII bytes, no terminator).
extern const char kKeySalt[37];
// Mixed into every IV pool; the same on every peer.
extern const char kPoolMarker[37];

// PBKDF2-HMAC-SHA1 of the bytes with kKeySalt, 15000 iterations, into `key`
// (32 bytes); 32 on success, 0 on failure.
int deriveKeyFromPassword(const void *bytes, size_t length, unsigned char *key);

// A hexadecimal password text (even length, no separators) turned into a
// 32-byte key. Logs "crypto password size invalid" or "PBKDF2 algorithm
// failed" (level 1, tag "Crypto") and gives false on failure.
bool keyFromHexPassword(const char *passwordText, std::unique_ptr<unsigned char[]> &key);

// True when the text is hexadecimal pairs (":" allowed between pairs) and at
// most kMaxHexPasswordLength characters, rounded down to an even count.
bool isValidHexPassword(const char *text);

// Derives the IV pool of a pass phrase: peers that share the pass phrase
// (and, when both are given, the certificate and private key, PEM or
// references) build the same `poolLength` bytes. On success with
// poolLength > 0 `pool` holds poolLength + kIvPoolSlack bytes, the pool
// first. poolLength 0 gives true and no pool; 1 to 15 are refused (a pool
// must hold one whole IV). Costs two PBKDF2 runs: build it once per pass
// phrase.
bool createRandomBytesFromPassphrase(const void *passphrase, size_t passphraseLength, size_t poolLength,
                                     std::unique_ptr<unsigned char[]> &pool, const char *certificateText,
                                     const char *privateKeyText);

}  // namespace Crypto
