#pragma once

// Bytes the process holds on its heap now: what a flood test compares before
// and after. Under AddressSanitizer the allocator's own count, which leaves
// out freed blocks held in quarantine (resident memory would not).

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's runtime has it; the compiler does not always ship its header.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#else
#include <malloc.h>
#endif

inline size_t heapBytesInUse() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}
