// expandEnvironmentReferences over arbitrary texts and variable values,
// self-referring and mutually referring ones included: always ends, and the
// result stays within the size bound.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/utils_env.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    setenv("FZ_A", "[$@{FZ_B}]", 1);
    setenv("FZ_B", "$@{FZ_A}", 1);
    setenv("FZ_C", "$@{FZ_C}$@{FZ_C}$@{FZ_C}", 1);
    setenv("FZ_D", "$@{", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Up to the first zero byte: the value of FZ_V; the rest: the text.
    std::string all(reinterpret_cast<const char *>(data), size);
    size_t cut = all.find('\0');
    std::string value = cut == std::string::npos ? std::string() : all.substr(0, cut);
    std::string text = cut == std::string::npos ? all : all.substr(cut + 1);
    setenv("FZ_V", value.c_str(), 1);
    std::string out = Utils::expandEnvironmentReferences(text.c_str());
    // One round can add at most one value per reference on top of the bound.
    if (out.size() > Utils::kMaxExpandedTextLength + Utils::kMaxExpandedValueLength + text.size()) {
        __builtin_trap();
    }
    return 0;
}
