// Feeds arbitrary bytes to the in-place header block parser: every field lies
// inside the block and the count never passes the capacity.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "http/http_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the capacity, so that the full-array path is met.
    const size_t capacity = data[0] % 17;
    std::vector<char> bytes(data + 1, data + size);
    std::vector<Utils::HttpHeaderField> fields(capacity + 1);
    size_t count = capacity;
    const int r = Utils::parseHttpHeaders(bytes.data(), bytes.size(), fields.data(), count, 0);
    if (r < -2 || r == 0 || r > static_cast<int>(bytes.size()) || count > capacity) abort();
    if (r < 0) return 0;
    for (size_t i = 0; i < count; ++i) {
        const Utils::HttpHeaderField &f = fields[i];
        if (f.name != nullptr && (f.name < bytes.data() || f.name + f.nameLength > bytes.data() + r)) abort();
        if (f.name == nullptr && (i == 0 || f.nameLength != 0)) abort();
        if (f.value < bytes.data() || f.value + f.valueLength > bytes.data() + r) abort();
    }
    return 0;
}
