/*
 * Looks up held identities in a short list kept in order of use, under one mutex. A hit moves to
 * the front; a miss is added there and may push out the last entry.
 */
#include "shared/signing_identity_cache.h"

#include "shared/held_signing_identity.h"

namespace Crypto {

std::shared_ptr<HeldSigningIdentity> SigningIdentityCache::identityFor(const std::string &certificateText,
                                                                       const std::string &privateKeyText) {
    HeldSigningIdentity::Digest texts{};
    if (!HeldSigningIdentity::textsDigest(certificateText, privateKeyText, texts)) {
        // Nothing to tell it by: it serves this request alone.
        return std::make_shared<HeldSigningIdentity>(certificateText, privateKeyText);
    }
    // Search and insertion share one lock, so two threads naming the same new texts get the same
    // identity.
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if ((*it)->madeFrom(texts)) {
            // splice relinks the node without copying it.
            entries_.splice(entries_.begin(), entries_, it);
            return entries_.front();
        }
    }
    entries_.push_front(std::make_shared<HeldSigningIdentity>(certificateText, privateKeyText));
    // A request still holding the dropped identity keeps it alive through its shared_ptr.
    if (entries_.size() > kMaxEntries) entries_.pop_back();
    return entries_.front();
}

size_t SigningIdentityCache::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

}  // namespace Crypto
