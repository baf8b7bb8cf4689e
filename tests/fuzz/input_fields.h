#pragma once

// Splits a fuzz input into the texts of one call: at zero bytes, into exactly
// `wanted` texts (missing ones empty; zero bytes past the last split stay in
// the last text).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz_input {

inline std::vector<std::string> fields(const uint8_t *data, size_t size, size_t wanted) {
    std::vector<std::string> out(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0 && out.size() < wanted) {
            out.emplace_back();
        } else {
            out.back() += static_cast<char>(data[i]);
        }
    }
    out.resize(wanted);
    return out;
}

} // namespace fuzz_input
