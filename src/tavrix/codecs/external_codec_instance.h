#pragma once

#include <cstddef>
#include <cstdint>

#include "tavrix/codecs/i_external_codec_module.h"

// One codec instance of an application codec module, as the external encoder
// and decoder hold it: the module's handle, its creation and destruction with
// their debug lines, and the per-packet calls, made directly on the module's
// own functions when it offers them (see packetOperations).
class ExternalCodecInstance {
public:
    // kind: "encoder" or "decoder", both the codecCreate type and the word of
    // the log lines. The module is not owned; it outlives its codecs.
    ExternalCodecInstance(IExternalCodecModule *module, const char *kind) : module_(module), kind_(kind) {}

    IExternalCodecModule *module() const { return module_; }
    uint64_t handle() const { return handle_; }

    // codecCreate; logs "{owner} created <kind> '<name>'" under tag. False,
    // without a line, when the module creates no codec.
    bool create(const char *tag, const void *owner);
    // codecStart, then the per-packet functions are read.
    void start();
    // codecDestroy once, with "{owner} destroyed <kind> '<name>'".
    void release(const char *tag, const void *owner);
    void reset();

    // Per packet, so inline: one call into the module.
    void addPcm(const int16_t *samples, uint64_t count, int32_t voice) {
        if (!direct_) {
            module_->codecAddPcm(handle_, samples, count, voice);
        } else if (operations_.addPcm != nullptr) {
            operations_.addPcm(handle_, samples, count, voice);
        }
    }
    int64_t encode(uint8_t *out, uint64_t *samplesOut) {
        if (!direct_) return module_->codecEncode(handle_, out, samplesOut);
        return operations_.encode != nullptr ? operations_.encode(handle_, out, samplesOut) : 0;
    }
    int32_t decode(const uint8_t *payload, uint64_t payloadBytes, int16_t *out, size_t outCapacity) {
        if (!direct_) return module_->codecDecode(handle_, payload, payloadBytes, out, outCapacity);
        return operations_.decode != nullptr ? operations_.decode(handle_, payload, payloadBytes, out, outCapacity)
                                             : 0;
    }

private:
    IExternalCodecModule *module_;
    const char *kind_;
    uint64_t handle_ = 0;
    IExternalCodecModule::PacketOperations operations_;
    bool direct_ = false;
};
