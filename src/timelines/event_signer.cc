/*
 * Streams bytes into signer_ and latches a failed update or finish in failed_, after which both
 * getters return null.
 */
#include "timelines/event_signer.h"

bool EventSigner::init(const char *certificatePem, const char *privateKeyPem) {
    return signer_.init(certificatePem, privateKeyPem);
}

bool EventSigner::init(const Crypto::SigningIdentity &identity) { return signer_.init(identity); }

void EventSigner::reset() { signer_.reset(); }

void EventSigner::update(const void *bytes, size_t length) {
    if (!failed_) failed_ = !signer_.update(bytes, length);
}

void EventSigner::finish() {
    // Skipped once an update failed: a signature made then could not cover every byte passed in.
    if (!failed_) failed_ = !signer_.finish();
}

const char *EventSigner::getCertificatePem() { return failed_ ? nullptr : signer_.getCertificatePem().c_str(); }

const char *EventSigner::getSignatureHex() { return failed_ ? nullptr : signer_.getSignatureHex().c_str(); }
