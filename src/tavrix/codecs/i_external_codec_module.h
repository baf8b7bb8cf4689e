#pragma once

#include <cstdint>
#include <string>

#include "tavrix/codecs/external_codec_module_abi.h"

// A loaded application codec module as the payload manager and the external
// codec adapters see it: its configured name, what its descriptor announces,
// and its codec operations (see external_codec_module_abi.h). The engine's
// module loader implements it; the module stays loaded for the engine's life.
//
// The codec operations may be called from several threads at once, for
// different handles. An operation the module did not supply does nothing
// (codecCreate then answers 0, codecEncode and codecDecode 0).
class IExternalCodecModule {
public:
    virtual ~IExternalCodecModule() = default;
    virtual const std::string &moduleName() const = 0;
    virtual int32_t descriptorRtpPayloadType() const = 0;
    virtual int32_t descriptorSamplingRate() const = 0;
    virtual int32_t descriptorChannels() const = 0;
    virtual int32_t descriptorRtpTsMultiplier() const = 0;

    // 0 = failure.
    virtual uint64_t codecCreate(const char *configurationJson) = 0;
    virtual void codecDestroy(uint64_t handle) = 0;
    virtual void codecStart(uint64_t handle) = 0;
    virtual void codecReset(uint64_t handle) = 0;
    virtual void codecSetFramingMs(uint64_t handle, uint16_t framingMs) = 0;
    virtual void codecAddPcm(uint64_t handle, const int16_t *samples, uint64_t count, int32_t voice) = 0;
    virtual int64_t codecEncode(uint64_t handle, uint8_t *out, uint64_t *samplesOut) = 0;
    virtual int32_t codecDecode(uint64_t handle, const uint8_t *payload, uint64_t payloadBytes, int16_t *out,
                                uint64_t outCapacity) = 0;

    // The per-packet operations as the module's own function addresses (null
    // where it supplied none), so that an adapter calls the module once per
    // packet rather than through two dispatches. False: use the operations
    // above.
    struct PacketOperations {
        TavrixCodecAddPcm addPcm = nullptr;
        TavrixCodecEncode encode = nullptr;
        TavrixCodecDecode decode = nullptr;
    };
    virtual bool packetOperations(PacketOperations &) const { return false; }
};
