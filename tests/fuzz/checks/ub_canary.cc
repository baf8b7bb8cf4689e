// Undefined behaviour on demand, built like every fuzz target: an input of
// 'U' and eight bytes adds them, as a positive 64-bit number, to the largest
// one. The fuzz build's own test runs it as a smoke run with
// halt_on_error=0 and expects the run to end on the report, which only the
// compile flag -fno-sanitize-recover=all makes it do; a build that lets
// undefined behaviour recover would print the report and carry on as if the
// input were harmless.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 9 || data[0] != 'U') return 0;
    int64_t value = 0;
    std::memcpy(&value, data + 1, sizeof value);
    if (value <= 0) return 0;
    volatile int64_t sum = std::numeric_limits<int64_t>::max();
    sum = sum + value;
    return 0;
}
