#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace Crypto {

class HeldSigningIdentity;

// The held identities of the texts that signing requests name, the
// kMaxEntries named most recently: a request that names the same
// certificate and key texts as one before it signs with the identity held
// for them (HeldSigningIdentity: nothing read or decoded unless what a
// reference names has changed). Entries are told apart by a digest of the
// texts, never by the private key's text, which none keeps. Any thread.
class SigningIdentityCache {
public:
    static constexpr size_t kMaxEntries = 8;

    // The identity held for these texts, made (undecoded) when none is; the
    // least recently named one goes when there are more than kMaxEntries.
    std::shared_ptr<HeldSigningIdentity> identityFor(const std::string &certificateText,
                                                     const std::string &privateKeyText);
    size_t size() const;

private:
    mutable std::mutex mutex_;
    // The most recently named first.
    std::list<std::shared_ptr<HeldSigningIdentity>> entries_;
};

}  // namespace Crypto
