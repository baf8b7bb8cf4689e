#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/smart_buffer.h"
#include "tavrix/codecs/audio_entity.h"

// Turns engine-format PCM into RTP payloads. Driven by one owner (an audio
// input's capture path or a group's bridge path), never concurrently.
//
// Framing: a packet codes framingMs of audio (a multiple of 10 ms).
// packetEngineSamples() engine-format samples make one packet. When the codec
// format differs from the engine format, pending PCM is converted as it
// arrives into a queue of codec-format samples, and a packet is coded
// whenever packetCodecSamples() of them are there: the converter's filter
// state runs on from packet to packet, so no audio is lost to rounding.
class IEncoder : public AudioEntity {
public:
    // Output area the audio input hands to encode().
    static constexpr size_t kMaxPacketBytes = 4096;

    IEncoder();
    ~IEncoder() override;

    // Creates the converter when the codec format differs from the engine
    // format. Codecs over libraries create their coder first.
    bool start() override;
    // Empties the pending PCM.
    void reset() override;

    // Appends count engine-format samples. The voice flag is the capture
    // chain's voice-activity result. A null pointer with a count reserves
    // room; with count 0 it releases the buffer.
    virtual void addPcm(const int16_t *samples, size_t count, int32_t voice);
    // Codes at most one packet into out (outCapacity bytes). Returns its
    // bytes and sets samplesOut; 0 and samplesOut 0 when too little PCM is
    // pending. A packet that would not fit outCapacity is dropped.
    virtual int64_t encode(uint8_t *out, size_t outCapacity, uint64_t &samplesOut) = 0;
    // Rounds down to a multiple of 10 ms and caps framings whose packet
    // would exceed kMaxPacketBytes; sets the entity buffer length too.
    virtual void setFramingMs(uint16_t ms);
    virtual uint16_t getFramingMs();
    virtual void setBlockCount(uint16_t count);
    virtual uint16_t getBlockCount();
    virtual void setRtpTsMultiplier(uint16_t multiplier);
    virtual uint16_t getRtpTsMultiplier();
    // Removes min(n, held) samples from the front of the pending PCM.
    virtual void consumePcm(size_t n);
    virtual int32_t getCodecSamplingRate() = 0;
    virtual int32_t getCodecChannels() = 0;
    // Duration of one packet in ms.
    virtual double getSmoothingTxMs();

    // (engineRate / 100) * engineChannels * (framingMs / 10); codecs whose
    // packets are not whole 10 ms steps give their own sizes.
    virtual size_t packetEngineSamples();
    // (framingMs / 10) * (codec rate / 100) * codec channels.
    virtual size_t packetCodecSamples();
    size_t pendingSamples() const { return static_cast<size_t>(pendingPcm_.length()); }

    uint16_t rtpPayloadType = 0;

protected:
    // Log tag of the concrete class.
    virtual const char *tag() const = 0;
    // Bytes of the packet a framing produces; 0 when the coder bounds its
    // packets itself.
    virtual size_t packetBytesForFraming(uint16_t ms);
    // Largest packet the coder can write; framings are capped to it.
    virtual size_t maxPacketBytes() { return kMaxPacketBytes; }
    // Stores ms (already valid for the codec), capping it in steps of
    // stepMs when its packet would exceed maxPacketBytes().
    void applyFramingMs(uint16_t ms, uint16_t stepMs);

    // The codec-format samples of the next packet (packetCodecSamples() of
    // them), or null when they are not there yet. packetDone() consumes them.
    const int16_t *nextPacketSamples();
    void packetDone();
    // False (with a warning, the packet's audio dropped) when bytes do not
    // fit outCapacity.
    bool fitsOutput(size_t bytes, size_t outCapacity);
    // The warning of a packet that does not fit outCapacity.
    void warnPacketTooLarge(size_t bytes, size_t outCapacity);
    // The warning of a framing whose packet would exceed kMaxPacketBytes.
    void warnFramingCapped(unsigned framingMs, unsigned selectedMs);

    uint16_t framingMs_ = 20;
    uint16_t blockCount_ = 0;
    uint16_t rtpTsMultiplier_ = 8;
    SmartBuffer<int16_t> pendingPcm_;

private:
    bool convertPending();

    SmartBuffer<int16_t> codecPcm_;
    std::vector<int16_t> convertScratch_;
};
