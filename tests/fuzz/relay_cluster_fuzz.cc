// Relay cluster texts: a JSON cluster record read from arbitrary bytes goes
// through the link's tracker building and its same-cluster test.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/zuvanpoint_cluster.h"
#include "ignoring_leaf_target.h"
#include "relay/leaf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static IgnoringLeafTarget target;
    static Leaf *link = new Leaf(&target, nullptr, "device", "node");
    ConfigurationObjects::ZuvanpointCluster cluster;
    const std::string text(reinterpret_cast<const char *>(data), size);
    if (!ConfigurationObjects::deserializeRecord(text.c_str(), cluster)) return 0;
    link->setCluster(cluster);
    (void)link->hasSameCluster(cluster);
    (void)link->currentZuvanpointHost();
    (void)link->currentZuvanpointAddress();
    return 0;
}
