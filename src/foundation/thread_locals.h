#pragma once

#include <cstdint>
#include <random>
#include <string>

// Per-thread objects of the process. Each thread gets its own copies, made on
// the thread's first use of any of them (in this order) and destroyed when
// the thread ends.

// Generators for the election's token and percentage draws. Each thread's
// pair is seeded independently from the kernel's random source, so no two
// threads share a sequence. Not for secrets: their output is predictable once
// a few values are seen; keys, nonces and passwords come from the crypto
// library instead.
extern thread_local std::mt19937 electionTokenGenerator;
extern thread_local std::mt19937 electionPercentGenerator;

// The buffer in which exported C functions hand texts back to their caller;
// a returned pointer stays valid until the same thread's next such call.
extern thread_local std::string apiResultText;

namespace Utils {

// One 32-bit seed from the kernel's random source (getrandom); falls back to
// the clock and thread id if the kernel refuses, which it does not after boot.
uint32_t randomSeed();

}  // namespace Utils
