/*
 * Decides whether a QUIC peer's certificate chain is accepted, leaving the building and checking
 * of the chain to OpenSSL. verify() parses the DER entries, the first as the leaf and the rest as
 * untrusted helpers, and checks them against the store referenced since construction. Once the
 * leaf is parsed, each further step runs only while ok holds, and success and failure meet at one
 * shared clean-up.
 */
#include "relay/quic_zp_peer_verifier.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "foundation/network_utils.h"

namespace {

// A peer that sends more than this is not a relay server.
constexpr size_t kMaxChainCertificates = 16;

// The caller owns the result; null stands for an empty, oversized or malformed entry. d2i_X509
// moves cursor past what it consumed, which is how extra bytes show: a 900-byte certificate in a
// 905-byte entry leaves cursor 5 short of the end.
X509 *parseDer(const QuicZpPeerVerifier::Der &der) {
    if (der.bytes == nullptr || der.length == 0 || der.length > static_cast<size_t>(INT32_MAX)) return nullptr;
    const unsigned char *cursor = der.bytes;
    X509 *certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.length));
    // Trailing bytes after the certificate make the entry malformed.
    if (certificate != nullptr && cursor != der.bytes + der.length) {
        X509_free(certificate);
        return nullptr;
    }
    return certificate;
}

}  // namespace

QuicZpPeerVerifier::QuicZpPeerVerifier(X509_STORE *store, std::string expectedName)
    : store_(store), expectedName_(std::move(expectedName)) {
    if (store_ != nullptr) X509_STORE_up_ref(store_);
}

QuicZpPeerVerifier::~QuicZpPeerVerifier() {
    if (store_ != nullptr) X509_STORE_free(store_);
}

bool QuicZpPeerVerifier::verify(const std::vector<Der> &chain, std::string &error) const {
    if (store_ == nullptr) {
        error = "no trust store";
        return false;
    }
    if (chain.empty()) {
        error = "no peer certificate";
        return false;
    }
    if (chain.size() > kMaxChainCertificates) {
        error = "peer certificate chain too long";
        return false;
    }
    X509 *leaf = parseDer(chain[0]);
    if (leaf == nullptr) {
        error = "malformed peer certificate";
        return false;
    }
    STACK_OF(X509) *untrusted = sk_X509_new_null();
    bool ok = untrusted != nullptr;
    for (size_t i = 1; ok && i < chain.size(); ++i) {
        X509 *link = parseDer(chain[i]);
        // The stack owns the certificate only after a successful push; until then it must be freed
        // here.
        if (link == nullptr || sk_X509_push(untrusted, link) <= 0) {
            if (link != nullptr) X509_free(link);
            error = "malformed certificate in the peer chain";
            ok = false;
        }
    }
    X509_STORE_CTX *context = ok ? X509_STORE_CTX_new() : nullptr;
    if (ok && (context == nullptr || X509_STORE_CTX_init(context, store_, leaf, untrusted) != 1)) {
        error = "cannot set up the chain check";
        ok = false;
    }
    if (ok) {
        // The purpose a TLS client checks its server with.
        X509_STORE_CTX_set_default(context, "ssl_server");
        X509_VERIFY_PARAM *parameters = X509_STORE_CTX_get0_param(context);
        if (!expectedName_.empty()) {
            // An address literal is compared with the certificate's IP address entries, a host
            // name with its DNS names, so each needs its own setter.
            const bool literal = Utils::addressFamilyOf(expectedName_.c_str()) >= 0;
            const int named = literal ? X509_VERIFY_PARAM_set1_ip_asc(parameters, expectedName_.c_str())
                                      : X509_VERIFY_PARAM_set1_host(parameters, expectedName_.c_str(), 0);
            if (named != 1) {
                error = "cannot set the expected server name [" + expectedName_ + "]";
                ok = false;
            }
        }
    }
    if (ok && X509_verify_cert(context) != 1) {
        error = X509_verify_cert_error_string(X509_STORE_CTX_get_error(context));
        ok = false;
    }
    // The context borrows leaf and untrusted without owning them, so it is freed before they are.
    if (context != nullptr) X509_STORE_CTX_free(context);
    if (untrusted != nullptr) sk_X509_pop_free(untrusted, X509_free);
    X509_free(leaf);
    return ok;
}
