#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

typedef struct x509_store_st X509_STORE;

// Checks a QUIC peer's certificate chain with OpenSSL, as a TLS link checks
// its server: against a store (the tracker's CA certificates and the system
// roots) and, when a name is given, the name or address the leaf must carry.
class QuicZpPeerVerifier {
public:
    struct Der {
        const uint8_t *bytes;
        size_t length;
    };
    // `store` gains a reference; null accepts nothing.
    QuicZpPeerVerifier(X509_STORE *store, std::string expectedName);
    ~QuicZpPeerVerifier();
    QuicZpPeerVerifier(const QuicZpPeerVerifier &) = delete;
    QuicZpPeerVerifier &operator=(const QuicZpPeerVerifier &) = delete;

    // `chain` leaf first, as the peer sent it; false with `error` set.
    bool verify(const std::vector<Der> &chain, std::string &error) const;

private:
    X509_STORE *store_;
    std::string expectedName_;
};
