#pragma once

#include <cstdint>

#include "foundation/smart_buffer.h"
#include "media/i_buffer.h"

namespace Crypto {
class Transformer;
}
class IPooledObject;

// A pooled packet (RtpPacket, BlobPacket): its bytes, the cipher pass, and
// the pooled face through which its single owner releases it.
class IPooledPacket : public IBuffer {
public:
    // Kinds an allocator hands out.
    static constexpr int32_t kRtp = 0;
    static constexpr int32_t kBlob = 1;

    // Hands out pooled packets (the engine implements it): kind kRtp gives an
    // RtpPacket with the decode scratch area attached, kBlob a BlobPacket;
    // null for other kinds or when the pool refuses.
    class IAllocator {
    public:
        virtual ~IAllocator() = default;
        virtual IPooledPacket *allocatePacket(int32_t kind) = 0;
    };

    // Encrypts or decrypts the whole packet (header included) through
    // `transformer` into `scratch` and takes the result as the packet's
    // bytes. False, bytes unchanged, without a transformer or when the cipher
    // fails or gives nothing.
    virtual bool transform(Crypto::Transformer *transformer, SmartBuffer<unsigned char> &scratch);

    // The same object as the pool sees it; release() through it.
    virtual IPooledObject *pooledObject() = 0;

    // Gives a packet back to its pool; null does nothing.
    static void release(IPooledPacket *packet);
};
