#pragma once

// Bytes the process holds on its heap now: what a flood test compares before
// and after. Under AddressSanitizer the allocator's own count, which leaves
// out freed blocks held in quarantine (resident memory would not).

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/allocator_interface.h>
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
