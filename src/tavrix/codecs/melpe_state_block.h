#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

// A zeroed MELPe state block of the size the coder's size function gave, in
// max_align_t units so that the coder's records inside are aligned; null for
// a size of 0 or less.
inline std::unique_ptr<std::max_align_t[]> allocateMelpeStateBlock(int32_t bytes) {
    if (bytes <= 0) return nullptr;
    const size_t units = (static_cast<size_t>(bytes) + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
    auto block = std::make_unique<std::max_align_t[]>(units);
    std::memset(block.get(), 0, units * sizeof(std::max_align_t));
    return block;
}
