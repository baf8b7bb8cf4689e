// Hostile datagrams through Group::isValidRtpDatagram. The input is copied
// into an allocation of exactly its size, so any read past the datagram's
// end is caught.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "tavrix/group/group.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size == 0 ? 1 : size]);
    if (size > 0) std::memcpy(copy.get(), data, size);
    const bool valid = Group::isValidRtpDatagram(copy.get(), size);
    if (valid && (size < 12 || (copy[0] & 0xC0) != 0x80)) __builtin_trap();
    return 0;
}
