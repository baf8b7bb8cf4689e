// Feeds arbitrary bytes to the in-place response head parser: a complete head
// is incomplete at every shorter prefix, the incremental form agrees with the
// whole parse, and every field lies inside the head.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "http/http_parser.h"

namespace {

constexpr size_t kCapacity = 64;

int parse(const char *bytes, size_t size, size_t previous, Utils::HttpHeaderField *fields, size_t &count,
          int32_t &status) {
    int32_t minor = 0;
    const char *reason = nullptr;
    size_t reasonLength = 0;
    count = kCapacity;
    const int r = Utils::parseHttpResponseHead(bytes, size, minor, status, reason, reasonLength, fields, count,
                                               previous);
    if (r > 0) {
        if (minor < 0 || minor > 9 || status < 0 || status > 999 || count > kCapacity) abort();
        if (reasonLength != 0 && (reason < bytes || reason + reasonLength > bytes + r)) abort();
    }
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A copy of exactly `size` bytes, so that any read beyond is caught.
    std::vector<char> bytes(data, data + size);
    Utils::HttpHeaderField fields[kCapacity];
    size_t count = 0;
    int32_t status = 0;
    const int whole = parse(bytes.data(), size, 0, fields, count, status);
    if (whole < -2 || whole == 0 || whole > static_cast<int>(size)) abort();
    if (whole <= 0) return 0;
    for (size_t i = 0; i < count; ++i) {
        const Utils::HttpHeaderField &f = fields[i];
        if (f.name != nullptr && (f.name < bytes.data() || f.name + f.nameLength > bytes.data() + whole)) abort();
        if (f.value < bytes.data() || f.value + f.valueLength > bytes.data() + whole) abort();
    }
    Utils::HttpHeaderField scratch[kCapacity];
    size_t scratchCount = 0;
    int32_t scratchStatus = 0;
    for (size_t n = 0; n < static_cast<size_t>(whole); ++n) {
        std::vector<char> prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        if (parse(prefix.data(), n, 0, scratch, scratchCount, scratchStatus) != Utils::kHttpIncomplete) abort();
        if (parse(prefix.data(), n, n == 0 ? 0 : n - 1, scratch, scratchCount, scratchStatus) !=
            Utils::kHttpIncomplete) {
            abort();
        }
    }
    if (parse(bytes.data(), static_cast<size_t>(whole), static_cast<size_t>(whole) - 1, scratch, scratchCount,
              scratchStatus) != whole ||
        scratchCount != count || scratchStatus != status) {
        abort();
    }
    return 0;
}
