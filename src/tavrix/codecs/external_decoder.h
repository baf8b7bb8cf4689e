#pragma once

#include "tavrix/codecs/i_decoder.h"
#include "tavrix/codecs/external_codec_instance.h"


// Hands decoding to an application codec module; its output is in the
// engine format and passes unchanged.
class ExternalDecoder : public IDecoder {
public:
    // The module is not owned; it outlives its codecs.
    explicit ExternalDecoder(IExternalCodecModule *module);
    ~ExternalDecoder() override;

    // False, without a log line, when the module creates no codec.
    bool start() override;
    void stop() override;
    void reset() override;
    // The module's count; one below 0 or above outCapacity counts as nothing.
    int32_t decode(const uint8_t *payload, uint64_t payloadBytes, int16_t *out, size_t outCapacity) override;
    int32_t getCodecSamplingRate() override;
    int32_t getCodecChannels() override;

    uint64_t handle() const { return codec_.handle(); }

protected:
    const char *tag() const override { return "ExternalDecoder"; }

private:
    ExternalCodecInstance codec_;
};
