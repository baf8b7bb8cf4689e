/*
 * Pins when two relay clusters count as the same one: their servers must pair off one to one on
 * the compared settings, whatever their order. Each test starts from the same two-server cluster,
 * alters a copy and compares in both directions, since the answer must not depend on which side
 * comes first. Settings outside the comparison may differ freely.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "config/zuvanpoint_cluster_compare.h"

namespace ConfigurationObjects {
namespace {

// Two CA texts are set because the tests swap, replace, add and remove one of them.
Zuvanpoint server(const std::string &address, int32_t port) {
    Zuvanpoint entry;
    entry.host.address = address;
    entry.host.port = port;
    entry.certificate = "cert";
    entry.certificateKey = "key";
    entry.caCertificates = {"ca1", "ca2"};
    entry.transactionTimeoutMs = 10000;
    entry.connectionTimeoutSecs = 5;
    entry.sni = "relay.example";
    entry.path = "/zp";
    return entry;
}

// The two entries differ only in address and port, which is enough to make them different servers.
ZuvanpointCluster twoServers() {
    ZuvanpointCluster cluster;
    cluster.connectionStrategy = ZuvanpointCluster::csFailback;
    cluster.zuvanpoints = {server("a.example", 7443), server("b.example", 7444)};
    return cluster;
}

using Change = std::function<void(ZuvanpointCluster &)>;

// The change applies to the second entry of the other cluster.
Change onEntry(std::function<void(Zuvanpoint &)> change) {
    // The inner function is captured by copy, since the returned lambda outlives the parameter.
    // Index 1 requires a cluster of at least two servers.
    return [change](ZuvanpointCluster &cluster) { change(cluster.zuvanpoints[1]); };
}

TEST(ZuvanpointClusterCompare, SameServersInAnotherOrderAreTheSameCluster) {
    const ZuvanpointCluster link = twoServers();
    ZuvanpointCluster other = twoServers();
    std::swap(other.zuvanpoints[0], other.zuvanpoints[1]);
    // After the swap entry 0 is b.example, and its CA list now reads ca2, ca1: order is ignored
    // both among servers and among the CA texts of one server.
    std::swap(other.zuvanpoints[0].caCertificates[0], other.zuvanpoints[0].caCertificates[1]);
    EXPECT_TRUE(sameZuvanpointCluster(link, other));
    EXPECT_TRUE(sameZuvanpointCluster(other, link));
    EXPECT_TRUE(sameZuvanpointCluster(ZuvanpointCluster(), ZuvanpointCluster()));
}

TEST(ZuvanpointClusterCompare, EachComparedSettingTellsClustersApart) {
    // Each row changes a single thing, so a failure names the setting that is not compared. The
    // host address row differs only in letter case, b.example against B.example, and still counts
    // as another server.
    const std::vector<std::pair<const char *, Change>> changes = {
        {"connectionStrategy", [](ZuvanpointCluster &c) { c.connectionStrategy = ZuvanpointCluster::csRoundRobin; }},
        {"one more server", [](ZuvanpointCluster &c) { c.zuvanpoints.push_back(server("c.example", 1)); }},
        {"one server less", [](ZuvanpointCluster &c) { c.zuvanpoints.pop_back(); }},
        {"host address", onEntry([](Zuvanpoint &z) { z.host.address = "B.example"; })},
        {"host port", onEntry([](Zuvanpoint &z) { z.host.port = 7445; })},
        {"protocol", onEntry([](Zuvanpoint &z) { z.protocol = Zuvanpoint::zppQuic; })},
        {"path", onEntry([](Zuvanpoint &z) { z.path = "/other"; })},
        {"certificate", onEntry([](Zuvanpoint &z) { z.certificate = "other"; })},
        {"certificateKey", onEntry([](Zuvanpoint &z) { z.certificateKey = "other"; })},
        {"verifyPeer", onEntry([](Zuvanpoint &z) { z.verifyPeer = false; })},
        {"allowSelfSignedCertificate", onEntry([](Zuvanpoint &z) { z.allowSelfSignedCertificate = true; })},
        {"one CA text", onEntry([](Zuvanpoint &z) { z.caCertificates[1] = "ca3"; })},
        {"one CA more", onEntry([](Zuvanpoint &z) { z.caCertificates.push_back("ca3"); })},
        {"one CA less", onEntry([](Zuvanpoint &z) { z.caCertificates.pop_back(); })},
        {"transactionTimeoutMs", onEntry([](Zuvanpoint &z) { z.transactionTimeoutMs = 9999; })},
        {"disableMessageSigning", onEntry([](Zuvanpoint &z) { z.disableMessageSigning = true; })},
        {"connectionTimeoutSecs", onEntry([](Zuvanpoint &z) { z.connectionTimeoutSecs = 6; })},
        {"tcpTxOptions priority", onEntry([](Zuvanpoint &z) { z.tcpTxOptions.priority = priBestEffort; })},
        {"sni", onEntry([](Zuvanpoint &z) { z.sni = "other.example"; })},
    };
    const ZuvanpointCluster link = twoServers();
    for (const auto &[what, change] : changes) {
        // A new copy for each row keeps the changes from adding up, which would let one difference
        // hide a missing check for another.
        ZuvanpointCluster other = twoServers();
        change(other);
        EXPECT_FALSE(sameZuvanpointCluster(link, other)) << what;
        EXPECT_FALSE(sameZuvanpointCluster(other, link)) << what;
    }
}

TEST(ZuvanpointClusterCompare, UncomparedSettingsDoNotMatter) {
    ZuvanpointCluster other = twoServers();
    other.rolloverSecs = 99;
    other.connectionTimeoutSecs = 99;
    other.transactionTimeoutMs = 99;
    other.zuvanpoints[0].additionalProtocols = "extra";
    // Of the transmit options the priority is compared, as the table above shows, but the ttl is
    // not.
    other.zuvanpoints[1].tcpTxOptions.ttl = 64;
    EXPECT_TRUE(sameZuvanpointCluster(twoServers(), other));
}

TEST(ZuvanpointClusterCompare, RepeatedEntriesPairOneToOne) {
    ZuvanpointCluster repeated = twoServers();
    // The clusters are now [a, a] and [a, b]. Each entry of the first has an equal in the second,
    // so a mere search in one direction would call them the same; an entry already paired must not
    // be used again.
    repeated.zuvanpoints[1] = repeated.zuvanpoints[0];
    EXPECT_FALSE(sameZuvanpointCluster(repeated, twoServers()));
    EXPECT_FALSE(sameZuvanpointCluster(twoServers(), repeated));
    EXPECT_TRUE(sameZuvanpointCluster(repeated, repeated));

    ZuvanpointCluster repeatedCa = twoServers();
    // The same one-to-one rule holds for CA texts: ca1, ca1 is not ca1, ca2.
    repeatedCa.zuvanpoints[0].caCertificates = {"ca1", "ca1"};
    EXPECT_FALSE(sameZuvanpointCluster(repeatedCa, twoServers()));
    EXPECT_FALSE(sameZuvanpointCluster(twoServers(), repeatedCa));
}

} // namespace
} // namespace ConfigurationObjects
