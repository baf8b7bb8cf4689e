#pragma once

#include <cstdint>
#include <string>

#include "config/external_codec_descriptor.h"
#include "tavrix/codecs/i_external_codec_module.h"
#include "tavrix/codecs/loadable_module.h"

// A loaded external codec module: the loadable module plus the entries of its
// function table the engine calls (see external_codec_module_abi.h) and the
// codec descriptor it declared.
//
// Runs on engineMainQ (the engine's start and stop); not synchronised.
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

private:
    // The function address at `offset`, null when not loaded or beyond the
    // table.
    void *tableEntry(uint32_t offset) const;

    ConfigurationObjects::ExternalCodecDescriptor codecDescriptor_;
    bool shutDown_ = false;
};
