// An external codec module for the engine's module tests: a byte-copy codec
// (a packet is the framing's samples as they came, 8000 Hz mono; decoding
// copies the payload's bytes back into samples). Its configuration text
// (compact JSON) steers it:
//   "failInit":true       initializeModule answers 1
//   "badDescriptor":true  getModuleDescriptor answers text that is not JSON
//   "noDescriptor":true   getModuleDescriptor answers null
//   "failCreate":true     codecCreate answers 0
//   "encodeResult":N      codecEncode answers N once a packet is due (and
//                         writes nothing)
// Every call is logged through the host under the tag "testCodec", so a
// test counts calls from the log, even after the module was unloaded.

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tavrix/codecs/external_codec_module_abi.h"
#include "tavrix/codecs/loadable_module_abi.h"

namespace {

TavrixLmLogFunction hostLog = nullptr;
std::string configuration;

bool configured(const char *flag) { return configuration.find(flag) != std::string::npos; }

int32_t initializeModule(const char *configurationJson) {
    configuration = configurationJson != nullptr ? configurationJson : "(null)";
    hostLog(3, "testCodec", "initializeModule got '%s'", configuration.c_str());
    return configured("\"failInit\":true") ? 1 : 0;
}

int32_t shutdownModule() {
    hostLog(3, "testCodec", "shutdownModule called");
    return 0;
}

const char *getModuleDescriptor() {
    hostLog(3, "testCodec", "getModuleDescriptor called");
    if (configured("\"badDescriptor\":true")) return "not json";
    if (configured("\"noDescriptor\":true")) return nullptr;
    return R"({"rtpPayloadType":101,"samplingRate":8000,"channels":1,"rtpTsMultiplier":1})";
}

// One codec instance; the handle is its address.
struct Codec {
    std::string type;
    uint16_t framingMs = 20;
    std::vector<int16_t> pending;
};

// Codecs are used by several engine threads at once. (A vector, not a map:
// the map's unique template symbols would keep the module from unloading.)
std::mutex codecsMutex;
std::vector<std::unique_ptr<Codec>> codecs;

Codec *codecFor(uint64_t handle) {
    for (const auto &codec : codecs) {
        if (reinterpret_cast<uintptr_t>(codec.get()) == handle) return codec.get();
    }
    return nullptr;
}

uint64_t codecCreate(const char *configurationJson) {
    hostLog(3, "testCodec", "codecCreate %s", configurationJson != nullptr ? configurationJson : "(null)");
    if (configured("\"failCreate\":true")) return 0;
    auto codec = std::make_unique<Codec>();
    codec->type = configurationJson != nullptr ? configurationJson : "";
    const uint64_t handle = reinterpret_cast<uintptr_t>(codec.get());
    std::lock_guard<std::mutex> lock(codecsMutex);
    codecs.push_back(std::move(codec));
    return handle;
}

void codecDestroy(uint64_t handle) {
    hostLog(3, "testCodec", "codecDestroy");
    std::lock_guard<std::mutex> lock(codecsMutex);
    for (auto it = codecs.begin(); it != codecs.end(); ++it) {
        if (reinterpret_cast<uintptr_t>(it->get()) == handle) {
            codecs.erase(it);
            break;
        }
    }
}

void codecStart(uint64_t) { hostLog(3, "testCodec", "codecStart"); }

void codecReset(uint64_t handle) {
    hostLog(3, "testCodec", "codecReset");
    std::lock_guard<std::mutex> lock(codecsMutex);
    if (Codec *codec = codecFor(handle)) codec->pending.clear();
}

void codecSetFramingMs(uint64_t handle, uint16_t framingMs) {
    hostLog(3, "testCodec", "codecSetFramingMs %u", static_cast<unsigned>(framingMs));
    std::lock_guard<std::mutex> lock(codecsMutex);
    if (Codec *codec = codecFor(handle)) codec->framingMs = framingMs;
}

void codecAddPcm(uint64_t handle, const int16_t *samples, uint64_t count, int32_t voice) {
    hostLog(3, "testCodec", "codecAddPcm %" PRIu64 " voice %d", count, static_cast<int>(voice));
    std::lock_guard<std::mutex> lock(codecsMutex);
    if (Codec *codec = codecFor(handle)) codec->pending.insert(codec->pending.end(), samples, samples + count);
}

int64_t codecEncode(uint64_t handle, uint8_t *out, uint64_t *samplesOut) {
    std::lock_guard<std::mutex> lock(codecsMutex);
    Codec *codec = codecFor(handle);
    const size_t need = codec != nullptr ? size_t(codec->framingMs) * 8 : 0;
    if (need == 0 || codec->pending.size() < need) return 0;
    const size_t forced = configuration.find("\"encodeResult\":");
    if (forced != std::string::npos) {
        codec->pending.erase(codec->pending.begin(), codec->pending.begin() + static_cast<std::ptrdiff_t>(need));
        *samplesOut = need;
        return std::strtoll(configuration.c_str() + forced + 15, nullptr, 10);
    }
    const size_t bytes = need * sizeof(int16_t);
    if (bytes > TAVRIX_CODEC_MODULE_ENCODE_AREA_BYTES) return 0;
    std::memcpy(out, codec->pending.data(), bytes);
    codec->pending.erase(codec->pending.begin(), codec->pending.begin() + static_cast<std::ptrdiff_t>(need));
    *samplesOut = need;
    hostLog(3, "testCodec", "codecEncode %zu bytes", bytes);
    return static_cast<int64_t>(bytes);
}

int32_t codecDecode(uint64_t, const uint8_t *payload, uint64_t payloadBytes, int16_t *out, uint64_t outCapacity) {
    hostLog(3, "testCodec", "codecDecode %" PRIu64 " bytes capacity %" PRIu64, payloadBytes, outCapacity);
    uint64_t samples = payloadBytes / sizeof(int16_t);
    if (samples > outCapacity) samples = outCapacity;
    std::memcpy(out, payload, samples * sizeof(int16_t));
    return static_cast<int32_t>(samples);
}

template <class Fn> void put(unsigned char *table, uint32_t offset, Fn fn) {
    std::memcpy(table + offset, &fn, sizeof(fn));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int64_t TavrixLM_XVT(TavrixLmHostServices *host,
                                                                        unsigned char *table,
                                                                        uint32_t tableCapacity) {
    if (host == nullptr || host->log == nullptr || table == nullptr || tableCapacity < 28) {
        return 2;
    }
    hostLog = host->log;
    hostLog(3, "testCodec", "entry point called");
    if (tableCapacity < TAVRIX_CODEC_MODULE_TABLE_BYTES) return 2;
    const uint32_t tableBytes = TAVRIX_CODEC_MODULE_TABLE_BYTES;
    std::memcpy(table, &tableBytes, sizeof(tableBytes));
    put(table, TAVRIX_CODEC_MODULE_INITIALIZE_OFFSET, &initializeModule);
    put(table, TAVRIX_CODEC_MODULE_SHUTDOWN_OFFSET, &shutdownModule);
    put(table, TAVRIX_CODEC_MODULE_GET_DESCRIPTOR_OFFSET, &getModuleDescriptor);
    put(table, TAVRIX_CODEC_CREATE_OFFSET, &codecCreate);
    put(table, TAVRIX_CODEC_DESTROY_OFFSET, &codecDestroy);
    put(table, TAVRIX_CODEC_START_OFFSET, &codecStart);
    put(table, TAVRIX_CODEC_RESET_OFFSET, &codecReset);
    put(table, TAVRIX_CODEC_SET_FRAMING_MS_OFFSET, &codecSetFramingMs);
    put(table, TAVRIX_CODEC_ADD_PCM_OFFSET, &codecAddPcm);
    put(table, TAVRIX_CODEC_ENCODE_OFFSET, &codecEncode);
    put(table, TAVRIX_CODEC_DECODE_OFFSET, &codecDecode);
    return 0;
}
