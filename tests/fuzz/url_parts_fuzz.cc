// Feeds arbitrary text to the in-place URL parser: every part lies inside the
// text and the port stays within 0..65535.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "http/http_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    // Measured before the parse, which may write terminators into the text. A zero byte in the
    // input ends the text there, so the parts must lie before it.
    const size_t length = std::strlen(text.data());
    Utils::UrlParts parts;
    const int r = Utils::parseUrl(&parts, text.data());
    if (r != 0 && r != -1) abort();
    if (parts.port < 0 || parts.port > 65535) abort();
    if (r != 0) return 0;
    const char *begin = text.data();
    const char *end = begin + length;
    for (const char *part : {parts.scheme, parts.userName, parts.password, parts.host, parts.path, parts.query,
                             parts.fragment}) {
        if (part == nullptr) continue;
        // A part equal to end passes, since an empty part can sit on the final terminator.
        if (part < begin || part > end || part + std::strlen(part) > end) abort();
    }
    if (parts.scheme != nullptr && (parts.host == nullptr || *parts.host == '\0')) abort();
    return 0;
}
