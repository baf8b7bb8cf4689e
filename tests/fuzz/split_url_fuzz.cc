// Feeds arbitrary bytes to the URL splitter.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/utils_http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string url(reinterpret_cast<const char *>(data), size);
    std::string scheme, host, path;
    uint32_t port = 0;
    Utils::splitUrl(url, scheme, host, port, path);
    if (port > 65535) abort();
    // The parts together may not be longer than the input, so a splitter that repeats or invents
    // text aborts here even if each part alone looks plausible.
    if (scheme.size() + host.size() + path.size() > url.size()) abort();
    if (!path.empty() && path[0] != '/') abort();
    return 0;
}
