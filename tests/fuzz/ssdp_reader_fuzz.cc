// Feeds arbitrary datagrams to the SSDP reader of a manager that is not
// started (so nothing is fetched): the service table never passes its cap
// and no request is ever started.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "discovery/discovery_manager.h"
#include "discovery_fuzz_listener.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    DiscoveryManager *manager = &fuzzDiscoveryManager();
    manager->processSsdpDatagram(data, size);
    if (manager->serviceCount() > DiscoveryManager::kMaxServices) abort();
    if (manager->requestsInFlight() != 0) abort();
    return 0;
}
