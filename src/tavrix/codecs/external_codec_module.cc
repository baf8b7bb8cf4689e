/*
 * Turns calls on a codec module into calls through the function table that the module filled in at
 * load time. Each call looks up its address by byte offset, and an absent entry becomes a neutral
 * result or a skipped call. Callers on the packet path can fetch three of the addresses once
 * instead of repeating the lookup.
 */
#include "tavrix/codecs/external_codec_module.h"

#include <cstring>

#include "tavrix/codecs/external_codec_module_abi.h"

ExternalCodecModule::ExternalCodecModule() = default;

ExternalCodecModule::~ExternalCodecModule() = default;

// The whole pointer has to fit in the table, not just its first byte: with 8-byte pointers, offset
// 116 needs a capacity of at least 124.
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
    // The module receives the text "null" rather than a null pointer, so it can parse its argument
    // as JSON in both cases.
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
    // Set only once an entry has been found, so a call made before loading does not use up the
    // single shutdown. It is set ahead of fn() so that a nested call returns at once.
    shutDown_ = true;
    fn();
}

const std::string &ExternalCodecModule::moduleName() const { return getDescriptor().name; }

int32_t ExternalCodecModule::descriptorRtpPayloadType() const { return codecDescriptor_.rtpPayloadType; }

uint64_t ExternalCodecModule::codecCreate(const char *configurationJson) {
    auto fn = entry<TavrixCodecCreate>(TAVRIX_CODEC_CREATE_OFFSET);
    // A missing entry and a module that refuses both give 0, which ExternalCodecInstance::create
    // treats as failure.
    return fn != nullptr ? fn(configurationJson) : 0;
}

void ExternalCodecModule::codecDestroy(uint64_t handle) {
    if (auto fn = entry<TavrixCodecDestroy>(TAVRIX_CODEC_DESTROY_OFFSET)) fn(handle);
}

void ExternalCodecModule::codecStart(uint64_t handle) {
    if (auto fn = entry<TavrixCodecStart>(TAVRIX_CODEC_START_OFFSET)) fn(handle);
}

void ExternalCodecModule::codecReset(uint64_t handle) {
    if (auto fn = entry<TavrixCodecReset>(TAVRIX_CODEC_RESET_OFFSET)) fn(handle);
}

void ExternalCodecModule::codecSetFramingMs(uint64_t handle, uint16_t framingMs) {
    if (auto fn = entry<TavrixCodecSetFramingMs>(TAVRIX_CODEC_SET_FRAMING_MS_OFFSET)) fn(handle, framingMs);
}

void ExternalCodecModule::codecAddPcm(uint64_t handle, const int16_t *samples, uint64_t count, int32_t voice) {
    if (auto fn = entry<TavrixCodecAddPcm>(TAVRIX_CODEC_ADD_PCM_OFFSET)) fn(handle, samples, count, voice);
}

int64_t ExternalCodecModule::codecEncode(uint64_t handle, uint8_t *out, uint64_t *samplesOut) {
    auto fn = entry<TavrixCodecEncode>(TAVRIX_CODEC_ENCODE_OFFSET);
    // Without an entry, *samplesOut is not written, so the caller has to initialize it.
    return fn != nullptr ? fn(handle, out, samplesOut) : 0;
}

int32_t ExternalCodecModule::codecDecode(uint64_t handle, const uint8_t *payload, uint64_t payloadBytes, int16_t *out,
                                         uint64_t outCapacity) {
    auto fn = entry<TavrixCodecDecode>(TAVRIX_CODEC_DECODE_OFFSET);
    return fn != nullptr ? fn(handle, payload, payloadBytes, out, outCapacity) : 0;
}

// False leaves operations untouched. True means only that the module is loaded: single pointers
// may still be null, which is why ExternalCodecInstance checks each before calling. The pointers
// are copies and must not be used after the module is unloaded.
bool ExternalCodecModule::packetOperations(PacketOperations &operations) const {
    if (!isLoaded()) return false;
    operations.addPcm = entry<TavrixCodecAddPcm>(TAVRIX_CODEC_ADD_PCM_OFFSET);
    operations.encode = entry<TavrixCodecEncode>(TAVRIX_CODEC_ENCODE_OFFSET);
    operations.decode = entry<TavrixCodecDecode>(TAVRIX_CODEC_DECODE_OFFSET);
    return true;
}
