#include "shared/held_signing_identity.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <string>
#include <utility>

#include "foundation/utils_text.h"
#include "platform/regular_file.h"
#include "shared/crypto_keys.h"
#include "shared/signing_identity.h"

namespace Crypto {

namespace {

constexpr char kCertStorePrefix[] = "@certstore://";

int64_t systemRealTimeNs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int64_t nanoseconds(const timespec &time) { return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec; }

// SHA-256 of the text; false when the library refuses it.
bool digestOf(const std::string &text, std::array<unsigned char, 32> &digest) {
    unsigned int length = 0;
    return EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) == 1 &&
           length == digest.size();
}

void wipe(std::string &text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

// " in '<file>'" or " of '@certstore://<id>'" for a text that is a
// reference, "" for PEM text (whose configured copy of a key is wiped).
std::string whereFrom(const std::string &configured) {
    if (configured.compare(0, sizeof kCertStorePrefix - 1, kCertStorePrefix) == 0) return " of '" + configured + "'";
    const std::string file = referencedFileName(configured);
    return file.empty() ? std::string() : " in '" + file + "'";
}

}  // namespace

// The line of a file whose read failed: what it is, the system's cause, and
// that nothing of it is held.
std::string HeldSigningIdentity::failedReadText(const Source &source, const std::string &cause) {
    return std::string("cannot read the ") + (source.privateKey ? "private key" : "certificate") + " file '" +
           source.fileName + "' (" + cause + "); it is read again at the next use";
}

HeldSigningIdentity::HeldSigningIdentity(const std::string &certificateText, const std::string &privateKeyText,
                                         RealTimeNs realTimeNs)
    : realTimeNs_(realTimeNs ? std::move(realTimeNs) : RealTimeNs(&systemRealTimeNs)),
      textsDigestKnown_(textsDigest(certificateText, privateKeyText, textsDigest_)) {
    setUp(certificateSource_, certificateText, false);
    setUp(keySource_, privateKeyText, true);
}

HeldSigningIdentity::~HeldSigningIdentity() {
    freeX509(certificate_);
    freeKey(privateKey_);
    wipe(keySource_.configured);
}

void HeldSigningIdentity::setUp(Source &source, const std::string &text, bool privateKey) {
    source.privateKey = privateKey;
    source.configured = text;
    if (text.compare(0, sizeof kCertStorePrefix - 1, kCertStorePrefix) == 0) {
        source.kind = Source::Kind::store;
    } else if (isResolvedReference(text)) {
        // "@" and "@file://" alone name no file: they resolve to nothing, as
        // a missing file does.
        source.kind = Source::Kind::file;
        source.fileName = referencedFileName(text);
    } else {
        source.kind = Source::Kind::pem;
    }
}

bool HeldSigningIdentity::textsDigest(const std::string &certificateText, const std::string &privateKeyText,
                                      Digest &digest) {
    // The certificate text's length first, so that no two pairs of texts
    // give the same bytes.
    const std::string length = std::to_string(certificateText.size()) + ":";
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    unsigned int size = 0;
    const bool made = context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1 &&
                      EVP_DigestUpdate(context, length.data(), length.size()) == 1 &&
                      EVP_DigestUpdate(context, certificateText.data(), certificateText.size()) == 1 &&
                      EVP_DigestUpdate(context, privateKeyText.data(), privateKeyText.size()) == 1 &&
                      EVP_DigestFinal_ex(context, digest.data(), &size) == 1 && size == digest.size();
    EVP_MD_CTX_free(context);
    return made;
}

bool HeldSigningIdentity::noteText(Source &source, const std::string &text, const std::string &unread) {
    Digest digest{};
    const bool known = digestOf(text, digest);
    const bool same = source.looked && source.digestKnown && known && digest == source.digest && unread == source.unread;
    source.looked = true;
    source.digestKnown = known;
    source.digest = digest;
    source.unread = unread;
    return !same;
}

HeldSigningIdentity::Look HeldSigningIdentity::lookAtFile(Source &source, std::string &text, std::string &unread) {
    // Taken before the stat: a change after it is stamped no earlier.
    const int64_t now = realTimeNs_();
    struct stat status {};
    if (source.fileName.empty() || ::stat(source.fileName.c_str(), &status) != 0) {
        const int error = source.fileName.empty() ? ENOENT : errno;
        if (source.looked && !source.statOk && source.statError == error) return Look::same;
        // Nothing to read: the text resolves to nothing, as the reader gives
        // for a missing file. The stat is made again at each use, so this
        // lasts only while the stat fails alike.
        source.looked = true;
        source.statOk = false;
        source.statError = error;
        source.digestKnown = false;
        source.unread = error == ENOENT ? std::string() : platformFileErrorReason(error);
        text.clear();
        unread = source.unread;
        return Look::changed;
    }
    const bool sameFile = source.statOk && source.device == status.st_dev && source.inode == status.st_ino &&
                          source.size == status.st_size && source.modifiedNs == nanoseconds(status.st_mtim) &&
                          source.changedNs == nanoseconds(status.st_ctim);
    if (source.looked && sameFile && source.settled) return Look::same;
    return readFile(source, status, sameFile, now, text, unread);
}

HeldSigningIdentity::Look HeldSigningIdentity::readFile(Source &source, const struct stat &status, bool sameFile,
                                                        int64_t now, std::string &text, std::string &unread) {
    text = source.configured;
    const ReferenceRead read = resolveReference(text, source.privateKey);
    reads_.fetch_add(1, std::memory_order_relaxed);
    if (read.failed) {
        // No judgement of the file: nothing of the read is kept, not even
        // the identity it was made under, so the next use reads it again. A
        // file that is still the one last read well, read again only because
        // it had not settled, keeps what that read gave.
        wipe(text);
        if (source.looked && sameFile) return Look::same;
        source.failedRead = failedReadText(source, read.cause);
        return Look::failed;
    }
    unread = read.unread;
    source.statOk = true;
    source.statError = 0;
    source.device = status.st_dev;
    source.inode = status.st_ino;
    source.size = status.st_size;
    source.modifiedNs = nanoseconds(status.st_mtim);
    source.changedNs = nanoseconds(status.st_ctim);
    source.settled = source.changedNs <= now - kSettleNs;
    if (noteText(source, text, unread)) return Look::changed;
    if (source.privateKey) wipe(text);
    return Look::same;
}

HeldSigningIdentity::Look HeldSigningIdentity::lookAt(Source &source, std::string &text, std::string &unread) {
    switch (source.kind) {
    case Source::Kind::pem:
        // A fixed text: what its decode gives is a judgement for good.
        if (source.looked) return Look::same;
        source.looked = true;
        text = source.configured;
        Utils::normalizeLineEndings(text);
        unread.clear();
        if (source.privateKey) wipe(source.configured);
        return Look::changed;
    case Source::Kind::store:
        // Looked up in memory at each use: an entry missing now is looked
        // for again at the next.
        text = source.configured;
        unread = resolveReferenceGivingReason(text, source.privateKey);
        reads_.fetch_add(1, std::memory_order_relaxed);
        if (noteText(source, text, unread)) return Look::changed;
        if (source.privateKey) wipe(text);
        return Look::same;
    case Source::Kind::file:
        return lookAtFile(source, text, unread);
    }
    return Look::same;
}

void HeldSigningIdentity::holdPair() {
    identity_ = nullptr;
    pairError_.clear();
    if (certificate_ == nullptr || privateKey_ == nullptr) return;
    if (X509_check_private_key(certificate_, privateKey_) != 1) {
        ERR_clear_error();
        pairError_ = "the private key" + whereFrom(keySource_.configured) + " does not match the certificate" +
                     whereFrom(certificateSource_.configured);
        return;
    }
    identity_ = std::make_shared<const SigningIdentity>(certificate_, privateKey_, certificatePem_);
}

std::shared_ptr<const SigningIdentity> HeldSigningIdentity::current(std::string *errorText) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    std::string unread;
    const Look certificateLook = lookAt(certificateSource_, text, unread);
    if (certificateLook == Look::changed) {
        freeX509(certificate_);
        certificate_ = nullptr;
        // An empty text (a file or entry that gave nothing) cannot decode.
        if (!text.empty()) {
            decodes_.fetch_add(1, std::memory_order_relaxed);
            certificate_ = decodeCertificatePem(text.data(), text.size());
        }
        certificatePem_ = certificate_ != nullptr ? std::move(text) : std::string();
        certificateError_ = certificate_ != nullptr ? std::string()
                                                    : describeFailedStep("PEM_read_bio_X509() failed",
                                                                         certificateSource_.configured, unread);
    }
    text.clear();
    const Look keyLook = lookAt(keySource_, text, unread);
    if (keyLook == Look::changed) {
        freeKey(privateKey_);
        privateKey_ = nullptr;
        if (!text.empty()) {
            decodes_.fetch_add(1, std::memory_order_relaxed);
            privateKey_ = decodePrivateKeyPem(text.data(), text.size());
        }
        wipe(text);
        // The configured text of a PEM key is wiped by now: it names no file.
        keyError_ = privateKey_ != nullptr
                        ? std::string()
                        : describeFailedStep("PEM_read_bio_PrivateKey() failed", keySource_.configured, unread);
    }
    if (certificateLook != Look::same || keyLook != Look::same) {
        if (certificateLook == Look::changed || keyLook == Look::changed) holdPair();
        if (certificateLook == Look::failed || keyLook == Look::failed) {
            if (errorText != nullptr) {
                *errorText = certificateLook == Look::failed ? certificateSource_.failedRead : keySource_.failedRead;
            }
            return nullptr;
        }
    }
    if (identity_ == nullptr && errorText != nullptr) {
        *errorText = !certificateError_.empty() ? certificateError_ : !keyError_.empty() ? keyError_ : pairError_;
    }
    return identity_;
}

}  // namespace Crypto
