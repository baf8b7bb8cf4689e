// tavrixVerifySignature over arbitrary input: the first byte says how many
// of the following bytes are the signed data, the rest is the signature
// JSON. Whatever the text, the answer is 0, -1 or -4 and nothing crashes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tavrix.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Only fatal lines: the refusals of every input would flood the output.
    tavrixSetLogLevel(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const size_t signedLength = data[0] % 64 < size - 1 ? data[0] % 64 : size - 1;
    const uint8_t *signedBytes = data + 1;
    std::string json(reinterpret_cast<const char *>(data + 1 + signedLength), size - 1 - signedLength);
    // "@..." certificate texts name files and store entries; reading files
    // is not under test here.
    for (char &c : json) {
        if (c == '@') c = ' ';
    }
    const int32_t result = tavrixVerifySignature(signedBytes, signedLength, json.c_str());
    if (result != 0 && result != -1 && result != -4) std::abort();
    return 0;
}
