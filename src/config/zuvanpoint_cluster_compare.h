#pragma once

#include "config/zuvanpoint_cluster.h"

namespace ConfigurationObjects {

// Whether a group whose relay cluster is `other` can share the relay link
// that serves `linkCluster`: equal connection strategies and the same servers
// in any order. Servers match when their host address and port, protocol,
// path, certificate and key, peer verification settings, CA texts (any
// order), time-outs, message signing, TCP priority and SNI are equal.
// Deliberately not compared: the cluster's rollover and time-outs (the
// engine completes every server's time-outs from them first), the extra
// WebSocket subprotocols and the TCP time-to-live.
//
// Entries are paired one to one, so a list that repeats a server matches only
// a list that repeats it as often; the result does not depend on which
// cluster is the link's.
bool sameZuvanpointCluster(const ZuvanpointCluster &linkCluster, const ZuvanpointCluster &other);

} // namespace ConfigurationObjects
