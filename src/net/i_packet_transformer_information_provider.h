#pragma once

#include <cstdint>

namespace Crypto {
class Transformer;
}

// Lets a transport ask its owner for a cipher to apply to the packets it
// carries. Owners that encrypt their payloads themselves answer null.
class IPacketTransformerInformationProvider {
public:
    virtual ~IPacketTransformerInformationProvider() = default;

    // The cipher the transport should apply, or null for none.
    virtual Crypto::Transformer *packetTransformerFor(int32_t direction) = 0;
};
