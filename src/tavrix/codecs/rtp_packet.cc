/*
 * Holds one RTP packet's bytes and the audio decoded from them. For sending, buildSkeleton lays
 * out header space and payload, then buildHeader fills that space using the same extension length.
 * For receiving, load takes the bytes, headerLength finds where the payload starts, and decode
 * runs the payload through the scratch area given to setDecodeScratch and copies the result into
 * decodedAudio_. consumeDecodedAudio then moves the read position through that copy.
 */
#include "tavrix/codecs/rtp_packet.h"

#include <cassert>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "media/i_object_pool.h"
#include "tavrix/codecs/i_decoder.h"

namespace {

#ifndef NDEBUG
// Each decoding thread has its own scratch area; two decodes into one area
// at once would write into each other's samples.
std::mutex scratchInUseMutex;
std::set<const int16_t *> scratchInUse;

// Debug builds only: lists a scratch area as busy while decode() runs and asserts if it is already
// listed. A null area is let through, since decode() then produces nothing.
struct DecodeGuard {
    explicit DecodeGuard(const int16_t *scratch) : scratch_(scratch) {
        std::lock_guard<std::mutex> lock(scratchInUseMutex);
        const bool first = scratch_ == nullptr || scratchInUse.insert(scratch_).second;
        assert(first && "two decodes must not share one scratch area at once");
        (void)first;
    }
    ~DecodeGuard() {
        std::lock_guard<std::mutex> lock(scratchInUseMutex);
        if (scratch_ != nullptr) scratchInUse.erase(scratch_);
    }
    const int16_t *scratch_;
};
#endif

// The header counts extension data in 4-byte words with a 16-bit field, so the limit is 65535
// words, or 262140 bytes.
constexpr size_t kMaxExtensionBytes = 4u * 0xFFFF;

}  // namespace

RtpPacket::RtpPacket() { reset(); }

// ownerPool_ is left alone, so that release() still finds the pool. The scratch pointer is
// dropped, so setDecodeScratch must be called again before the next decode.
void RtpPacket::reset() {
    decodedSampleCount_ = 0;
    decodeScratch_ = nullptr;
    readPosition_ = nullptr;
    remainingSamples_ = 0;
    consumerWords_[0] = 0;
    consumerWords_[1] = 0;
    originMs_ = 0;
    bytes_.setLength(0);
    decodedAudio_.setLength(0);
}

// Without a pool the packet deletes itself, so it must then have been made with new. Either way
// the caller gives up the packet here.
void RtpPacket::release() {
    if (ownerPool_ != nullptr) {
        ownerPool_->release(this);
    } else {
        delete this;
    }
}

uint64_t RtpPacket::pooledSize() const {
    // The audio capacity counts samples of two bytes each, hence the factor.
    return bytes_.capacity() + 2 * decodedAudio_.capacity() + sizeof(RtpPacket);
}

size_t RtpPacket::headerSizeFor(size_t extensionLength) {
    if (extensionLength == 0) {
        return kFixedHeaderSize;
    }
    // Four bytes hold the profile and word count, and the data is padded to whole words: 5 data
    // bytes give 12 + 4 + 8 = 24.
    return kFixedHeaderSize + 4 + ((extensionLength + 3) & ~static_cast<size_t>(3));
}

bool RtpPacket::buildSkeleton(size_t extensionLength, const uint8_t *payload, size_t payloadLength) {
    if (extensionLength > kMaxExtensionBytes) {
        return false;
    }
    size_t header = headerSizeFor(extensionLength);
    size_t total = header + payloadLength;
    // Also rejects a payload length that could have wrapped the sum above, before total is used.
    // Because reserve may replace the storage, payload must not point into bytes_.
    if (payloadLength > SIZE_MAX / 2 || !bytes_.reserve(total)) {
        return false;
    }
    if (payload != nullptr && payloadLength > 0) {
        memcpy(bytes_.data() + header, payload, payloadLength);
    }
    bytes_.setLength(total);
    return true;
}

bool RtpPacket::buildHeader(uint8_t payloadType, bool marker, uint32_t ssrc, uint16_t sequence, uint32_t timestamp,
                            const uint8_t *extensionData, size_t extensionLength, uint16_t extensionProfile) {
    if (extensionLength > kMaxExtensionBytes) {
        return false;
    }
    size_t header = headerSizeFor(extensionLength);
    if (bytes_.data() == nullptr || bytes_.length() < header) {
        return false;
    }
    uint8_t *p = bytes_.data();
    // Zeroing also sets the padding after an extension whose length is not a multiple of 4, as
    // only the data itself is copied below.
    memset(p, 0, header);
    // Version 2 with no padding, no extension and no CSRC entries; multi-byte fields follow in
    // network byte order.
    p[0] = 0x80;
    p[1] = static_cast<uint8_t>((marker ? 0x80 : 0x00) | (payloadType & 0x7F));
    p[2] = static_cast<uint8_t>(sequence >> 8);
    p[3] = static_cast<uint8_t>(sequence);
    p[4] = static_cast<uint8_t>(timestamp >> 24);
    p[5] = static_cast<uint8_t>(timestamp >> 16);
    p[6] = static_cast<uint8_t>(timestamp >> 8);
    p[7] = static_cast<uint8_t>(timestamp);
    p[8] = static_cast<uint8_t>(ssrc >> 24);
    p[9] = static_cast<uint8_t>(ssrc >> 16);
    p[10] = static_cast<uint8_t>(ssrc >> 8);
    p[11] = static_cast<uint8_t>(ssrc);
    if (extensionLength != 0) {
        // The word count leaves out the extension's own 4-byte header: for 5 data bytes, (24 - 12
        // - 4) / 4 = 2.
        size_t words = (header - kFixedHeaderSize - 4) / 4;
        p[0] |= 0x10;
        p[12] = static_cast<uint8_t>(extensionProfile >> 8);
        p[13] = static_cast<uint8_t>(extensionProfile);
        p[14] = static_cast<uint8_t>(words >> 8);
        p[15] = static_cast<uint8_t>(words);
        if (extensionData != nullptr) {
            memcpy(p + 16, extensionData, extensionLength);
        }
    }
    return true;
}

// Only the fixed header's size is checked here; CSRC list and extension are measured later by
// headerLength().
bool RtpPacket::load(const uint8_t *bytes, size_t n) {
    if (bytes == nullptr || n < kFixedHeaderSize) {
        return false;
    }
    bytes_.assign(bytes, n);
    return true;
}

size_t RtpPacket::headerLength() const {
    const uint8_t *p = bytes_.data();
    size_t length = static_cast<size_t>(bytes_.length());
    if (p == nullptr || length < kFixedHeaderSize) {
        return 0;
    }
    // The low four bits count 4-byte CSRC entries. A first byte of 0x92 with a 3-word extension
    // gives 12 + 8 = 20, then 20 + 4 + 12 = 36.
    size_t header = kFixedHeaderSize + 4 * static_cast<size_t>(p[0] & 0x0F);
    if ((p[0] & 0x10) != 0) {
        // The extension's length field must lie inside the packet before it is read.
        if (length < header + 4) {
            return 0;
        }
        header += 4 + 4 * static_cast<size_t>((p[header + 2] << 8) | p[header + 3]);
    }
    // A header that ends exactly at the packet's end is valid and means an empty payload.
    return header <= length ? header : 0;
}

int16_t *RtpPacket::decodeScratchForThisThread() {
    // One area per thread: a packet decodes into the area of the thread that
    // runs the decode, so two queues decoding at once never share samples.
    thread_local std::unique_ptr<int16_t[]> scratch;
    if (scratch == nullptr) scratch.reset(new int16_t[kDecodeScratchSamples]());
    return scratch.get();
}

size_t RtpPacket::decode(IDecoder *decoder) {
#ifndef NDEBUG
    DecodeGuard guard(decodeScratch_);
#endif
    size_t header = headerLength();
    int32_t produced = 0;
    if (header != 0 && decoder != nullptr && decodeScratch_ != nullptr) {
        produced = decoder->decode(bytes_.data() + header, bytes_.length() - header, decodeScratch_,
                                   kDecodeScratchSamples);
    }
    size_t samples = produced > 0 ? static_cast<size_t>(produced) : 0;
    if (samples > kDecodeScratchSamples) {
        samples = kDecodeScratchSamples;
    }
    // A missing decoder, a bad header or a negative result all arrive here with 0 samples, which
    // empties the buffer so that audio from an earlier decode cannot be read again. Otherwise the
    // copy leaves the scratch area free for the thread's next packet.
    setDecodedAudio(samples > 0 ? decodeScratch_ : nullptr, samples);
    return static_cast<size_t>(decodedSampleCount_);
}

void RtpPacket::setDecodedAudio(const int16_t *samples, size_t count) {
    if (samples != nullptr && count > 0) {
        decodedAudio_.assign(samples, count);
        // Taken after assign, which may have moved the storage.
        readPosition_ = decodedAudio_.data();
        // A fixed or unallocatable buffer holds only what it held.
        if (decodedAudio_.length() < count) {
            count = static_cast<size_t>(decodedAudio_.length());
        }
    } else {
        decodedAudio_.setLength(0);
        readPosition_ = nullptr;
        count = 0;
    }
    if (count == 0) {
        readPosition_ = nullptr;
    }
    decodedSampleCount_ = count;
    remainingSamples_ = count;
    consumerWords_[0] = 0;
}

size_t RtpPacket::consumeDecodedAudio(size_t n) {
    // Asking for 960 with 400 left takes 400; further calls return 0.
    size_t taken = n < remainingSamples_ ? n : static_cast<size_t>(remainingSamples_);
    remainingSamples_ -= taken;
    if (readPosition_ != nullptr) {
        readPosition_ += taken;
    }
    return taken;
}
