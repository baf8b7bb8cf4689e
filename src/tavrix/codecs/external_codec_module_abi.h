#pragma once

// The function table an external codec module writes when its entry point
// (see loadable_module_abi.h) is called: a packed record of a 4-byte field at
// byte 0, then 8-byte function addresses at bytes 4, 12, 20 and on. The host
// reads each address with memcpy, as the table has no alignment. Plain C, so
// a module may be written in C.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Takes the module's configuration as compact JSON text ("null" when none);
// 0 means the module is ready.
typedef int32_t (*TavrixCodecModuleInitialize)(const char *configurationJson);
// Called once when the engine lets the module go; the result is not used.
typedef int32_t (*TavrixCodecModuleShutdown)(void);
// The codec's description as JSON text ({"rtpPayloadType", "samplingRate",
// "channels", "rtpTsMultiplier"}), owned by the module and valid until its
// shutdown.
typedef const char *(*TavrixCodecModuleGetDescriptor)(void);

#define TAVRIX_CODEC_MODULE_INITIALIZE_OFFSET 4
#define TAVRIX_CODEC_MODULE_SHUTDOWN_OFFSET 12
#define TAVRIX_CODEC_MODULE_GET_DESCRIPTOR_OFFSET 20

#ifdef __cplusplus
}  // extern "C"
#endif
