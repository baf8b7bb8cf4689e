/*
 * Fills or empties a packet's storage and ends its use; without an owner pool it must be
 * heap-allocated.
 */
#include "media/blob_packet.h"

#include "media/i_object_pool.h"

void BlobPacket::setBytes(const uint8_t *bytes, size_t n) {
    if (bytes_.isFixed()) {
        return;
    }
    if (bytes == nullptr || n == 0) {
        bytes_.reset();
        return;
    }
    bytes_.assign(bytes, n);
}

void BlobPacket::release() {
    if (ownerPool_ != nullptr) {
        ownerPool_->release(this);
    } else {
        delete this;
    }
}
