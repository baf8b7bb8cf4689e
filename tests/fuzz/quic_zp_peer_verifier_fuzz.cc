// The QUIC peer-chain check on arbitrary DER lists. Input: a flags byte, then
// entries of a 2-byte big-endian length and that many bytes. Flag bit 0 puts
// a valid leaf (issued by the trusted test authority for 127.0.0.1) in
// front, bit 1 checks the name "127.0.0.1", bit 2 "relay.example". A list
// accepted must begin with a certificate the authority issued.
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "relay/quic_zp_peer_verifier.h"
#include "support/test_certificates.h"

namespace {

struct Trust {
    TestCertificate authority = TestCertificate::selfSigned([] {
        CertificateOptions options;
        options.isCa = true;
        options.subject = {{"CN", "fuzz authority"}};
        return options;
    }());
    TestCertificate leaf = TestCertificate::signedBy(authority, [] {
        CertificateOptions options;
        options.serial = 2;
        options.ipAddresses = {"127.0.0.1"};
        return options;
    }());
    std::vector<uint8_t> leafDer;
    X509_STORE *store = X509_STORE_new();

    Trust() {
        X509_STORE_add_cert(store, authority.certificate());
        unsigned char *der = nullptr;
        const int length = i2d_X509(leaf.certificate(), &der);
        if (length > 0) leafDer.assign(der, der + length);
        OPENSSL_free(der);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Trust trust;
    if (size == 0) return 0;
    const uint8_t flags = data[0];
    std::vector<QuicZpPeerVerifier::Der> chain;
    if ((flags & 1) != 0) chain.push_back({trust.leafDer.data(), trust.leafDer.size()});
    size_t at = 1;
    while (at + 2 <= size) {
        const size_t length = (static_cast<size_t>(data[at]) << 8) | data[at + 1];
        at += 2;
        const size_t take = length < size - at ? length : size - at;
        chain.push_back({data + at, take});
        at += take;
    }
    const std::string name = (flags & 2) != 0 ? "127.0.0.1" : (flags & 4) != 0 ? "relay.example" : "";
    QuicZpPeerVerifier verifier(trust.store, name);
    std::string error;
    const bool accepted = verifier.verify(chain, error);
    if (!accepted && error.empty()) abort();
    // Only the authority's leaf passes, and never under a name it lacks.
    if (accepted && ((flags & 1) == 0 || (flags & 6) == 4)) {
        const bool sameLeaf = !chain.empty() && chain[0].length == trust.leafDer.size() &&
                              std::equal(trust.leafDer.begin(), trust.leafDer.end(), chain[0].bytes);
        if (!sameLeaf || (flags & 6) == 4) abort();
    }
    return 0;
}
