/*
 * Ties address and port to their JSON keys, with the port bounded to 0..kMaxPort when read.
 */
#include "config/network_address.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(NetworkAddress) {
    return {
        field("address", &NetworkAddress::address),
        field("port", &NetworkAddress::port).inRange(0, kMaxPort),
    };
}

} // namespace ConfigurationObjects
