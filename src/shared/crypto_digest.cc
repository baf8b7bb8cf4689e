/*
 * Computes SHA-1 through OpenSSL's EVP_Digest and MD5 with arithmetic of its own, so sha1 can fail
 * and md5 cannot. md5 runs md5Block over the full 64-byte blocks of the input, then over one or
 * two padded blocks built on the stack, and writes the four state words out little-endian. The
 * state array carries the result from block to block, so blocks must go in message order. Nothing
 * is kept between calls.
 */
#include "shared/crypto_digest.h"

#include <openssl/evp.h>
#include <stdint.h>
#include <string.h>

#include "foundation/i_logger.h"
#include "foundation/utils_encoding.h"

namespace Crypto {

bool sha1(const void *data, size_t length, unsigned char *out) {
    static const unsigned char kEmpty = 0;
    unsigned int written = 0;
    // EVP_Digest wants a valid pointer even for no data.
    const void *input = data != nullptr ? data : &kEmpty;
    // The argument checks stand before EVP_Digest because || stops at the first true operand: null
    // data with a non-zero length would make the library read past the single byte of kEmpty.
    if (out == nullptr || (data == nullptr && length != 0) ||
        EVP_Digest(input, length, out, &written, EVP_sha1(), nullptr) != 1 || written != kSha1Length) {
        if (out != nullptr) {
            memset(out, 0, kSha1Length);
        }
        if (ILogger *log = processLog(); log != nullptr && log->isLoggable(kLogError)) {
            log->error("Crypto", "SHA-1 digest failed");
        }
        return false;
    }
    return true;
}

namespace {

// RFC 1321, section 3.4: per-step shift amounts and the sine-derived constants.
constexpr uint32_t kShift[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
};

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// `bits` must be 1 to 31, since 0 would shift right by 32, which is undefined; kShift holds 4 to
// 23. Example: 0x80000001 rotated by 4 gives 0x00000018.
inline uint32_t rotateLeft(uint32_t value, uint32_t bits) { return (value << bits) | (value >> (32 - bits)); }

void md5Block(uint32_t state[4], const unsigned char *block) {
    uint32_t words[16];
    for (int i = 0; i < 16; ++i) {
        // Built byte by byte, so the result does not depend on the host's byte order: 01 02 03 04
        // becomes 0x04030201. The casts come before the shifts so that the top byte is not shifted
        // into the sign bit of an int.
        words[i] = static_cast<uint32_t>(block[i * 4]) | static_cast<uint32_t>(block[i * 4 + 1]) << 8 |
                   static_cast<uint32_t>(block[i * 4 + 2]) << 16 | static_cast<uint32_t>(block[i * 4 + 3]) << 24;
    }
    uint32_t a = state[0];
    uint32_t b = state[1];
    uint32_t c = state[2];
    uint32_t d = state[3];
    for (uint32_t i = 0; i < 64; ++i) {
        uint32_t f;
        uint32_t g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            // Steps 16, 17, 18 read words 1, 6, 11. The factors 5, 3 and 7 are odd, so each round
            // of 16 steps reads every word exactly once.
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        // The old d is saved because d is overwritten first; `a` must keep its old value until the
        // sum for b is done. The additions rely on unsigned wrap-around.
        const uint32_t next = d;
        d = c;
        c = b;
        b = b + rotateLeft(a + f + kSine[i] + words[g], kShift[i]);
        a = next;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

}  // namespace

void md5(const void *data, size_t length, unsigned char *out) {
    uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    if (bytes == nullptr) {
        length = 0;
    }
    size_t offset = 0;
    for (; offset + 64 <= length; offset += 64) {
        md5Block(state, bytes + offset);
    }
    // The tail, the 0x80 marker, zero fill and the bit length (little-endian)
    // take one or two final blocks.
    unsigned char tail[128] = {0};
    const size_t rest = length - offset;
    if (rest > 0) {
        memcpy(tail, bytes + offset, rest);
    }
    tail[rest] = 0x80;
    // The marker takes 1 byte and the length 8: a rest of 55 fills one block exactly (55 + 1 + 8 =
    // 64), a rest of 56 needs a second.
    const size_t tailLength = rest < 56 ? 64 : 128;
    const uint64_t bitLength = static_cast<uint64_t>(length) * 8;
    for (int i = 0; i < 8; ++i) {
        // For 3 input bytes the bit length is 24, so tail[56] becomes 0x18 and tail[57] to
        // tail[63] stay 0.
        tail[tailLength - 8 + i] = static_cast<unsigned char>(bitLength >> (8 * i));
    }
    for (size_t block = 0; block < tailLength; block += 64) {
        md5Block(state, tail + block);
    }
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            out[i * 4 + j] = static_cast<unsigned char>(state[i] >> (8 * j));
        }
    }
}

std::string md5Hex(const void *data, size_t length) {
    unsigned char digest[kMd5Length];
    md5(data, length, digest);
    return Utils::binaryToHex(digest, sizeof(digest));
}

}  // namespace Crypto
