// An external codec module for the engine's module tests. Its configuration
// text (compact JSON) steers it:
//   "failInit":true       initializeModule answers 1
//   "badDescriptor":true  getModuleDescriptor answers text that is not JSON
//   "noDescriptor":true   getModuleDescriptor answers null
// Every call is logged through the host under the tag "testCodec", so a
// test counts calls from the log, even after the module was unloaded.

#include <cstring>
#include <string>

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
    const uint32_t tableBytes = 28;
    std::memcpy(table, &tableBytes, sizeof(tableBytes));
    put(table, TAVRIX_CODEC_MODULE_INITIALIZE_OFFSET, &initializeModule);
    put(table, TAVRIX_CODEC_MODULE_SHUTDOWN_OFFSET, &shutdownModule);
    put(table, TAVRIX_CODEC_MODULE_GET_DESCRIPTOR_OFFSET, &getModuleDescriptor);
    return 0;
}
