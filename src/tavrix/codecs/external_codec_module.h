#pragma once

#include <cstdint>
#include <string>

#include "config/external_codec_descriptor.h"
#include "tavrix/codecs/i_external_codec_module.h"
#include "tavrix/codecs/loadable_module.h"

// A loaded external codec module: the loadable module plus the entries of its
// function table the engine and the codec adapters call (see
// external_codec_module_abi.h) and the codec descriptor it declared.
//
// Loading, the module calls and unloading run on engineMainQ (the engine's
// start and stop); the codec operations only read the table and may run on
// any thread while the module is loaded.
class ExternalCodecModule : public LoadableModule, public IExternalCodecModule {
public:
    ExternalCodecModule();
    // Unloads without calling the shutdown entry: the owner decides when the
    // module is told (see shutdownModule).
    ~ExternalCodecModule() override;

    // The module's result; -1 when not loaded or the table has no entry.
    int32_t initializeModule(const char *configurationJson);
    // The module's text; null when not loaded, the table has no entry or
    // the module answered none.
    const char *getModuleDescriptor();
    // Calls the shutdown entry the first time only, and only while loaded.
    void shutdownModule();

    void setCodecDescriptor(const ConfigurationObjects::ExternalCodecDescriptor &descriptor) {
        codecDescriptor_ = descriptor;
    }
    const ConfigurationObjects::ExternalCodecDescriptor &codecDescriptor() const { return codecDescriptor_; }

    // IExternalCodecModule
    const std::string &moduleName() const override;
    int32_t descriptorRtpPayloadType() const override;
    int32_t descriptorSamplingRate() const override { return codecDescriptor_.samplingRate; }
    int32_t descriptorChannels() const override { return codecDescriptor_.channels; }
    int32_t descriptorRtpTsMultiplier() const override { return codecDescriptor_.rtpTsMultiplier; }
    uint64_t codecCreate(const char *configurationJson) override;
    void codecDestroy(uint64_t handle) override;
    void codecStart(uint64_t handle) override;
    void codecReset(uint64_t handle) override;
    void codecSetFramingMs(uint64_t handle, uint16_t framingMs) override;
    void codecAddPcm(uint64_t handle, const int16_t *samples, uint64_t count, int32_t voice) override;
    int64_t codecEncode(uint64_t handle, uint8_t *out, uint64_t *samplesOut) override;
    int32_t codecDecode(uint64_t handle, const uint8_t *payload, uint64_t payloadBytes, int16_t *out,
                        uint64_t outCapacity) override;
    bool packetOperations(PacketOperations &operations) const override;

private:
    // The function address at `offset`, null when not loaded or beyond the
    // table.
    void *tableEntry(uint32_t offset) const;
    template <typename Fn> Fn entry(uint32_t offset) const { return reinterpret_cast<Fn>(tableEntry(offset)); }

    ConfigurationObjects::ExternalCodecDescriptor codecDescriptor_;
    bool shutDown_ = false;
};
