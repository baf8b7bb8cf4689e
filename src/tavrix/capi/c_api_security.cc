// The security exports: the library's certificate store, password
// encryption, the FIPS switch, detached signatures, certificate descriptions
// and signed RIFF/WAVE files. None uses the API queues: each runs on the
// caller's thread and answers directly. Each body runs through runExport, so
// no exception crosses the C interface.

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/cert_store_descriptor.h"
#include "config/certificate_descriptor.h"
#include "config/fips_crypto_settings.h"
#include "config/riff_descriptor.h"
#include "config/secure_signature.h"
#include "config/security_certificate.h"
#include "foundation/i_logger.h"
#include "foundation/tagged_log.h"
#include "foundation/utils_encoding.h"
#include "foundation/utils_text.h"
#include "shared/byte_array.h"
#include "shared/cert_store.h"
#include "shared/crypto_certificates.h"
#include "shared/crypto_keys.h"
#include "shared/crypto_password.h"
#include "shared/crypto_setup.h"
#include "shared/held_signing_identity.h"
#include "shared/signing_identity.h"
#include "shared/signing_identity_cache.h"
#include "shared/transformer.h"
#include "tavrix.h"
#include "tavrix/audio/riff_reader_seam.h"
#include "tavrix/capi/library_frame.h"
#include "tavrix/capi/my_verifier.h"
#include "timelines/riff_utils.h"

namespace {

// Puts a C interface over the cryptographic classes: raw pointers and sizes come in, and a status,
// a byte count or a result text goes out. Most store exports work on the one store held by the
// frame's globals, while querying and importing open a second, local store for the file they are
// given. Signing takes its key and certificate from a cache of identities and returns the
// certificate along with the signature, in the record form that verification reads. The RIFF
// exports share one reader and one verification routine, so a descriptor's verified flag and the
// verify export follow the same rule.
constexpr const char *kTag = LibraryFrame::kTag;
constexpr int32_t kOk = 0;
constexpr int32_t kFailure = -1;
// Where an export uses both codes, they differ: tavrixVerifySignature gives -1 when the check
// could not be carried out and -4 when it ran and did not succeed.
constexpr int32_t kNotAccepted = -4;

// The exports cast uint64_t sizes straight to size_t. With a 32-bit size_t a size of 4294967312
// would silently become 16, so such a build is stopped here.
static_assert(sizeof(size_t) >= sizeof(uint64_t), "sizes of the C interface are 64-bit");

// One AES block: the IV in front of every blob, and the padding unit.
constexpr uint64_t kBlock = 16;

LibraryFrame &frame() { return LibraryFrame::instance(); }

// Null becomes the empty text, so the classes below get a valid string. Where the result is used
// as text(x).c_str() inside a call, the temporary lives until that call has returned.
std::string text(const char *value) { return value != nullptr ? value : ""; }


// The library's store; null when the library could not be set up.
CertStore *libraryStore() {
    // The set-up is started on demand, so the store exports need no other call before them.
    if (!frame().ensureSetUp()) return nullptr;
    GlobalVars *globals = frame().globals();
    // The globals keep ownership; callers use the pointer for the current request and must not
    // delete it.
    return globals != nullptr ? globals->certStore.get() : nullptr;
}

int32_t okOrNotAccepted(bool ok) { return ok ? kOk : kNotAccepted; }

// The identities of the signing requests; null when the library could not
// be set up.
Crypto::SigningIdentityCache *signingIdentities() {
    // Unlike libraryStore, this does not start the set-up, so a caller has to run ensureSetUp
    // first or may get null.
    GlobalVars *globals = frame().globals();
    return globals != nullptr ? globals->signingIdentities.get() : nullptr;
}

// A host text for a log line with its secrets (private keys, passwords)
// shown as "***"; a text that does not parse shows only its size.
std::string redactedForLog(const char *value) {
    // The word null keeps a missing text apart from an empty one in the log.
    if (value == nullptr) return "null";
    nlohmann::json parsed;
    if (!ConfigurationObjects::parseJsonText(value, parsed)) {
        // Secrets can only be found by their place in parsed JSON. A broken text of 40 bytes is
        // therefore logged as "<40 characters>" and none of its content is shown.
        return "<" + std::to_string(std::strlen(value)) + " characters>";
    }
    // Works on the parsed copy; the host's own text is not touched.
    ConfigurationObjects::redactSecrets(parsed);
    return ConfigurationObjects::dumpJsonText(parsed, -1);
}

// Borrows the certificate, which the caller still has to keep alive and release. On false, json is
// left as it was, so a caller can skip the entry and go on.
bool describePem(X509 *certificate, std::string &json) {
    ConfigurationObjects::CertificateDescriptor descriptor;
    if (certificate == nullptr || !Crypto::getCertificateDescriptor(certificate, descriptor)) return false;
    json = descriptor.serialize(-1);
    return true;
}

// runExport for the exports that answer with the calling thread's result
// text: a failure gives the empty text.
template <class F> const char *runTextExport(const char *exportName, F &&body) noexcept {
    // Null is only the failure mark between the two lines: a body that completes returns the
    // pointer from setResultText, so the empty text is set here only when the body did not get
    // that far.
    const char *result = runExport(exportName, static_cast<const char *>(nullptr), std::forward<F>(body));
    return result != nullptr ? result : LibraryFrame::setResultText("");
}

// Texts the reader handed over, freed whatever the outcome.
struct ReaderText {
    // The reader stores its array through the address of this field. It has to come from new[],
    // because the destructor releases it with delete[].
    char *value = nullptr;
    ReaderText() = default;
    // A copy would hold the same array and free it a second time, so copying is ruled out.
    ReaderText(const ReaderText &) = delete;
    ReaderText &operator=(const ReaderText &) = delete;
    // Deleting null does nothing, so a text the reader never filled in needs no special case.
    ~ReaderText() { delete[] value; }
    // Returns a copy that stays valid after the array is freed.
    std::string str() const { return value != nullptr ? value : ""; }
};

// The reader of the RIFF exports: the one plugged into the seam (the
// library's set-up plugs its own in, a test may plug another), or else the
// library's own, so that neither export depends on a set-up call before it.
RiffReadFunction riffReader() {
    // Fetched once into a local, so the function that is tested is also the one returned, even if
    // the seam is given another reader in between.
    RiffReadFunction reader = currentRiffReader();
    return reader ? reader : RiffReadFunction(&RiffUtils::read);
}

// The output pointers are null because only the verdict is wanted here. The verifier is made anew
// for each file, so no state passes from one check to the next, and the reader's return value
// alone decides the result.
int32_t internalVerifyRiff(const std::string &fileName) {
    RiffReadFunction reader = riffReader();
    MyVerifier verifier;
    bool ok = reader(fileName.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, &verifier, false, nullptr, nullptr,
                     kRiffReaderOwnBound, nullptr);
    return ok ? kOk : kNotAccepted;
}

// The bytes of a hexadecimal signature text; none for text that is empty,
// odd-length or not hexadecimal.
std::vector<uint8_t> signatureBytes(const std::string &hex) {
    // Two digits make one byte, and the extra byte keeps the buffer from being empty: "AB12" gets
    // room for 3 bytes and uses 2, an empty text gets room for 1 and uses none.
    std::vector<uint8_t> bytes(hex.size() / 2 + 1);
    size_t count = Utils::hexToBinary(hex.c_str(), bytes.data());
    // Cuts the buffer to what was really decoded. A count of 0 leaves it empty, which
    // tavrixVerifySignature has to allow for before it passes the pointer on.
    bytes.resize(count);
    return bytes;
}

}  // namespace

extern "C" {

// ---- certificate store ----

TAVRIX_API int32_t tavrixOpenCertStore(const char *fileName, const char *passwordHex) {
    // The second argument is the result when the body throws, so a host cannot tell an exception
    // from a store that did not load.
    return runExport("tavrixOpenCertStore", kNotAccepted, [&] {
        CertStore *store = libraryStore();
        return okOrNotAccepted(store != nullptr && store->load(text(fileName).c_str(), text(passwordHex).c_str()));
    });
}

TAVRIX_API int32_t tavrixCreateCertStore(const char *fileName, const char *passwordHex) {
    return runExport("tavrixCreateCertStore", kNotAccepted, [&] {
        CertStore *store = libraryStore();
        return okOrNotAccepted(store != nullptr && store->create(text(fileName).c_str(), text(passwordHex).c_str()));
    });
}

TAVRIX_API int32_t tavrixSetCertStore(const uint8_t *image, uint64_t size, const char *passwordHex) {
    return runExport("tavrixSetCertStore", kNotAccepted, [&] {
        CertStore *store = libraryStore();
        if (store == nullptr || image == nullptr) return kNotAccepted;
        return okOrNotAccepted(store->loadFromMemory(image, static_cast<size_t>(size), text(passwordHex).c_str()));
    });
}

TAVRIX_API int32_t tavrixCloseCertStore(void) {
    return runExport("tavrixCloseCertStore", kOk, [] {
        // Closing without a store still reports success, since the state the host asked for
        // already holds. Because the store is fetched through libraryStore, even this call may
        // start the set-up.
        if (CertStore *store = libraryStore()) store->close();
        return kOk;
    });
}

TAVRIX_API int32_t tavrixSetCertStoreCertificatePem(const char *id, const char *certificatePem,
                                                    const char *privateKeyPem, const char *tags) {
    return runExport("tavrixSetCertStoreCertificatePem", kNotAccepted, [&] {
        CertStore *store = libraryStore();
        return okOrNotAccepted(store != nullptr &&
                               store->setCertificatePem(text(id).c_str(), text(certificatePem).c_str(),
                                                        text(privateKeyPem).c_str(), text(tags).c_str()));
    });
}

TAVRIX_API int32_t tavrixSetCertStoreCertificateP12(const char *id, const uint8_t *pkcs12, uint64_t size,
                                                    const char *pkcs12Password, const char *tags) {
    return runExport("tavrixSetCertStoreCertificateP12", kNotAccepted, [&] {
        CertStore *store = libraryStore();
        // Only the container bytes are checked for null; the id, password and tags go through
        // text() and may be null, in which case the store gets empty texts.
        if (store == nullptr || pkcs12 == nullptr) return kNotAccepted;
        return okOrNotAccepted(store->setCertificateP12(text(id).c_str(), pkcs12, static_cast<size_t>(size),
                                                        text(pkcs12Password).c_str(), text(tags).c_str()));
    });
}

TAVRIX_API int32_t tavrixSetCertStoreCertificateTags(const char *id, const char *tags) {
    return runExport("tavrixSetCertStoreCertificateTags", kNotAccepted, [&] {
        CertStore *store = libraryStore();
        return okOrNotAccepted(store != nullptr && store->setCertificateTags(text(id).c_str(), text(tags).c_str()));
    });
}

TAVRIX_API int32_t tavrixDeleteCertStoreCertificate(const char *id) {
    return runExport("tavrixDeleteCertStoreCertificate", kNotAccepted, [&] {
        CertStore *store = libraryStore();
        return okOrNotAccepted(store != nullptr && store->deleteCertificate(text(id).c_str()));
    });
}

TAVRIX_API const char *tavrixGetCertStoreCertificatePem(const char *id) {
    return runTextExport("tavrixGetCertStoreCertificatePem", [&] {
        LibraryFrame::setResultText("");
        std::string pem;
        CertStore *store = libraryStore();
        // A failed lookup could leave part of a text behind, so it is cleared and failure gives
        // the empty text.
        if (store == nullptr || !store->getCertificatePem(text(id), pem)) pem.clear();
        return LibraryFrame::setResultText(pem);
    });
}

TAVRIX_API const char *tavrixGetCertStoreDescriptor(void) {
    return runTextExport("tavrixGetCertStoreDescriptor", [] {
        LibraryFrame::setResultText("");
        ConfigurationObjects::CertStoreDescriptor descriptor;
        CertStore *store = libraryStore();
        // Without a usable store the cleared descriptor is still serialised. The host gets the
        // text of an empty record here, whereas tavrixQueryCertStoreContents answers a failure
        // with an empty text.
        if (store == nullptr || !store->getDescriptor(descriptor, true)) descriptor.clear();
        return LibraryFrame::setResultText(descriptor.serialize(-1));
    });
}

TAVRIX_API const char *tavrixQueryCertStoreContents(const char *fileName, const char *passwordHex) {
    return runTextExport("tavrixQueryCertStoreContents", [&] {
        LibraryFrame::setResultText("");
        // The outcome is not needed, because the store read below is a local one and does not come
        // from the globals.
        frame().ensureSetUp();
        const std::string file = text(fileName);
        // A separate store for this call only: the file is loaded into it, so the library's own
        // store keeps whatever it has open.
        CertStore store;
        if (!store.load(file.c_str(), text(passwordHex).c_str())) {
            if (ILogger *logger = frame().logger())
                logger->error(kTag, "cannot load certificate store '%s'", file.c_str());
            return LibraryFrame::setResultText("");
        }
        ConfigurationObjects::CertStoreDescriptor descriptor;
        if (!store.getDescriptor(descriptor, true)) {
            if (ILogger *logger = frame().logger())
                logger->error(kTag, "failed to obtain descriptor for certificate store '%s'", file.c_str());
            return LibraryFrame::setResultText("");
        }
        return LibraryFrame::setResultText(descriptor.serialize(-1));
    });
}

TAVRIX_API int32_t tavrixImportCertStoreElementFromCertStore(const char *targetId, const char *sourceId,
                                                             const char *sourceFileName,
                                                             const char *sourcePasswordHex, const char *tags) {
    return runExport("tavrixImportCertStoreElementFromCertStore", kNotAccepted, [&] {
        CertStore *target = libraryStore();
        // Checked before the source is opened, so no file is read when there is nowhere to put the
        // element.
        if (target == nullptr) return kNotAccepted;
        const std::string source = text(sourceId);
        // Source and target are different objects, so loading the source file does not replace the
        // store being imported into.
        CertStore store;
        if (!store.load(text(sourceFileName).c_str(), text(sourcePasswordHex).c_str())) return kNotAccepted;
        std::string chosenTags = text(tags);
        // Null and empty tags both mean that the source element's tags are taken over. An element
        // tagged "x" and imported with "" keeps "x", so an import cannot be used to drop tags.
        // When no element has the id, the tags stay empty and the reads below decide the outcome.
        if (chosenTags.empty()) {
            ConfigurationObjects::CertStoreDescriptor descriptor;
            if (store.getDescriptor(descriptor, false)) {
                for (const auto &element : descriptor.certificates) {
                    if (element.id == source) {
                        chosenTags = element.tags;
                        break;
                    }
                }
            }
        }
        std::string certificatePem;
        std::string privateKeyPem;
        // Both halves are required: an element that has a certificate but no private key is not
        // imported, and the target is left unchanged.
        if (!store.getCertificatePem(source, certificatePem) || !store.getPrivateKeyPem(source, privateKeyPem) ||
            certificatePem.empty() || privateKeyPem.empty()) {
            return kNotAccepted;
        }
        // The element is stored under the target id, which may differ from its id in the source.
        return okOrNotAccepted(target->setCertificatePem(text(targetId).c_str(), certificatePem.c_str(),
                                                         privateKeyPem.c_str(), chosenTags.c_str()));
    });
}

// ---- password encryption ----

TAVRIX_API int64_t tavrixEncrypt(const uint8_t *source, uint64_t size, uint8_t *destination,
                                 const char *passwordHex) {
    // The return type is written out because the body returns both int32_t constants and an
    // int64_t count, from which the compiler could not deduce one type.
    return runExport("tavrixEncrypt", static_cast<int64_t>(kNotAccepted), [&]() -> int64_t {
        // A null source is accepted only for an empty text. The upper limit leaves room for the 32
        // bytes that the IV and the padding can add, so adding them cannot wrap around.
        if (destination == nullptr || (source == nullptr && size > 0) || size > SIZE_MAX - 2 * kBlock) {
            return kNotAccepted;
        }
        std::unique_ptr<unsigned char[]> key;
        if (!Crypto::keyFromHexPassword(passwordHex, key)) return kNotAccepted;
        std::unique_ptr<Crypto::Transformer> encryptor = Crypto::newEncryptor(Crypto::kCryptoAes256Cbc, key.get(), 256);
        // The key buffer is released as soon as the transformer exists, also when its creation
        // failed. The transformer must therefore not depend on this buffer later.
        key.reset();
        if (encryptor == nullptr) {
            if (ILogger *logger = frame().logger()) logger->error(kTag, "newEncryptor failed");
            return kNotAccepted;
        }
        // The cipher writes exactly the IV plus the padded text, which is
        // the destination size the header promises.
        size_t written = 0;
        // Gives the cipher a valid address when the host passes null with size 0.
        static const uint8_t kNothing = 0;
        // A text of 20 bytes is padded to 32 and gives 48 with the IV; one of 16 bytes also gives
        // 48, since a full block of padding is added. Even an empty text gives 32, so a count of 0
        // can only mean failure.
        if (!encryptor->transform(source != nullptr ? source : &kNothing, static_cast<size_t>(size), 0, destination,
                                  written) ||
            written == 0) {
            return kNotAccepted;
        }
        return static_cast<int64_t>(written);
    });
}

TAVRIX_API int64_t tavrixDecrypt(const uint8_t *source, uint64_t size, uint8_t *destination,
                                 const char *passwordHex) {
    // By the size check below, 48 bytes are accepted, 40 are refused as no multiple of 16, and 16
    // are refused because they would be an IV with nothing after it.
    return runExport("tavrixDecrypt", static_cast<int64_t>(kNotAccepted), [&]() -> int64_t {
        // A blob is the IV and at least one whole cipher block.
        if (source == nullptr || size < 2 * kBlock || size % kBlock != 0 || size > SIZE_MAX - 2 * kBlock) {
            return kNotAccepted;
        }
        std::unique_ptr<unsigned char[]> key;
        if (!Crypto::keyFromHexPassword(passwordHex, key)) return kNotAccepted;
        std::unique_ptr<Crypto::Transformer> decryptor = Crypto::newDecryptor(Crypto::kCryptoAes256Cbc, key.get(), 256);
        key.reset();
        if (decryptor == nullptr) {
            if (ILogger *logger = frame().logger()) logger->error(kTag, "newDecryptor failed");
            return kNotAccepted;
        }
        // The cipher may write a block beyond the clear text before the
        // padding check; it works in a buffer of our own so that the host's
        // destination only ever receives the clear bytes.
        std::vector<uint8_t> clear(static_cast<size_t>(size));
        size_t written = 0;
        // A failed transform returns before the copy, so the host's destination is not written
        // with unchecked bytes.
        if (!decryptor->transform(source, static_cast<size_t>(size), 0, clear.data(), written)) return kNotAccepted;
        // A destination is needed only when there is something to copy. A blob made from an empty
        // text decrypts to 0 bytes and succeeds even with a null destination.
        if (written > 0) {
            if (destination == nullptr) return kNotAccepted;
            std::memcpy(destination, clear.data(), written);
        }
        std::fill(clear.begin(), clear.end(), 0);
        // Here 0 is a valid result, unlike in tavrixEncrypt; only negative values mean failure.
        return static_cast<int64_t>(written);
    });
}

// ---- FIPS ----

TAVRIX_API int32_t tavrixSetFipsCrypto(const char *settingsJson) {
    return runExport("tavrixSetFipsCrypto", kNotAccepted, [&] {
        frame().ensureSetUp();
        if (ILogger *logger = frame().logger()) logger->debug(kTag, "tavrixSetFipsCrypto()");
        frame().noteTooDeepJson("tavrixSetFipsCrypto", "settingsJson", settingsJson);
        ConfigurationObjects::FipsCryptoSettings settings;
        // Settings that cannot be read give -1, while settings that were read but whose provider
        // did not load give -4, so a host can tell a bad text from a bad installation.
        if (!ConfigurationObjects::deserializeRecord(settingsJson, settings)) {
            if (ILogger *logger = frame().logger())
                logger->error(kTag, "cannot deserialize crypto engine parameters '%s'", text(settingsJson).c_str());
            return kFailure;
        }
        // Switching off loads nothing: the default provider stays in use.
        if (!settings.enabled) return kOk;
        return okOrNotAccepted(Crypto::loadFipsProvider(settings.path.c_str(), settings.debug,
                                                        settings.curves.c_str(), settings.ciphers.c_str()));
    });
}

// The answer is a yes or no, not a status: 1 means validated, and 0 means not validated or that
// the query failed.
TAVRIX_API int32_t tavrixIsCryptoFipsValidated(void) {
    return runExport("tavrixIsCryptoFipsValidated", 0, [] {
        if (ILogger *logger = frame().logger()) logger->debug(kTag, "tavrixIsCryptoFipsValidated()");
        return Crypto::isFipsValidated() ? 1 : 0;
    });
}

// ---- signatures and certificate descriptions ----

TAVRIX_API const char *tavrixGenerateSignature(const uint8_t *bytes, uint64_t size, const char *certificateJson) {
    return runTextExport("tavrixGenerateSignature", [&] {
        LibraryFrame::setResultText("");
        // Has to come before signingIdentities below, which does not start the set-up itself.
        frame().ensureSetUp();
        frame().noteTooDeepJson("tavrixGenerateSignature", "certificateJson", certificateJson);
        ConfigurationObjects::SecurityCertificate signing;
        if (!ConfigurationObjects::deserializeRecord(certificateJson, signing)) {
            // The text carries a private key.
            if (ILogger *logger = frame().logger())
                logger->error(kTag, "cannot deserialize '%s'", redactedForLog(certificateJson).c_str());
            return LibraryFrame::setResultText("");
        }
        // An empty message may be signed with a null pointer; null with a size above 0 is refused
        // before any identity is looked up.
        if (bytes == nullptr && size > 0) return LibraryFrame::setResultText("");
        // A host signs with the same texts again and again: they are read
        // and decoded once, and again only when what they name changes.
        std::shared_ptr<Crypto::HeldSigningIdentity> held;
        if (Crypto::SigningIdentityCache *cache = signingIdentities()) {
            // The shared pointer keeps the entry alive for this request, whatever the cache does
            // with it meanwhile.
            held = cache->identityFor(signing.certificate, signing.key);
        } else {
            // Without a cache the identity is made for this one request and then follows the same
            // path, only without being reused.
            held = std::make_shared<Crypto::HeldSigningIdentity>(signing.certificate, signing.key);
        }
        std::string errorText;
        // The certificate, the key and the returned PEM text are all taken from this one identity.
        // Asking held again later could give a newer one, and the signature would then not match
        // the certificate sent with it.
        const std::shared_ptr<const Crypto::SigningIdentity> identity = held->current(&errorText);
        std::unique_ptr<unsigned char[]> signature;
        size_t signatureLength = 0;
        static const uint8_t kNothing = 0;
        // The null check comes first, because the call after it uses the identity. Either step can
        // fill errorText, so the one log line serves both.
        if (identity == nullptr ||
            !Crypto::signUsingCertificate(bytes != nullptr ? bytes : &kNothing, static_cast<size_t>(size),
                                          identity->certificate(), identity->privateKey(), signature, signatureLength,
                                          errorText)) {
            // A host signs again and again with the same texts, each request
            // failing alike: held back after the first of a window. The
            // text names files and store ids, never a key's text.
            logRepeatedLine(processLineThrottle(), processThrottleNowMs, kLogError, kTag,
                            "tavrixGenerateSignature cannot sign: %s", Utils::logSafe(errorText, 400).c_str());
            return LibraryFrame::setResultText("");
        }
        ConfigurationObjects::SecureSignature result;
        // Returns the PEM of the certificate that signed, not the text the host passed in.
        // tavrixVerifySignature refuses references, so the record has to carry the certificate
        // itself.
        result.certificate = identity->certificatePem();
        // Each byte becomes two digits, so a signature of 256 bytes gives a text of 512
        // characters; signatureBytes turns it back.
        result.signature = Utils::binaryToHex(signature.get(), signatureLength);
        return LibraryFrame::setResultText(result.serialize(-1));
    });
}

TAVRIX_API int32_t tavrixVerifySignature(const uint8_t *bytes, uint64_t size, const char *signatureJson) {
    return runExport("tavrixVerifySignature", kFailure, [&] {
        frame().ensureSetUp();
        frame().noteTooDeepJson("tavrixVerifySignature", "signatureJson", signatureJson);
        ConfigurationObjects::SecureSignature signature;
        if (!ConfigurationObjects::deserializeRecord(signatureJson, signature)) {
            if (ILogger *logger = frame().logger())
                logger->error(kTag, "cannot deserialize '%s'", text(signatureJson).c_str());
            return kFailure;
        }
        // The certificate travels with the signature, from whoever sent it:
        // a reference in it would have this process open a file that sender
        // names, so only an embedded PEM text is verified against, as for a
        // signed file.
        Crypto::Verifier verifier;
        // The order matters: the empty test protects the look at the first character, and the '@'
        // test has to run before init is given the text.
        if (signature.certificate.empty() || signature.certificate[0] == '@' ||
            !verifier.init(signature.certificate.c_str())) {
            if (ILogger *logger = frame().logger())
                logger->error(kTag, "verifier cannot open certificate from '%s'", text(signatureJson).c_str());
            return kFailure;
        }
        // Null with a size above 0 is a faulty request, not a wrong signature, hence -1.
        if (bytes == nullptr && size > 0) return kFailure;
        // For an empty message update is skipped, and the signature is checked over zero bytes.
        if (size > 0 && !verifier.update(bytes, static_cast<size_t>(size))) return kNotAccepted;
        std::vector<uint8_t> signed_ = signatureBytes(signature.signature);
        static const uint8_t kNothing = 0;
        // A signature text that is not valid hexadecimal arrives here as length 0 with a valid
        // address. It is not reported separately: the check does not succeed and the host gets -4.
        bool valid = verifier.finish(signed_.empty() ? &kNothing : signed_.data(), signed_.size());
        return valid ? kOk : kNotAccepted;
    });
}

TAVRIX_API const char *tavrixGetCertificateDescriptorFromPem(const char *pem) {
    return runTextExport("tavrixGetCertificateDescriptorFromPem", [&] {
        LibraryFrame::setResultText("");
        frame().ensureSetUp();
        Crypto::CertificateListPtr certificates = Crypto::loadCertificatesFromPem(text(pem).c_str());
        std::string json;
        // The list must be known to exist and to hold an entry before front() may be called. Only
        // the first certificate is described; tavrixGetArrayOfCertificateDescriptorsFromPem covers
        // the whole text.
        if (certificates != nullptr && !certificates->empty() && describePem(certificates->front(), json)) {
            return LibraryFrame::setResultText(json);
        }
        return LibraryFrame::setResultText("");
    });
}

TAVRIX_API const char *tavrixGetArrayOfCertificateDescriptorsFromPem(const char *pem) {
    return runTextExport("tavrixGetArrayOfCertificateDescriptorsFromPem", [&] {
        LibraryFrame::setResultText("");
        frame().ensureSetUp();
        Crypto::CertificateListPtr certificates = Crypto::loadCertificatesFromPem(text(pem).c_str());
        std::string array;
        if (certificates != nullptr) {
            for (X509 *certificate : *certificates) {
                std::string json;
                // A certificate that cannot be described is left out without a gap, so positions
                // in the array need not match positions in the PEM text.
                if (!describePem(certificate, json)) continue;
                // The text built so far tells whether this is the first entry: descriptors A and B
                // give "[A", then "[A,B", and the bracket is closed after the loop.
                array += array.empty() ? "[" : ",";
                array += json;
            }
        }
        // With nothing described the result is the empty text, not "[]", so a host has to test for
        // that before parsing.
        if (!array.empty()) array += "]";
        return LibraryFrame::setResultText(array);
    });
}

// ---- signed RIFF/WAVE files ----

TAVRIX_API int32_t tavrixVerifyRiff(const char *fileName) {
    return runExport("tavrixVerifyRiff", kNotAccepted, [&] {
        const std::string file = text(fileName);
        if (ILogger *logger = frame().logger()) logger->debug(kTag, "tavrixVerifyRiff(%s)", file.c_str());
        return internalVerifyRiff(file);
    });
}

TAVRIX_API const char *tavrixGetRiffDescriptor(const char *fileName) {
    return runTextExport("tavrixGetRiffDescriptor", [&] {
        if (ILogger *logger = frame().logger()) logger->debug(kTag, "tavrixGetRiffDescriptor()");
        LibraryFrame::setResultText("");
        ConfigurationObjects::RiffDescriptor descriptor;
        descriptor.file = text(fileName);

        // The counts start at 0 and the texts at null, so whatever a failing reader does not write
        // shows up as 0 or empty in the descriptor.
        int32_t channels = 0;
        uint64_t sampleCount = 0;
        ReaderText meta;
        ReaderText certificatePem;
        ReaderText signature;
        // This pass collects the contents and is given no verifier, so its success says only that
        // the file could be read.
        const bool readOk =
            riffReader()(descriptor.file.c_str(), &channels, nullptr, nullptr, &sampleCount, &meta.value, nullptr, true,
                         &certificatePem.value, &signature.value, kRiffReaderOwnBound, nullptr);
        // Verification reads the file a second time, and is skipped when the first read already
        // failed.
        descriptor.verified = readOk && internalVerifyRiff(descriptor.file) == kOk;
        descriptor.channels = channels;
        // The descriptor's field is 32-bit, so larger counts are capped: 3000000000 is reported as
        // 2147483647 instead of turning negative.
        descriptor.sampleCount = sampleCount > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX
                                                                                 : static_cast<int32_t>(sampleCount);
        descriptor.meta = meta.str();
        descriptor.certPem = certificatePem.str();
        descriptor.signature = signature.str();
        // Described only when the file holds a certificate itself, never a
        // reference that would make the library read what the file names.
        if (!descriptor.certPem.empty() && descriptor.certPem[0] != '@') {
            X509 *certificate = Crypto::loadCertificateFromPem(descriptor.certPem.c_str());
            // Failure here empties only the nested certificate description; the other fields are
            // still returned.
            if (certificate == nullptr || !Crypto::getCertificateDescriptor(certificate, descriptor.certDescriptor)) {
                descriptor.certDescriptor.clear();
            }
            // The certificate was loaded for this call and belongs to it, so it is released
            // whether or not it could be described.
            Crypto::freeX509(certificate);
        }
        // Reached after a failed read too: the host then gets a descriptor with the file name and
        // verified set to false, not an empty text.
        return LibraryFrame::setResultText(descriptor.serialize(-1));
    });
}

}  // extern "C"
