#pragma once

// The function table an external codec module writes when its entry point
// (see loadable_module_abi.h) is called: a packed record of a 4-byte field at
// byte 0, then 8-byte function addresses at bytes 4, 12, 20 and on. The host
// reads each address with memcpy, as the table has no alignment. Plain C, so
// a module may be written in C.
//
// The host zeroes the table before the entry point runs, so an entry the
// module leaves out reads as null: a null codec create makes the module's
// codecs fail to start, any other null codec operation is skipped.
//
// Codec operations (bytes 28 to 116) work on codec instances the module
// creates; the host names each by the 64-bit handle codec create returned.
// Audio crosses in the engine's format (16-bit samples, interleaved when
// stereo), not converted to the descriptor's format. Each instance is driven
// by one owner thread at a time, but the engine's inbound processors, audio
// inputs and bridging groups run on different threads: a module must accept
// calls for different handles on several threads at once.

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

// Creates a codec instance; configurationJson is {"type":"encoder"} or
// {"type":"decoder"}. 0 means failure.
typedef uint64_t (*TavrixCodecCreate)(const char *configurationJson);
// Ends an instance; the handle is not used again.
typedef void (*TavrixCodecDestroy)(uint64_t handle);
// Called once after create (encoders: after the framing is set).
typedef void (*TavrixCodecStart)(uint64_t handle);
// Drops pending audio and coder history.
typedef void (*TavrixCodecReset)(uint64_t handle);
// Encoders: the packet duration the group asked for, in ms.
typedef void (*TavrixCodecSetFramingMs)(uint64_t handle, uint16_t framingMs);
// Encoders: count captured samples; voice is the capture chain's
// voice-activity result (non-zero: speech). The module keeps what it needs.
typedef void (*TavrixCodecAddPcm)(uint64_t handle, const int16_t *samples, uint64_t count, int32_t voice);
// Encoders: writes at most one packet into out, whose area is
// TAVRIX_CODEC_MODULE_ENCODE_AREA_BYTES long, sets *samplesOut to the samples
// it codes (the group's RTP timestamp step) and returns its bytes; 0 when no
// packet is ready. The host calls it again until it returns 0. A result
// above the area drops the packet.
typedef int64_t (*TavrixCodecEncode)(uint64_t handle, uint8_t *out, uint64_t *samplesOut);
// Decoders: decodes one RTP payload into at most outCapacity samples and
// returns their count; 0 (or below) when nothing was produced. A result
// above outCapacity counts as nothing.
typedef int32_t (*TavrixCodecDecode)(uint64_t handle, const uint8_t *payload, uint64_t payloadBytes, int16_t *out,
                                     uint64_t outCapacity);

#define TAVRIX_CODEC_MODULE_INITIALIZE_OFFSET 4
#define TAVRIX_CODEC_MODULE_SHUTDOWN_OFFSET 12
#define TAVRIX_CODEC_MODULE_GET_DESCRIPTOR_OFFSET 20
#define TAVRIX_CODEC_CREATE_OFFSET 28
#define TAVRIX_CODEC_DESTROY_OFFSET 36
#define TAVRIX_CODEC_START_OFFSET 52
#define TAVRIX_CODEC_RESET_OFFSET 84
#define TAVRIX_CODEC_SET_FRAMING_MS_OFFSET 92
#define TAVRIX_CODEC_ADD_PCM_OFFSET 100
#define TAVRIX_CODEC_ENCODE_OFFSET 108
#define TAVRIX_CODEC_DECODE_OFFSET 116
// The table's bytes up to and including the last codec operation.
#define TAVRIX_CODEC_MODULE_TABLE_BYTES 124

// Bytes of the output area codec encode writes into.
#define TAVRIX_CODEC_MODULE_ENCODE_AREA_BYTES 4096

#ifdef __cplusplus
}  // extern "C"
#endif
