// Feeds arbitrary bytes to the HTTP response parser and checks the invariants
// its callers rely on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/utils_http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    Utils::HttpResponse response = Utils::parseHttpResponse(text);
    if (response.body.size() > text.size()) abort();
    for (const auto &header : response.headers) {
        for (char c : header.first) {
            if (c >= 'A' && c <= 'Z') abort();  // names are stored in lower case
        }
        if (Utils::findHttpHeader(response, header.first.c_str()) != header.second &&
            header.first.find('\0') == std::string::npos) {
            abort();
        }
    }
    return 0;
}
