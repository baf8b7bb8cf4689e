// RiffUtils::read over arbitrary file contents, once without and once with a
// verifier that accepts any certificate and signature, asking for every
// output. Whatever the bytes, nothing crashes or leaks, and a read that
// succeeds hands over a sample array that matches its count.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "timelines/i_verifier.h"
#include "timelines/riff_utils.h"

namespace {

class AcceptingVerifier : public IVerifier {
public:
    bool init(const char *certificatePem) override { return certificatePem != nullptr; }
    void reset() override {}
    void update(const void *, size_t) override {}
    bool finish(const uint8_t *, size_t) override { return true; }
    bool hasFailed() override { return false; }
};

void readOnce(const char *path, IVerifier *verifier) {
    int32_t channels = 0;
    int32_t sampleRate = 0;
    int16_t *samples = nullptr;
    uint64_t sampleCount = 0;
    char *metadata = nullptr;
    char *certificatePem = nullptr;
    char *signatureHex = nullptr;
    const bool ok = RiffUtils::read(path, &channels, &sampleRate, &samples, &sampleCount, &metadata, verifier, true,
                                    &certificatePem, &signatureHex);
    if (ok && (samples == nullptr) != (sampleCount == 0)) std::abort();
    // Touch every sample so that the sanitizer checks the array's extent.
    volatile int64_t sum = 0;
    for (uint64_t i = 0; ok && i < sampleCount; ++i) sum = sum + samples[i];
    delete[] samples;
    delete[] metadata;
    delete[] certificatePem;
    delete[] signatureHex;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // No logger is installed: the refusals of every input would flood the output.
    char path[] = "/tmp/riff_fuzz_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return 0;
    size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd, data + written, size - written);
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    ::close(fd);
    AcceptingVerifier verifier;
    readOnce(path, nullptr);
    readOnce(path, &verifier);
    ::unlink(path);
    return 0;
}
