/*
 * Fills buffers and 16, 32 and 64-bit values with random bytes by trying two replaceable sources
 * in turn. A draw goes first to the library source and, only when that reports failure, to the
 * kernel source, which starts again from the first byte. The two atomic function pointers are the
 * only shared state, so one can be swapped while other threads draw.
 */
#include "shared/crypto_random.h"

#include <errno.h>
#include <openssl/rand.h>
#include <string.h>
#include <sys/random.h>

#include <atomic>
#include <climits>

#include "foundation/i_logger.h"
#include "platform/platform.h"

namespace Crypto {

namespace {

bool libraryRandom(unsigned char *buffer, size_t count) {
    while (count > 0) {
        // RAND_bytes takes an int length, so larger requests are split: INT_MAX + 5 bytes become
        // one chunk of INT_MAX and one of 5.
        const int chunk = count > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(count);
        if (RAND_bytes(buffer, chunk) != 1) {
            return false;
        }
        buffer += chunk;
        count -= static_cast<size_t>(chunk);
    }
    return true;
}

bool kernelRandom(unsigned char *buffer, size_t count) {
    while (count > 0) {
        const ssize_t got = getrandom(buffer, count, 0);
        if (got < 0) {
            // A signal that interrupts the call is no failure, so the same bytes are asked for
            // again.
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        buffer += got;
        count -= static_cast<size_t>(got);
    }
    return true;
}

std::atomic<testing::RandomSource> librarySource{&libraryRandom};
std::atomic<testing::RandomSource> kernelSource{&kernelRandom};

}  // namespace

int randomBytes(void *buffer, size_t count) {
    if (count == 0) {
        return 1;
    }
    if (buffer == nullptr) {
        return 0;
    }
    unsigned char *bytes = static_cast<unsigned char *>(buffer);
    if (librarySource.load()(bytes, count) || kernelSource.load()(bytes, count)) {
        return 1;
    }
    // A source that failed midway may have filled part of the buffer.
    memset(bytes, 0, count);
    if (ILogger *log = processLog(); log != nullptr) {
        log->fatal("Crypto", "no random numbers: the crypto library and getrandom() both failed");
    }
    platformAbort();
    return 0;
}

uint16_t random16() {
    uint16_t value = 0;
    randomBytes(&value, sizeof(value));
    return value;
}

uint32_t random32() {
    uint32_t value = 0;
    randomBytes(&value, sizeof(value));
    return value;
}

uint64_t random64() {
    uint64_t value = 0;
    randomBytes(&value, sizeof(value));
    return value;
}

namespace testing {

void setRandomSources(RandomSource library, RandomSource kernel) {
    librarySource.store(library != nullptr ? library : &libraryRandom);
    kernelSource.store(kernel != nullptr ? kernel : &kernelRandom);
}

}  // namespace testing

}  // namespace Crypto
