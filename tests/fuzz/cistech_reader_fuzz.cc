// Feeds arbitrary datagrams to the Cistech reader. The first byte picks the
// sender: none, an IPv4 address, or an IPv6 one; the rest is the datagram,
// with the gateway signature written in when the second byte is odd.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "discovery/discovery_manager.h"
#include "discovery_fuzz_listener.h"

namespace {

const uint8_t kGatewaySignature[] = {0x67, 0x76, 0x31, 0x05, 0x5F, 0x72, 0x6F, 0x69, 0x70, 0x04,
                                     0x5F, 0x74, 0x63, 0x70, 0x05, 0x6C, 0x6F, 0x63, 0x61, 0x6C};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    DiscoveryManager *manager = &fuzzDiscoveryManager();
    if (size < 2) return 0;
    sockaddr_storage sender{};
    size_t senderLength = sizeof(sender);
    switch (data[0] % 3) {
    case 0:
        senderLength = 0;
        break;
    case 1: {
        auto &in = reinterpret_cast<sockaddr_in &>(sender);
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(0x7F000001u + data[0]);
        break;
    }
    default:
        sender.ss_family = AF_INET6;
        break;
    }
    std::vector<uint8_t> datagram(data + 2, data + size);
    if ((data[1] & 1) != 0 && datagram.size() >= 33) memcpy(datagram.data() + 13, kGatewaySignature, 20);
    manager->processCistechDatagram(datagram.data(), datagram.size(), reinterpret_cast<const uint8_t *>(&sender),
                                    senderLength);
    if (manager->assetCount() > DiscoveryManager::kMaxAssets) abort();
    return 0;
}
