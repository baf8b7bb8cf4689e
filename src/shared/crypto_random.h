#pragma once

// Random numbers from the crypto library's generator. A refused draw is
// retried with the kernel's getrandom(2); when both fail a fatal line is
// logged and the process-ending hook (platformAbort) runs, since nothing
// that needs a random IV or salt may go on with predictable bytes. Any
// thread.

#include <cstddef>
#include <cstdint>

namespace Crypto {

// 0 when the draw failed and the abort hook returned (tests only).
uint16_t random16();
uint32_t random32();
uint64_t random64();

// Fills `count` bytes; 1 on success, 0 when no source could (the buffer is
// then zeroed).
int randomBytes(void *buffer, size_t count);

namespace testing {

// Replaces the two sources (null restores the real one). Each fills the
// buffer and returns true, or returns false.
using RandomSource = bool (*)(unsigned char *buffer, size_t count);
void setRandomSources(RandomSource library, RandomSource kernel);

}  // namespace testing

}  // namespace Crypto
