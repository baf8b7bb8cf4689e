#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "foundation/reference_counted_object.h"
#include "foundation/smart_buffer.h"

class BufferPool;

// A reference-counted byte buffer from a BufferPool (datagrams, captured
// audio, outbound relay-link frames). The release that drops the last
// reference, on whatever thread, hands it back to its pool.
class ReferencedBuffer final : public ReferenceCountedObject {
public:
    explicit ReferencedBuffer(BufferPool *pool);

    // The last holder's release skips the atomic decrement: nobody else holds
    // a reference to take a new one from, so the buffer can go back to its
    // pool with its count of 1, which the next acquisition takes over.
    void release() override;
    // Returns the buffer to its pool instead of deleting it.
    void deleteThis() override;

    // Fills the primary buffer with n bytes of source, or, with no source,
    // makes room for n bytes (length n) that the caller then writes through
    // the returned pointer; no source and n == 0 frees the storage. A fixed
    // buffer is left as it is. Clears the flags. Returns the buffer's start.
    // Inline: every acquisition fills through here.
    uint8_t *assign(const uint8_t *source, size_t n) {
        if (!bytes_.isFixed()) {
            if (source != nullptr) {
                bytes_.assign(source, n);
            } else if (n == 0) {
                bytes_.reset();
            } else {
                // Storage smaller than n is replaced by exactly n + 1 bytes;
                // the caller writes the n bytes itself.
                bytes_.assign(nullptr, n);
                if (bytes_.capacity() >= n) {
                    bytes_.setLength(n);
                }
            }
        }
        flags_ = 0;
        socketWaitNs_ = 0;
        return bytes_.data();
    }

    BufferPool *ownerPool() const { return pool_; }
    SmartBuffer<unsigned char> &bytes() { return bytes_; }
    const SmartBuffer<unsigned char> &bytes() const { return bytes_; }
    uint8_t *data() { return bytes_.data(); }
    uint64_t length() const { return bytes_.length(); }
    // Sender socket address of a received datagram (sockaddr_storage bytes).
    SmartBuffer<unsigned char> &senderAddress() { return senderAddress_; }
    const SmartBuffer<unsigned char> &senderAddress() const { return senderAddress_; }
    // Per-use flags for consumers; cleared by every fill.
    uint32_t flags() const { return flags_; }
    void setFlags(uint32_t flags) { flags_ = flags; }
    // A received datagram's wait in the kernel's socket buffer before its
    // transport read it (the kernel's receive time against the read), in
    // nanoseconds; 0 when unknown. Cleared by every fill.
    int64_t socketWaitNs() const { return socketWaitNs_; }
    void setSocketWaitNs(int64_t ns) { socketWaitNs_ = ns; }
    // Free for the holder's own use; 0 when the buffer is made, never touched
    // by the pool afterwards.
    std::atomic<uint32_t> &userWord() { return userWord_; }

protected:
    friend class BufferPool;
    ~ReferencedBuffer() override = default;

private:
    BufferPool *pool_;
    std::atomic<uint32_t> userWord_{0};
    SmartBuffer<unsigned char> bytes_;
    uint32_t flags_ = 0;
    int64_t socketWaitNs_ = 0;
    SmartBuffer<unsigned char> senderAddress_;
};
