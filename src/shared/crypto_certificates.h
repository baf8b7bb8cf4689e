#pragma once

// Certificate material in the forms the rest of the system needs: lists
// parsed from PEM, descriptions, validity, PKCS#12 contents, PEM texts and
// TLS credentials. Every certificate text may be PEM or a reference (see
// crypto_keys.h). Nothing here logs; failures show in the result or in the
// caller's error text. Any thread.

#include <cstdint>
#include <memory>
#include <string>

#include "shared/crypto_keys.h"
#include "shared/crypto_types.h"

class ByteArray;

namespace ConfigurationObjects {
class CertificateDescriptor;
}

namespace Crypto {

// Frees every certificate and empties the list.
void clearCertificateList(CertificateList &list);
// Frees every certificate and the list itself.
void deleteCertificateList(CertificateList *list);

struct CertificateListDeleter {
    void operator()(CertificateList *list) const { deleteCertificateList(list); }
};
using CertificateListPtr = std::unique_ptr<CertificateList, CertificateListDeleter>;

// Every "-----BEGIN CERTIFICATE-----" ... "-----END CERTIFICATE-----" block
// of the text that parses, in text order. Blocks must be separated by at
// least one character (the one after each end marker is consumed); blocks
// that do not parse are skipped. Null when nothing parses.
CertificateListPtr loadCertificatesFromPem(const char *text);
// The same, telling in `read` how resolving a reference went: a read that
// failed (ReferenceRead::failed) judges nothing of the text, and whoever
// holds what this gives reads it again at its next use.
CertificateListPtr loadCertificatesFromPem(const char *text, ReferenceRead &read);

// The first certificate of the text, or null. The caller frees it.
X509 *loadCertificateFromPem(const char *text);

constexpr int32_t kCertificateValid = 0;
constexpr int32_t kCertificateNotYetValid = 1;
constexpr int32_t kCertificateExpired = 2;

// Against the current second: 1 when notBefore is not yet past (or
// unreadable), else 0 while notAfter is still ahead, else 2. A null
// certificate is 2.
int32_t checkCertificateTimeValidity(X509 *certificate);

// False only for a null certificate. Subject and issuer elements come from
// the name's entries, so a value holding "/" or "=" stays whole.
bool getCertificateDescriptor(X509 *certificate, ConfigurationObjects::CertificateDescriptor &descriptor);

// Eight labelled lines ("subject..........: [...]"), the last without a line
// break; "null certificate" for null.
std::string describeCertificate(X509 *certificate);
// The same for a certificate text, or the loader's error text.
std::string describeCertificatePem(const char *text);

// The certificate and private key of a PKCS#12 blob; a blob without a
// certificate of its own gives the last of its CA certificates (and no key
// when it holds none). The caller frees both. Errors: "d2i_PKCS12_bio()
// failed", "PKCS12_parse() failed".
bool loadPkcs12(const ByteArray &blob, const char *password, X509 **certificate, EVP_PKEY **privateKey,
                std::string &errorText);

// PEM texts; empty for null or a failed write. The key is written
// unencrypted.
std::string certificateToPem(X509 *certificate);
std::string privateKeyToPem(EVP_PKEY *privateKey);

// Installs a certificate (the first of the text), its private key (when
// given) and the rest of the text's certificates as the chain.
bool useCertificateAndKey(SSL_CTX *tlsContext, const char *certificateText, const char *privateKeyText,
                          std::string &errorText);

}  // namespace Crypto
