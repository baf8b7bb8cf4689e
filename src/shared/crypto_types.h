#pragma once

// Forward declarations of the OpenSSL types the crypto layer's headers name,
// so that those headers stay free of OpenSSL includes. The typedefs match the
// library's own (openssl/types.h); repeating a typedef is allowed.

#include <memory>
#include <vector>

typedef struct x509_st X509;
typedef struct x509_store_st X509_STORE;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct evp_md_st EVP_MD;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_method_st SSL_METHOD;

namespace Crypto {

// A list of owned certificates; free with clearCertificateList or
// deleteCertificateList.
using CertificateList = std::vector<X509 *>;

}  // namespace Crypto
