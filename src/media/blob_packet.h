#pragma once

#include "foundation/smart_buffer.h"
#include "media/i_pooled_object.h"
#include "media/i_pooled_packet.h"

// A pooled packet of plain bytes: presence descriptors, raw payloads, blobs on
// presence groups, ranger packets, SAP announcements. Its bytes survive a
// return to the pool until the next setBytes.
class BlobPacket : public IPooledPacket, public IPooledObject {
public:
    BlobPacket() = default;
    ~BlobPacket() override = default;
    BlobPacket(const BlobPacket &) = delete;
    BlobPacket &operator=(const BlobPacket &) = delete;

    uint8_t *data() override { return bytes_.data(); }
    uint64_t length() const override { return bytes_.length(); }
    // No bytes or n == 0 frees the storage; a fixed buffer is left alone.
    void setBytes(const uint8_t *bytes, size_t n) override;
    IPooledObject *pooledObject() override { return this; }

    void reset() override {}
    void setOwnerPool(IObjectPool *pool) override { ownerPool_ = pool; }
    void release() override;
    uint64_t pooledSize() const override { return bytes_.capacity() + sizeof(BlobPacket); }

    SmartBuffer<unsigned char> &bytes() { return bytes_; }

private:
    IObjectPool *ownerPool_ = nullptr;
    SmartBuffer<unsigned char> bytes_;
};
