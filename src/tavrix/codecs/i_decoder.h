#pragma once

#include <cstddef>
#include <cstdint>

#include "tavrix/codecs/audio_entity.h"

// Turns RTP payloads back into engine-format PCM. Driven by one inbound
// processor, never concurrently. decode() never writes past outCapacity:
// frames that would not fit are not decoded, converted output is cut.
class IDecoder : public AudioEntity {
public:
    enum DecodeStatus : int32_t {
        kDecodeOk = 0,
        // The coder rejected the data.
        kDecodeRejected = 1,
        // Conversion to the engine format produced nothing.
        kDecodeNotConverted = 2,
    };

    IDecoder();
    ~IDecoder() override;

    // Creates the converter from the codec format to the engine format when
    // they differ. Codecs over libraries create their coder first.
    bool start() override;

    // Decodes the whole payload into out and returns the engine-format
    // samples written; 0 (or a negative library result) when nothing was
    // produced. Sets decodeStatus.
    virtual int32_t decode(const uint8_t *payload, uint64_t payloadBytes, int16_t *out, size_t outCapacity) = 0;
    virtual bool supportsPlc();
    // One concealment frame for a lost packet; 0 when the codec has none.
    virtual int32_t concealLoss(int16_t *out, size_t outCapacity);
    virtual int32_t getCodecSamplingRate() = 0;
    virtual int32_t getCodecChannels() = 0;

    uint16_t rtpPayloadType = 0;
    int32_t decodeStatus = kDecodeOk;

protected:
    virtual const char *tag() const = 0;
    // Converts count codec-format samples held in out to the engine format
    // in place, within outCapacity. Returns the engine-format count; 0 sets
    // decodeStatus to kDecodeNotConverted.
    int32_t finishDecode(int16_t *out, size_t count, size_t outCapacity);
};
