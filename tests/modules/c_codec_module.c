/* An external codec module written in C99, as a module author outside the
 * project would write one against the two ABI headers: a byte-copy codec
 * with one shared pending buffer. Built twice: as is, and with SHORT_TABLE,
 * where the entry point fills the table only up to byte 27 (no codec
 * operations), as a module built for an older host would. */

#include <stdint.h>
#include <string.h>

#include "tavrix/codecs/external_codec_module_abi.h"
#include "tavrix/codecs/loadable_module_abi.h"

/* Capacity in samples, not bytes: at the 8000 Hz given in the descriptor it holds one second of
   audio. */
#define PENDING_SAMPLES 8000

/* Set by the entry point before it fills the table. The codec functions call it without a null
   check, so they rely on the entry point having succeeded first. */
static TavrixLmLogFunction hostLog;
#ifndef SHORT_TABLE
/* Incremented before use, so the first handle is 1 and 0 is not handed out. A handle selects no
   state of its own. */
static uint64_t lastHandle;
static uint16_t framingMs = 20;
/* Shared by every handle and used without a lock: a reset, a framing change or an encode through
   one handle affects them all. */
static int16_t pending[PENDING_SAMPLES];
static uint64_t pendingCount;

#endif

static int32_t initializeModule(const char *configurationJson) {
    (void)configurationJson;
    return 0;
}

static int32_t shutdownModule(void) { return 0; }

static const char *getModuleDescriptor(void) {
    return "{\"rtpPayloadType\":102,\"samplingRate\":8000,\"channels\":1,\"rtpTsMultiplier\":8}";
}

#ifndef SHORT_TABLE
static uint64_t codecCreate(const char *configurationJson) {
    hostLog(3, "cCodec", "codecCreate %s", configurationJson);
    return ++lastHandle;
}

static void codecDestroy(uint64_t handle) { hostLog(3, "cCodec", "codecDestroy %u", (unsigned)handle); }

static void codecStart(uint64_t handle) { (void)handle; }

static void codecReset(uint64_t handle) {
    (void)handle;
    pendingCount = 0;
}

static void codecSetFramingMs(uint64_t handle, uint16_t ms) {
    (void)handle;
    framingMs = ms;
}

/* Samples that don't fit are dropped: with 7900 pending and 160 arriving, 100 are kept. Because
   pendingCount stays at or below PENDING_SAMPLES, the unsigned subtraction can't wrap. */
static void codecAddPcm(uint64_t handle, const int16_t *samples, uint64_t count, int32_t voice) {
    (void)handle;
    (void)voice;
    if (count > PENDING_SAMPLES - pendingCount) count = PENDING_SAMPLES - pendingCount;
    memcpy(pending + pendingCount, samples, (size_t)count * sizeof(int16_t));
    pendingCount += count;
}

static int64_t codecEncode(uint64_t handle, uint8_t *out, uint64_t *samplesOut) {
    const uint64_t need = (uint64_t)framingMs * 8u;
    (void)handle;
    /* These checks come before any write, so an answer of 0 leaves the pending samples and both
       outputs untouched. At 20 ms a packet needs 160 samples, or 320 bytes. */
    if (need == 0 || pendingCount < need || need * 2u > TAVRIX_CODEC_MODULE_ENCODE_AREA_BYTES) return 0;
    memcpy(out, pending, (size_t)need * sizeof(int16_t));
    /* The ranges overlap when more samples remain than were taken, hence memmove: with 400
       pending, the last 240 slide down over the first 160. */
    memmove(pending, pending + need, (size_t)(pendingCount - need) * sizeof(int16_t));
    pendingCount -= need;
    *samplesOut = need;
    return (int64_t)(need * 2u);
}

static int32_t codecDecode(uint64_t handle, const uint8_t *payload, uint64_t payloadBytes, int16_t *out,
                           uint64_t outCapacity) {
    /* Integer division ignores an odd last byte, so 321 bytes give 160 samples. */
    uint64_t samples = payloadBytes / 2u;
    (void)handle;
    if (samples > outCapacity) samples = outCapacity;
    memcpy(out, payload, (size_t)samples * sizeof(int16_t));
    return (int32_t)samples;
}

#endif

static void put(unsigned char *table, uint32_t offset, const void *function, size_t size) {
    memcpy(table + offset, function, size);
}

/* Copies the bytes of the address itself, so the table slot needs no alignment. The fixed 8
   requires 64-bit function pointers. */
#define PUT(table, offset, fn)                      \
    do {                                            \
        void (*address)(void) = (void (*)(void))fn; \
        put(table, offset, &address, 8);            \
    } while (0)

__attribute__((visibility("default"))) int64_t TavrixLM_XVT(TavrixLmHostServices *host, unsigned char *table,
                                                             uint32_t tableCapacity) {
    uint32_t tableBytes = TAVRIX_CODEC_MODULE_TABLE_BYTES;
    /* The full table size is required even with SHORT_TABLE. On refusal neither the table nor
       hostLog has been changed. */
    if (host == NULL || host->log == NULL || table == NULL || tableCapacity < TAVRIX_CODEC_MODULE_TABLE_BYTES) {
        return 2;
    }
    hostLog = host->log;
#ifdef SHORT_TABLE
    /* The 4-byte size and three 8-byte addresses make 28. */
    tableBytes = 28;
#endif
    memcpy(table, &tableBytes, sizeof(tableBytes));
    PUT(table, TAVRIX_CODEC_MODULE_INITIALIZE_OFFSET, initializeModule);
    PUT(table, TAVRIX_CODEC_MODULE_SHUTDOWN_OFFSET, shutdownModule);
    PUT(table, TAVRIX_CODEC_MODULE_GET_DESCRIPTOR_OFFSET, getModuleDescriptor);
#ifndef SHORT_TABLE
    PUT(table, TAVRIX_CODEC_CREATE_OFFSET, codecCreate);
    PUT(table, TAVRIX_CODEC_DESTROY_OFFSET, codecDestroy);
    PUT(table, TAVRIX_CODEC_START_OFFSET, codecStart);
    PUT(table, TAVRIX_CODEC_RESET_OFFSET, codecReset);
    PUT(table, TAVRIX_CODEC_SET_FRAMING_MS_OFFSET, codecSetFramingMs);
    PUT(table, TAVRIX_CODEC_ADD_PCM_OFFSET, codecAddPcm);
    PUT(table, TAVRIX_CODEC_ENCODE_OFFSET, codecEncode);
    PUT(table, TAVRIX_CODEC_DECODE_OFFSET, codecDecode);
#endif
    return 0;
}
