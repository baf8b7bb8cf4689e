/*
 * Runs a packet's bytes through a cipher and gives packets back to their pools.
 */
#include "media/i_pooled_object.h"
#include "media/i_pooled_packet.h"

#include "shared/transformer.h"

bool IPooledPacket::transform(Crypto::Transformer *transformer, SmartBuffer<unsigned char> &scratch) {
    if (transformer == nullptr) {
        return false;
    }
    // For 100 bytes of input, scratch must have room for 132.
    size_t inputLength = static_cast<size_t>(length());
    // A cipher adds at most an IV and a padding block.
    if (!scratch.reserve(inputLength + 32)) {
        return false;
    }
    size_t outputLength = 0;
    // The output goes to scratch, so a failure here leaves the packet's own bytes untouched.
    if (!transformer->transform(data(), inputLength, 0, scratch.data(), outputLength) || outputLength == 0) {
        return false;
    }
    setBytes(scratch.data(), outputLength);
    return true;
}

void IPooledPacket::release(IPooledPacket *packet) {
    if (packet != nullptr) packet->pooledObject()->release();
}
