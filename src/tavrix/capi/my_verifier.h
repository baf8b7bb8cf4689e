#pragma once

#include <cstddef>
#include <cstdint>

#include "shared/verifier.h"
#include "timelines/i_verifier.h"

// The verifier the C interface hands to the RIFF reader: a SHA-256 check
// against the certificate embedded in the file. Once a step failed, later
// updates are ignored and finish answers false. One thread at a time.
class MyVerifier : public IVerifier {
public:
    MyVerifier() = default;
    ~MyVerifier() override;

    // The text comes out of the file being checked, so it must be PEM
    // itself: a reference ("@file://", "@certstore://") is refused rather
    // than let a file name what the library reads or trusts.
    bool init(const char *certificatePem) override;
    void reset() override;
    void update(const void *bytes, size_t length) override;
    bool finish(const uint8_t *signature, size_t length) override;
    bool hasFailed() override { return failed_; }

private:
    Crypto::Verifier verifier_;
    bool failed_ = false;
};
