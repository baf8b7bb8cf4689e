#include "tavrix/codecs/external_codec_module.h"

#include <cstring>

#include "tavrix/codecs/external_codec_module_abi.h"

ExternalCodecModule::ExternalCodecModule() = default;

ExternalCodecModule::~ExternalCodecModule() = default;

void *ExternalCodecModule::tableEntry(uint32_t offset) const {
    if (!isLoaded() || offset + sizeof(void *) > functionTableCapacity()) {
        return nullptr;
    }
    void *entry = nullptr;
    std::memcpy(&entry, functionTable() + offset, sizeof(entry));
    return entry;
}

int32_t ExternalCodecModule::initializeModule(const char *configurationJson) {
    auto fn = reinterpret_cast<TavrixCodecModuleInitialize>(tableEntry(TAVRIX_CODEC_MODULE_INITIALIZE_OFFSET));
    if (fn == nullptr) {
        return -1;
    }
    return fn(configurationJson != nullptr ? configurationJson : "null");
}

const char *ExternalCodecModule::getModuleDescriptor() {
    auto fn = reinterpret_cast<TavrixCodecModuleGetDescriptor>(tableEntry(TAVRIX_CODEC_MODULE_GET_DESCRIPTOR_OFFSET));
    return fn != nullptr ? fn() : nullptr;
}

void ExternalCodecModule::shutdownModule() {
    if (shutDown_) {
        return;
    }
    auto fn = reinterpret_cast<TavrixCodecModuleShutdown>(tableEntry(TAVRIX_CODEC_MODULE_SHUTDOWN_OFFSET));
    if (fn == nullptr) {
        return;
    }
    shutDown_ = true;
    fn();
}

const std::string &ExternalCodecModule::moduleName() const { return getDescriptor().name; }

int32_t ExternalCodecModule::descriptorRtpPayloadType() const { return codecDescriptor_.rtpPayloadType; }
