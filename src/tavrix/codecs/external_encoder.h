#pragma once

#include "tavrix/codecs/i_encoder.h"
#include "tavrix/codecs/external_codec_instance.h"


// Hands all coding to an application codec module (see
// external_codec_module_abi.h). The module keeps the pending audio: PCM goes
// to it unchanged in the engine format, packets and their samplesOut come
// back as the module reports them.
class ExternalEncoder : public IEncoder {
public:
    // The module is not owned; it outlives its codecs.
    explicit ExternalEncoder(IExternalCodecModule *module);
    ~ExternalEncoder() override;

    // False, without a log line, when the module creates no codec.
    bool start() override;
    void stop() override;
    void reset() override;
    void addPcm(const int16_t *samples, size_t count, int32_t voice) override;
    // The module's result; a packet larger than outCapacity is dropped with
    // a warning.
    int64_t encode(uint8_t *out, size_t outCapacity, uint64_t &samplesOut) override;
    int32_t getCodecSamplingRate() override;
    int32_t getCodecChannels() override;
    // 0.0: the module's packets have no duration known here, so a group
    // paces by its own framing.
    double getSmoothingTxMs() override { return 0.0; }

    uint64_t handle() const { return codec_.handle(); }

protected:
    const char *tag() const override { return "ExternalEncoder"; }

private:
    ExternalCodecInstance codec_;
};
