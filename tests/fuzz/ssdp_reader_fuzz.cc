// Feeds arbitrary datagrams to the SSDP reader of a manager that is not
// started (so nothing is fetched): the service table never passes its cap
// and no request is ever started.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "discovery/discovery_manager.h"
#include "discovery_fuzz_listener.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    DiscoveryManager *manager = &fuzzDiscoveryManager();
    // Heard from 192.0.2.10: notices whose location names that address get
    // past the location rule into the table.
    sockaddr_in sender{};
    sender.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.10", &sender.sin_addr);
    manager->processSsdpDatagram(data, size, reinterpret_cast<const uint8_t *>(&sender), sizeof(sender));
    if (manager->serviceCount() > DiscoveryManager::kMaxServices) abort();
    if (manager->requestsInFlight() != 0) abort();
    return 0;
}
