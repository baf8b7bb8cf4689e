#pragma once

#include <cstddef>

#include "shared/signer.h"
#include "timelines/i_signer.h"

// Signs timeline event files (SHA-256 with the timeline's private key). Once
// a step failed, later steps do nothing and no certificate or signature is
// handed out. One thread at a time.
class EventSigner : public ISigner {
public:
    bool init(const char *certificatePem, const char *privateKeyPem) override;
    // With the timeline's held identity: nothing is read or decoded.
    bool init(const Crypto::SigningIdentity &identity);
    void reset() override;
    void update(const void *bytes, size_t length) override;
    void finish() override;
    bool hasFailed() override { return failed_; }
    const char *getCertificatePem() override;
    const char *getSignatureHex() override;

private:
    bool failed_ = false;
    Crypto::Signer signer_;
};
