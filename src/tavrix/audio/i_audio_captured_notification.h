#pragma once

#include <cstdint>

// A capture target: something an audio input feeds (a transmitting group or a
// recording). The input asks it which encoding it wants, shares one encoder
// between targets asking for the same one, and hands it the processed PCM and
// the encoded packets. All calls arrive on "engineMainQ".
class IAudioCapturedNotification {
public:
    virtual ~IAudioCapturedNotification() = default;

    // The processed PCM before encoding; true asks for it to be encoded.
    // vadState: 0 none, 2 voice, 3 silence.
    virtual bool onAudioCapturePreEncode(const int16_t *samples, uint32_t count, int32_t vadState) = 0;
    // One encoded packet from this target's encoder.
    virtual void onAudioCaptured(const uint8_t *payload, uint32_t byteCount, uint32_t samplesOut,
                                 int32_t vadState) = 0;
    // The codec id the target wants; 0 means none (it cannot subscribe).
    virtual uint32_t getRequestedEncoder() = 0;
    virtual int32_t getRequestedFramingMs() = 0;
    // Codec frames per packet; above 0 it overrides the framing.
    virtual int32_t getRequestedBlockCount() = 0;
    virtual bool getRequestedDtx() = 0;
    // What the shared encoder actually does.
    virtual void onAudioCaptureProvidedInfo(uint16_t rtpPayloadType, uint16_t rtpTsMultiplier, uint16_t framingMs,
                                            uint16_t blockCount, double smoothingTxMs) = 0;
};
