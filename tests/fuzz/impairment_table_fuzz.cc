// Opening an impairment table file of arbitrary contents and looking keys up.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "net/impairment_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    char path[] = "/tmp/impair_fuzz_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return 0;
    size_t written = 0;
    while (written < size) {
        ssize_t n = write(fd, data + written, size - written);
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    close(fd);
    {
        ImpairmentTable table;
        if (table.ensureOpen(path)) {
            // Keys from the input itself, so entries the fuzzer writes can match.
            std::string key(reinterpret_cast<const char *>(data), size < 60 ? size : 60);
            for (int column = 0; column < 3; ++column) {
                (void)table.lookup(5, kImpairmentRx, key.c_str(), "*", column);
                (void)table.lookup(-1, kImpairmentTx, "group:x", key.c_str(), column);
            }
        }
    }
    unlink(path);
    return 0;
}
