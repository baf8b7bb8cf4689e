/*
 * Passes the steps on to a wrapped verifier and remembers a failed update or finish in one flag,
 * which both consult before doing any work.
 */
#include "tavrix/capi/my_verifier.h"

MyVerifier::~MyVerifier() { verifier_.reset(); }

bool MyVerifier::init(const char *certificatePem) {
    // The null test comes first because the second test reads the first character.
    if (certificatePem == nullptr || certificatePem[0] == '@') return false;
    return verifier_.init(certificatePem);
}

void MyVerifier::reset() { verifier_.reset(); }

void MyVerifier::update(const void *bytes, size_t length) {
    if (failed_) return;
    if (!verifier_.update(bytes, length)) failed_ = true;
}

bool MyVerifier::finish(const uint8_t *signature, size_t length) {
    if (failed_) return false;
    if (!verifier_.finish(signature, length)) failed_ = true;
    return !failed_;
}
