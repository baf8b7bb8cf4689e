#include "shared/crypto_digest.h"

#include <openssl/evp.h>
#include <string.h>

#include "foundation/i_logger.h"

namespace Crypto {

bool sha1(const void *data, size_t length, unsigned char *out) {
    static const unsigned char kEmpty = 0;
    unsigned int written = 0;
    // EVP_Digest wants a valid pointer even for no data.
    const void *input = data != nullptr ? data : &kEmpty;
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

}  // namespace Crypto
