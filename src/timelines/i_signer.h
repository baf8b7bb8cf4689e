#pragma once

#include <cstddef>

// Signs what a writer streams out (a signed RIFF/WAVE file): init with the
// signer's certificate and private key, update with every signed byte in
// order, finish once, then read the certificate and the signature.
class ISigner {
public:
    virtual ~ISigner() = default;
    // Both texts PEM (or references the crypto layer resolves).
    virtual bool init(const char *certificatePem, const char *privateKeyPem) = 0;
    virtual void reset() = 0;
    virtual void update(const void *bytes, size_t length) = 0;
    virtual void finish() = 0;
    // True once any step failed; the signature is then unusable.
    virtual bool hasFailed() = 0;
    // Null when there is none; valid until the next reset.
    virtual const char *getCertificatePem() = 0;
    // Upper-case hexadecimal text; null when there is none.
    virtual const char *getSignatureHex() = 0;
};
