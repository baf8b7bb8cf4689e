/*
 * Turns configured certificate and key texts into OpenSSL objects and signs data with them.
 * resolveInPlace first replaces a reference by what a store lookup or a file gives; the result
 * then goes through a memory BIO to a PEM decoder. loadCertificateAndKey runs both steps and hands
 * ownership to the caller, and signUsingCertificatePem adds the signing and the release. The
 * decoders do not resolve references themselves, so resolution has to come first. Process-wide
 * state is the pair of lookups, guarded by a mutex, and an atomic decode count.
 */
#include "shared/crypto_keys.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>

#include "foundation/utils_files.h"
#include "foundation/utils_text.h"
#include "platform/regular_file.h"

namespace Crypto {

namespace {

constexpr char kCertStorePrefix[] = "@certstore://";
constexpr size_t kCertStorePrefixLength = sizeof(kCertStorePrefix) - 1;
constexpr char kFilePrefix[] = "@file://";
constexpr size_t kFilePrefixLength = sizeof(kFilePrefix) - 1;

struct Lookups {
    std::mutex mutex;
    PemLookup certificate;
    PemLookup privateKey;
};

// A function-local static is built on first use, and the language makes that safe across threads,
// so lookups can be set or read during static initialisation too.
Lookups &lookups() {
    static Lookups instance;
    return instance;
}

std::atomic<uint64_t> pemDecodes{0};

// compare() clamps the count to the text's length, so a text shorter than the prefix is simply
// unequal and nothing is thrown.
bool startsWith(const std::string &text, const char *prefix, size_t prefixLength) {
    return text.compare(0, prefixLength, prefix) == 0;
}

}  // namespace

namespace {

// resolveReferenceGivingReason; with `failed`, also whether the read of a
// referenced file failed (ReferenceRead::failed), its cause then being the
// reason given, even for a missing file.
std::string resolveInPlace(std::string &text, bool privateKey, bool *failed) {
    std::string unread;
    if (startsWith(text, kCertStorePrefix, kCertStorePrefixLength)) {
        // Copied out first, because `text` is also the output the lookup writes to.
        const std::string id = text.substr(kCertStorePrefixLength);
        PemLookup lookup;
        {
            // The lookup is copied under the lock and called after its release, so a slow lookup
            // holds up no other thread, and one that calls setPemLookups does not deadlock.
            std::lock_guard<std::mutex> lock(lookups().mutex);
            lookup = privateKey ? lookups().privateKey : lookups().certificate;
        }
        // An unset lookup counts as an unknown id. Clearing also drops whatever a failing lookup
        // may have written.
        if (!lookup || !lookup(id, text)) {
            text.clear();
        }
    } else {
        const std::string file = referencedFileName(text);
        if (!file.empty() || (text.size() == 1 && text[0] == '@') || text == kFilePrefix) {
            RegularFileRead read;
            text = Utils::readFileToString(file.c_str(), &read);
            if (!read.ok()) {
                const bool failedRead = read.failedForNow();
                // Written only when the read did not succeed, so the caller has to start the flag
                // as false, as ReferenceRead does.
                if (failed != nullptr) *failed = failedRead;
                // A missing file is named as before, with no reason, unless
                // the cause of a failed read is asked for.
                const bool missing = read.error == RegularFileReadError::cannotOpen &&
                                     read.systemError == ENOENT && read.refusal.empty();
                if (!missing || (failed != nullptr && failedRead)) unread = read.reason();
            }
        }
    }
    Utils::normalizeLineEndings(text);
    return unread;
}

}  // namespace

std::string resolveReferenceGivingReason(std::string &text, bool privateKey) {
    return resolveInPlace(text, privateKey, nullptr);
}

ReferenceRead resolveReference(std::string &text, bool privateKey) {
    ReferenceRead result;
    // Passing the flag is what makes a missing file give its reason here;
    // resolveReferenceGivingReason passes null and gets an empty one. The reason then goes to
    // `cause` or `unread`, never to both.
    std::string reason = resolveInPlace(text, privateKey, &result.failed);
    if (result.failed) {
        result.cause = std::move(reason);
    } else {
        result.unread = std::move(reason);
    }
    return result;
}

std::string referencedFileName(const std::string &text) {
    if (startsWith(text, kFilePrefix, kFilePrefixLength)) {
        return text.substr(kFilePrefixLength);
    }
    if (!text.empty() && text[0] == '@' && text.find("://") == std::string::npos) {
        return text.substr(1);
    }
    return std::string();
}

// Has to accept the same forms as resolveInPlace replaces; a form added there must be added here
// too.
bool isResolvedReference(const std::string &text) {
    return startsWith(text, kCertStorePrefix, kCertStorePrefixLength) || !referencedFileName(text).empty() ||
           (text.size() == 1 && text[0] == '@') || text == kFilePrefix;
}

namespace {

struct BioDeleter {
    void operator()(BIO *bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

BioPtr readOnlyBio(const char *text, size_t length) {
    // BIO_new_mem_buf takes an int and reads a negative length as "use strlen", so a larger size
    // must not reach the cast. The BIO does not copy the text, which has to outlive it.
    if (length > static_cast<size_t>(std::numeric_limits<int>::max())) {
        return nullptr;
    }
    return BioPtr(BIO_new_mem_buf(text, static_cast<int>(length)));
}

}  // namespace

X509 *decodeCertificatePem(const char *pem, size_t length) {
    // Counted before decoding, so failed attempts are included. Relaxed order is enough, since no
    // other data depends on the count.
    pemDecodes.fetch_add(1, std::memory_order_relaxed);
    BioPtr bio = readOnlyBio(pem, length);
    return bio != nullptr ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
}

EVP_PKEY *decodePrivateKeyPem(const char *pem, size_t length) {
    pemDecodes.fetch_add(1, std::memory_order_relaxed);
    BioPtr bio = readOnlyBio(pem, length);
    // An empty pass phrase: an encrypted key fails instead of prompting.
    return bio != nullptr ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char *>("")) : nullptr;
}

uint64_t pemDecodeCount() { return pemDecodes.load(std::memory_order_relaxed); }

void setPemLookups(PemLookup certificateLookup, PemLookup privateKeyLookup) {
    std::lock_guard<std::mutex> lock(lookups().mutex);
    lookups().certificate = std::move(certificateLookup);
    lookups().privateKey = std::move(privateKeyLookup);
}

void resolveCertificateReference(std::string &text) { resolveReferenceGivingReason(text, false); }

void resolvePrivateKeyReference(std::string &text) { resolveReferenceGivingReason(text, true); }

// The failing step, with the file the text referred to: "failed" alone does
// not tell an operator which of the configured files is missing or wrong;
// and why that file could not be read, when it could not.
std::string describeFailedStep(const char *step, const std::string &text, const std::string &unread) {
    const std::string file = referencedFileName(text);
    if (file.empty()) {
        return step;
    }
    std::string line = std::string(step) + " for '" + file + "'";
    return unread.empty() ? line : line + " (" + unread + ")";
}

bool loadCertificateAndKey(const char *certificateText, const char *privateKeyText, X509 **certificate,
                           EVP_PKEY **publicKey, EVP_PKEY **privateKey, std::string &errorText) {
    // Cleared ahead of every return, so a caller may free its outputs whatever the result.
    if (certificate != nullptr) *certificate = nullptr;
    if (publicKey != nullptr) *publicKey = nullptr;
    if (privateKey != nullptr) *privateKey = nullptr;
    if (certificateText == nullptr || *certificateText == '\0') {
        return false;
    }

    // Resolution works on a copy, because the error text below needs the original reference.
    std::string resolved(certificateText);
    const std::string certificateUnread = resolveReferenceGivingReason(resolved, false);
    X509 *cert = decodeCertificatePem(resolved.data(), resolved.size());
    if (cert == nullptr) {
        errorText = describeFailedStep("PEM_read_bio_X509() failed", certificateText, certificateUnread);
        return false;
    }

    EVP_PKEY *pub = nullptr;
    if (publicKey != nullptr) {
        // X509_get_pubkey gives a reference of its own, to be freed apart from the certificate;
        // that is why the private key's failure path frees both.
        pub = X509_get_pubkey(cert);
        if (pub == nullptr) {
            X509_free(cert);
            errorText = "X509_get_pubkey() failed";
            return false;
        }
    }

    EVP_PKEY *priv = nullptr;
    // A missing or empty key text is no failure: the call succeeds with a null private key, and
    // callers that need the key must check for it.
    if (privateKeyText != nullptr && *privateKeyText != '\0' && privateKey != nullptr) {
        std::string keyText(privateKeyText);
        const std::string keyUnread = resolveReferenceGivingReason(keyText, true);
        priv = decodePrivateKeyPem(keyText.data(), keyText.size());
        // Wiped before the result is looked at, so the failure path leaves no key text in this
        // buffer either.
        OPENSSL_cleanse(keyText.data(), keyText.size());
        if (priv == nullptr) {
            EVP_PKEY_free(pub);
            X509_free(cert);
            errorText = describeFailedStep("PEM_read_bio_PrivateKey() failed", privateKeyText, keyUnread);
            return false;
        }
    }

    // The outputs are filled only here, after the last step that can fail.
    if (certificate != nullptr) {
        *certificate = cert;
    } else {
        X509_free(cert);
    }
    if (publicKey != nullptr) *publicKey = pub;
    if (privateKey != nullptr) *privateKey = priv;
    return true;
}

void freeX509(X509 *certificate) {
    if (certificate != nullptr) {
        X509_free(certificate);
    }
}

void freeKey(EVP_PKEY *key) {
    if (key != nullptr) {
        EVP_PKEY_free(key);
    }
}

bool signUsingCertificate(const void *data, size_t length, X509 *certificate, EVP_PKEY *privateKey,
                          std::unique_ptr<unsigned char[]> &signature, size_t &signatureLength,
                          std::string &errorText) {
    signature.reset();
    signatureLength = 0;
    if (certificate == nullptr || privateKey == nullptr) {
        errorText = "signUsingCertificate(): cert or privateKey is nullptr";
        return false;
    }
    // Null data is accepted with length 0; the update is then skipped and the signature covers an
    // empty message.
    if (data == nullptr && length != 0) {
        errorText = "EVP_DigestSignUpdate() failed";
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (context == nullptr) {
        errorText = "EVP_MD_CTX_new() failed";
        return false;
    }
    const EVP_MD *digest = EVP_get_digestbyname("SHA256");
    if (digest == nullptr) {
        errorText = "EVP_get_digestbyname() failed";
        return false;
    }
    if (EVP_DigestInit_ex(context.get(), digest, nullptr) != 1) {
        errorText = "EVP_DigestInit_ex() failed";
        return false;
    }
    if (EVP_DigestSignInit(context.get(), nullptr, digest, nullptr, privateKey) != 1) {
        errorText = "EVP_DigestSignInit() failed";
        return false;
    }
    if (length > 0 && EVP_DigestSignUpdate(context.get(), data, length) != 1) {
        errorText = "EVP_DigestSignUpdate() failed";
        return false;
    }
    size_t size = 0;
    // With a null buffer this call only gives the largest size the signature can have. The second
    // call sets the real one, which can be smaller, as with ECDSA, so signatureLength is taken
    // after it.
    if (EVP_DigestSignFinal(context.get(), nullptr, &size) != 1) {
        errorText = "EVP_DigestSignFinal()[1] failed";
        return false;
    }
    if (size == 0) {
        errorText = "EVP_DigestSignFinal()[2] failed";
        return false;
    }
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[size]);
    if (EVP_DigestSignFinal(context.get(), buffer.get(), &size) != 1) {
        errorText = "EVP_DigestSignFinal()[3] failed";
        return false;
    }
    signature = std::move(buffer);
    signatureLength = size;
    return true;
}

bool signUsingCertificatePem(const void *data, size_t length, const char *certificateText,
                             const char *privateKeyText, std::unique_ptr<unsigned char[]> &signature,
                             size_t &signatureLength, std::string &errorText) {
    signature.reset();
    signatureLength = 0;
    X509 *certificate = nullptr;
    EVP_PKEY *privateKey = nullptr;
    // Without a key text this succeeds with a null key, and signUsingCertificate then refuses it
    // with its own error text.
    if (!loadCertificateAndKey(certificateText, privateKeyText, &certificate, nullptr, &privateKey, errorText)) {
        return false;
    }
    const bool signedOk =
        signUsingCertificate(data, length, certificate, privateKey, signature, signatureLength, errorText);
    freeX509(certificate);
    freeKey(privateKey);
    return signedOk;
}

}  // namespace Crypto
