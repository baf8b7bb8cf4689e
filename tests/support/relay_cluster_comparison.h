#pragma once

#include <algorithm>

#include "config/zuvanpoint_cluster.h"

// How relay link doubles compare clusters in tests: the connection strategy,
// the number of entries and every entry found in the other cluster (host,
// port, protocol, certificate, key, CA texts).
inline bool relayClustersMatch(const ConfigurationObjects::ZuvanpointCluster &a,
                               const ConfigurationObjects::ZuvanpointCluster &b) {
    if (a.connectionStrategy != b.connectionStrategy || a.zuvanpoints.size() != b.zuvanpoints.size()) return false;
    return std::all_of(a.zuvanpoints.begin(), a.zuvanpoints.end(), [&b](const auto &x) {
        return std::any_of(b.zuvanpoints.begin(), b.zuvanpoints.end(), [&x](const auto &y) {
            return x.host.address == y.host.address && x.host.port == y.host.port && x.protocol == y.protocol &&
                   x.certificate == y.certificate && x.certificateKey == y.certificateKey &&
                   x.caCertificates == y.caCertificates;
        });
    });
}
