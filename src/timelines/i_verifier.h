#pragma once

#include <cstddef>
#include <cstdint>

// Checks a signature while a reader walks a signed file (a RIFF/WAVE
// recording): init with the embedded certificate, update with every signed
// byte in order, finish once with the embedded signature.
class IVerifier {
public:
    virtual ~IVerifier() = default;
    virtual bool init(const char *certificatePem) = 0;
    virtual void reset() = 0;
    virtual void update(const void *bytes, size_t length) = 0;
    // True when the signature is valid for everything fed so far.
    virtual bool finish(const uint8_t *signature, size_t length) = 0;
    // True once any step failed.
    virtual bool hasFailed() = 0;
};
