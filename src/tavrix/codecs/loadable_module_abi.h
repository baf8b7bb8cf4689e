#pragma once

// What a loadable module and the host share: the module exports one entry
// point under kLoadableModuleEntryPointName, the host calls it once per load
// with its services block and a buffer for the module's function table.
// Plain C layout, so a module may be written in C.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The host's log function: printf-style text, logged under the module's tag.
// level 3 logs info, 2 and 4 debug, anything else error. Texts longer than
// 32767 characters are cut. Returns 0. May be called from any thread.
typedef int32_t (*TavrixLmLogFunction)(int32_t level, const char *tag, const char *format, ...);

#pragma pack(push, 1)
// Packed: 4 + 8 bytes, no padding.
typedef struct TavrixLmHostServices {
    uint32_t size;  // sizeof(TavrixLmHostServices), 12
    TavrixLmLogFunction log;
} TavrixLmHostServices;
#pragma pack(pop)

// The entry point: fills at most tableCapacity bytes of table and returns 0,
// or returns non-zero to refuse the load.
typedef int64_t (*TavrixLmEntryPoint)(TavrixLmHostServices *host, unsigned char *table, uint32_t tableCapacity);

#define TAVRIX_LM_ENTRY_POINT_NAME "TavrixLM_XVT"

#ifdef __cplusplus
}  // extern "C"
static_assert(sizeof(TavrixLmHostServices) == 12, "the services block is 12 bytes on every side");
#endif
