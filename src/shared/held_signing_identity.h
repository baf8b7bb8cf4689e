#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "shared/crypto_types.h"

struct stat;

namespace Crypto {

class SigningIdentity;

// The signing identity a configuration names, a certificate text and a
// private-key text (each PEM itself or a reference, crypto_keys.h), read,
// judged and decoded once and held. Each use only looks at whether what a
// reference names changed since, and reads and decodes again only then:
//  - PEM text is decoded at the first use and never again;
//  - "@certstore://<id>" is looked up at each use (in memory) and decoded
//    again only when the entry's text differs from the one held;
//  - "@file://<name>" and "@<name>": each use looks at the file's identity
//    (one stat of the name: device, inode, size, modification and change
//    times). Only when it differs from the identity the file had when it was
//    last read is the file read again, through the judged reader every file
//    named from outside goes through (platformReadRegularFile), and decoded
//    again only when its text differs. A file replaced by another (renamed
//    over, linked anew) or rewritten in place (its change time moves,
//    whatever is done to its size and modification time) is so used from
//    the next use on. A rewrite in the same tick of the file system's clock
//    as the change before it keeps that change time: until the file's change
//    time lies kSettleNs before the start of a read, each use reads it again
//    (and decodes only a changed text).
// A read that failed (ReferenceRead::failed: the file could not be opened,
// with no descriptor free, access refused or gone since its stat; its read
// failed or it changed while read) says nothing of the file: nothing of it
// is held, neither text nor identity, and the next use reads the file again.
// The use it failed gives no identity and names the system's cause ("cannot
// read the private key file '<file>' (Too many open files); it is read again
// at the next use"), unless the file is still the one last read well and
// was read again only because it had not settled: that use keeps what the
// good read gave.
// A text that gives no identity (a file missing, not a regular file or too
// large, a store id unknown, a text that does not decode, a private key that
// is not the certificate's) is a judgement and is held as a failure, with
// the loader's error text, until what it names changes; a file that comes
// back is used from the next use on. The pair is judged once, when either
// is decoded: a key that does not match its certificate would make
// signatures that never verify.
//
// Any thread: uses are serialised by the holder's lock, which a use that
// reads a file holds while it reads. What a use hands out stays valid for
// as long as it is held, whatever happens to the holder.
class HeldSigningIdentity {
public:
    // The wall clock that file times are stamped with (CLOCK_REALTIME), in
    // nanoseconds since the epoch.
    using RealTimeNs = std::function<int64_t()>;
    static constexpr int64_t kSettleNs = 2'000'000'000;

    // Both texts as configured; realTimeNs empty: the system's clock.
    HeldSigningIdentity(const std::string &certificateText, const std::string &privateKeyText,
                        RealTimeNs realTimeNs = {});
    ~HeldSigningIdentity();
    HeldSigningIdentity(const HeldSigningIdentity &) = delete;
    HeldSigningIdentity &operator=(const HeldSigningIdentity &) = delete;

    // The identity to sign with now. Null when the texts give none; errorText
    // then says why: a read that failed ("cannot read the certificate file
    // '<file>' (<cause>); it is read again at the next use"), the loader's
    // words (loadCertificateAndKey: "PEM_read_bio_X509() failed for
    // '<file>'", "PEM_read_bio_PrivateKey() failed", ...), or "the private
    // key[ in '<file>'] does not match the certificate[ in '<file>']".
    std::shared_ptr<const SigningIdentity> current(std::string *errorText = nullptr);

    // A digest of the two texts (SHA-256 over both, told apart), which
    // stands for them where the private key's text must not be kept. False
    // when the library refuses it.
    using Digest = std::array<unsigned char, 32>;
    static bool textsDigest(const std::string &certificateText, const std::string &privateKeyText, Digest &digest);
    // Whether it was made from exactly the texts of that digest.
    bool madeFrom(const Digest &texts) const { return textsDigestKnown_ && texts == textsDigest_; }
    bool madeFrom(const std::string &certificateText, const std::string &privateKeyText) const {
        Digest texts{};
        return textsDigest(certificateText, privateKeyText, texts) && madeFrom(texts);
    }

    // For tests and benchmarks: the certificate and key decodes made so far,
    // and the reads of what a reference names (a file read, a store lookup).
    uint64_t decodeCount() const { return decodes_.load(std::memory_order_relaxed); }
    uint64_t readCount() const { return reads_.load(std::memory_order_relaxed); }

private:
    // One of the two texts and what it gave when last looked at.
    struct Source {
        enum class Kind { pem, store, file };
        Kind kind = Kind::pem;
        bool privateKey = false;
        // As configured; a private key's PEM text is wiped once decoded.
        std::string configured;
        std::string fileName;
        // Looked at once at least.
        bool looked = false;
        // The resolved text's digest, when it is known.
        bool digestKnown = false;
        Digest digest{};
        // Why a file that was there could not be read (ReferenceRead::unread,
        // or the system's text for a stat that failed but for ENOENT).
        std::string unread;
        // A file's stat when it was last read well, or the errno that refused
        // its stat; a read that failed leaves it as it was.
        bool statOk = false;
        int statError = 0;
        uint64_t device = 0;
        uint64_t inode = 0;
        int64_t size = 0;
        int64_t modifiedNs = 0;
        int64_t changedNs = 0;
        // Its change time lay kSettleNs before the read began.
        bool settled = false;
        // The line of a read that failed, for the use it failed (Look::failed)
        // alone: what a later use gives depends on nothing kept here.
        std::string failedRead;
    };

    // What a look at a source found: nothing that needs a decode, a text
    // to decode (`text` holds it resolved and `unread` why a file that was
    // there could not be read), or a read that failed (Source::failedRead
    // says why; nothing of it is held).
    enum class Look { same, changed, failed };
    void setUp(Source &source, const std::string &text, bool privateKey);
    Look lookAt(Source &source, std::string &text, std::string &unread);
    Look lookAtFile(Source &source, std::string &text, std::string &unread);
    // The read of a file whose stat (`status`, taken at `now`) gives no
    // reason to keep what was read: apart from lookAtFile's one stat, which
    // every use makes, so that it stays as lean as a look can be.
    __attribute__((noinline)) Look readFile(Source &source, const struct stat &status, bool sameFile, int64_t now,
                                            std::string &text, std::string &unread);
    // Judges the pair decoded now and makes the identity of a matching one.
    void holdPair();
    static std::string failedReadText(const Source &source, const std::string &cause);
    // Keeps the text's digest; true when it differs from the one held.
    bool noteText(Source &source, const std::string &text, const std::string &unread);

    RealTimeNs realTimeNs_;
    Digest textsDigest_{};
    bool textsDigestKnown_ = false;

    mutable std::mutex mutex_;
    Source certificateSource_;
    Source keySource_;
    X509 *certificate_ = nullptr;
    std::string certificatePem_;
    std::string certificateError_;
    EVP_PKEY *privateKey_ = nullptr;
    std::string keyError_;
    std::string pairError_;
    std::shared_ptr<const SigningIdentity> identity_;

    std::atomic<uint64_t> decodes_{0};
    std::atomic<uint64_t> reads_{0};
};

}  // namespace Crypto
