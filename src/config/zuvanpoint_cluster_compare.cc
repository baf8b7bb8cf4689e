/*
 * Decides whether two relay clusters are alike enough to share one link. The cluster check
 * compares strategies, then pairs the servers through a generic any-order list match, which the
 * server check uses again for its CA texts.
 */
#include "config/zuvanpoint_cluster_compare.h"

#include <cstddef>
#include <string>
#include <vector>

namespace ConfigurationObjects {

namespace {

// True when every element of `a` can be paired with its own equal element of
// `b` (both lists the same length): equality as multisets.
template <class T, class Equal> bool sameElementsAnyOrder(const std::vector<T> &a, const std::vector<T> &b, Equal equal) {
    // Without this check a short list would match any longer list that contains it.
    if (a.size() != b.size()) {
        return false;
    }
    // Marks the elements of b already paired. With a = {X, X} and b = {X, Y}, the first X takes
    // b[0] and the second finds no partner, so the lists differ.
    std::vector<bool> taken(b.size(), false);
    for (const T &wanted : a) {
        bool found = false;
        for (std::size_t i = 0; i < b.size(); ++i) {
            if (!taken[i] && equal(wanted, b[i])) {
                taken[i] = true;
                found = true;
                break;
            }
        }
        if (!found) {
            return false;
        }
    }
    return true;
}

// The host is compared as configured text, without resolving it: one server written once by name
// and once by address counts as two.
bool sameZuvanpointEntry(const Zuvanpoint &a, const Zuvanpoint &b) {
    return a.host.address == b.host.address && a.host.port == b.host.port && a.protocol == b.protocol &&
           a.path == b.path && a.certificate == b.certificate && a.certificateKey == b.certificateKey &&
           a.verifyPeer == b.verifyPeer && a.allowSelfSignedCertificate == b.allowSelfSignedCertificate &&
           sameElementsAnyOrder(a.caCertificates, b.caCertificates,
                                [](const std::string &x, const std::string &y) { return x == y; }) &&
           a.transactionTimeoutMs == b.transactionTimeoutMs && a.disableMessageSigning == b.disableMessageSigning &&
           a.connectionTimeoutSecs == b.connectionTimeoutSecs && a.tcpTxOptions.priority == b.tcpTxOptions.priority &&
           a.sni == b.sni;
}

} // namespace

bool sameZuvanpointCluster(const ZuvanpointCluster &linkCluster, const ZuvanpointCluster &other) {
    return linkCluster.connectionStrategy == other.connectionStrategy &&
           sameElementsAnyOrder(linkCluster.zuvanpoints, other.zuvanpoints, sameZuvanpointEntry);
}

} // namespace ConfigurationObjects
