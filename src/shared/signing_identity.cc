/*
 * Shares a certificate and key by OpenSSL reference counts: the constructor adds one reference to
 * each and the destructor drops it, leaving the caller's own references untouched.
 */
#include "shared/signing_identity.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <utility>

namespace Crypto {

SigningIdentity::SigningIdentity(X509 *certificate, EVP_PKEY *privateKey, std::string certificatePem)
    : certificate_(certificate), privateKey_(privateKey), certificatePem_(std::move(certificatePem)) {
    X509_up_ref(certificate_);
    EVP_PKEY_up_ref(privateKey_);
}

SigningIdentity::~SigningIdentity() {
    EVP_PKEY_free(privateKey_);
    X509_free(certificate_);
}

}  // namespace Crypto
