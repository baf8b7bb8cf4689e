#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/smart_buffer.h"
#include "media/i_pooled_object.h"
#include "media/i_pooled_packet.h"

class IDecoder;

// A pooled RTP packet: builds and parses the RTP header and the system's
// header extensions in place, decodes its payload into its own audio buffer
// for the inbound processor, and passes its bytes through a cipher. One
// owner at a time; no lock.
class RtpPacket : public IPooledPacket, public IPooledObject {
public:
    // Size of the engine's decode scratch area, in samples.
    static constexpr size_t kDecodeScratchSamples = 40000;
    static constexpr size_t kFixedHeaderSize = 12;

    RtpPacket();
    ~RtpPacket() override = default;
    RtpPacket(const RtpPacket &) = delete;
    RtpPacket &operator=(const RtpPacket &) = delete;

    uint8_t *data() override { return bytes_.data(); }
    uint64_t length() const override { return bytes_.length(); }
    void setBytes(const uint8_t *bytes, size_t n) override { bytes_.assign(bytes, n); }
    IPooledObject *pooledObject() override { return this; }

    void reset() override;
    void setOwnerPool(IObjectPool *pool) override { ownerPool_ = pool; }
    void release() override;
    uint64_t pooledSize() const override;

    // Header bytes for an extension of `extensionLength` data bytes: 12, or
    // 16 + the length rounded up to a multiple of 4.
    static size_t headerSizeFor(size_t extensionLength);

    // Makes room for the header (see headerSizeFor) and `payloadLength`
    // bytes, copies the payload behind the header space when given and sets
    // the length to the total. Storage too small is replaced, not copied.
    // False when the total cannot be held (a fixed buffer too small, an
    // extension over 65535 words).
    bool buildSkeleton(size_t extensionLength, const uint8_t *payload, size_t payloadLength);

    // Zeroes the header space and writes the fixed header (version 2) and,
    // when extensionLength is not 0, the extension bit, profile, length in
    // words and data. Call buildSkeleton first with the same extension
    // length; false when the packet is too short for the header.
    bool buildHeader(uint8_t payloadType, bool marker, uint32_t ssrc, uint16_t sequence, uint32_t timestamp,
                     const uint8_t *extensionData, size_t extensionLength, uint16_t extensionProfile);

    // Takes a received packet; false for fewer than 12 bytes.
    bool load(const uint8_t *bytes, size_t n);

    // Bytes before the payload (fixed header, CSRC list, extension), or 0
    // when they run past the packet's end.
    size_t headerLength() const;

    // Decodes the payload through the decode scratch area into the packet's
    // audio buffer and returns the samples produced; 0 (audio emptied) when
    // the header runs past the end, there is no scratch area or no decoder.
    // The scratch area belongs to the decoding thread (see
    // decodeScratchForThisThread); one decode at a time per area.
    size_t decode(IDecoder *decoder);
    // The calling thread's decode scratch area (kDecodeScratchSamples
    // samples), made on first use and freed when the thread ends.
    static int16_t *decodeScratchForThisThread();

    // Copies count samples into the audio buffer, or empties it.
    void setDecodedAudio(const int16_t *samples, size_t count);
    // Takes up to n decoded samples: returns how many, advancing the read
    // position.
    size_t consumeDecodedAudio(size_t n);

    void setDecodeScratch(int16_t *scratch) { decodeScratch_ = scratch; }
    int16_t *decodeScratch() const { return decodeScratch_; }
    uint64_t decodedSampleCount() const { return decodedSampleCount_; }
    uint64_t remainingSamples() const { return remainingSamples_; }
    const int16_t *readPosition() const { return readPosition_; }
    SmartBuffer<unsigned char> &bytes() { return bytes_; }
    SmartBuffer<int16_t> &decodedAudio() { return decodedAudio_; }
    // When the datagram this packet came from reached the engine (group
    // clock milliseconds; 0, not known). Cleared by every reset.
    void setOriginMs(uint64_t ms) { originMs_ = ms; }
    uint64_t originMs() const { return originMs_; }

private:
    IObjectPool *ownerPool_ = nullptr;
    SmartBuffer<unsigned char> bytes_;
    SmartBuffer<int16_t> decodedAudio_;
    uint64_t decodedSampleCount_ = 0;
    int16_t *decodeScratch_ = nullptr;
    const int16_t *readPosition_ = nullptr;
    uint64_t remainingSamples_ = 0;
    // Two words for the packet's consumers, cleared by every reset (the first
    // also by every decode).
    uint64_t consumerWords_[2] = {0, 0};
    uint64_t originMs_ = 0;
};
