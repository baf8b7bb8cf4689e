#pragma once

// Certificate and private-key texts and one-shot signing.
//
// Wherever the crypto layer takes a certificate or key text, the text is PEM
// itself, "@certstore://" + a certificate-store id, or "@file://" + a file
// name (also "@" + a file name that holds no "://"). References are resolved
// by the functions below; "\r\n" line ends are read as "\n".

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "shared/crypto_types.h"

namespace Crypto {

// Answers a certificate-store id with its PEM text in `out`; false when the
// id is unknown.
using PemLookup = std::function<bool(const std::string &id, std::string &out)>;

// The two process-wide lookups behind "@certstore://" (set by initialize;
// empty ones answer every id with false). Thread-safe.
void setPemLookups(PemLookup certificateLookup, PemLookup privateKeyLookup);

// Rewrite a text in place: a store reference becomes the stored PEM (empty
// when unknown), a file reference the file's contents up to its first zero
// byte (empty when platformReadRegularFile refuses it: not a regular file,
// 2 GiB or larger, unreadable); anything else stays. Line ends are then
// normalised.
void resolveCertificateReference(std::string &text);
void resolvePrivateKeyReference(std::string &text);
// The same, giving why a referenced file could not be read
// (RegularFileRead::reason: "it is a FIFO (named pipe), not a regular
// file", "Too many open files", ...); empty when it was read, when it is
// missing, or when the text names no file.
std::string resolveReferenceGivingReason(std::string &text, bool privateKey);
// How resolving a reference went, for a holder that keeps what it read.
struct ReferenceRead {
    // Why a referenced file was refused for what it is (not a regular file,
    // too large: RegularFileRead::reason); empty otherwise.
    std::string unread;
    // The referenced file was not read for what the system did at that
    // moment, not for what the file is (RegularFileRead::failedForNow: it
    // could not be opened, missing by then, no descriptor free, access
    // refused; its read failed; it changed or waited past the bound while
    // it was read). The text is then empty and stands for nothing; `cause`
    // says why (RegularFileRead::reason). A file that is not a regular file
    // or is too large is a judgement of the file, not a failed read.
    bool failed = false;
    std::string cause;
};
ReferenceRead resolveReference(std::string &text, bool privateKey);
// The file a certificate or key text refers to ("@file://name" or "@name"),
// or empty when it names no file.
std::string referencedFileName(const std::string &text);
// Whether the text is a reference that resolution replaces (store or file),
// rather than PEM text itself or text that stays as it is.
bool isResolvedReference(const std::string &text);

// The first certificate of a PEM text whose reference is resolved already,
// or null. The caller frees it.
X509 *decodeCertificatePem(const char *pem, size_t length);
// The unencrypted private key of such a text, or null: an encrypted key
// fails instead of prompting. The caller frees it.
EVP_PKEY *decodePrivateKeyPem(const char *pem, size_t length);
// Certificates and private keys decoded from PEM text by this layer in the
// process so far: every call of the two decoders above, which every loader
// of this layer goes through. A count for tests and benchmarks to see.
uint64_t pemDecodeCount();
// loadCertificateAndKey's error text for a failed step (one of its step
// texts): the step, then " for '<file>'" when configuredText names a file,
// and " (<unread>)" when that file was there but could not be read.
std::string describeFailedStep(const char *step, const std::string &configuredText, const std::string &unread);

// Loads the first certificate of `certificateText` (references resolved),
// and, when asked, its public key and the private key of `privateKeyText`
// (unencrypted PEM; a key text without a key output is not looked at).
// The caller owns what is returned (freeX509 / freeKey). On failure nothing
// stays allocated, the outputs are null and `errorText` says which step
// failed: "PEM_read_bio_X509() failed", "X509_get_pubkey() failed",
// "PEM_read_bio_PrivateKey() failed", followed by " for '<file>'" when the
// text referred to a file, and by " (<reason>)" when that file was there but
// could not be read (RegularFileRead::reason: "it is a FIFO (named pipe),
// not a regular file", "Too many open files", ...). An absent or empty
// certificate text fails with no error text.
bool loadCertificateAndKey(const char *certificateText, const char *privateKeyText, X509 **certificate,
                           EVP_PKEY **publicKey, EVP_PKEY **privateKey, std::string &errorText);

void freeX509(X509 *certificate);
void freeKey(EVP_PKEY *key);

// SHA-256 signature of `length` bytes with `privateKey` (the certificate
// only has to be present). On success `signature` holds `signatureLength`
// bytes; on failure both are reset and `errorText` names the step.
bool signUsingCertificate(const void *data, size_t length, X509 *certificate, EVP_PKEY *privateKey,
                          std::unique_ptr<unsigned char[]> &signature, size_t &signatureLength,
                          std::string &errorText);

// loadCertificateAndKey, then signUsingCertificate.
bool signUsingCertificatePem(const void *data, size_t length, const char *certificateText,
                             const char *privateKeyText, std::unique_ptr<unsigned char[]> &signature,
                             size_t &signatureLength, std::string &errorText);

}  // namespace Crypto
