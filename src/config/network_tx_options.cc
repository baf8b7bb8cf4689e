/*
 * Binds the two transmit option records to JSON; they share the same members and differ in the ttl
 * taken when none is given.
 */
#include "config/network_tx_options.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(NetworkTxOptions) {
    return {
        field("priority", &NetworkTxOptions::priority).orDefault(priVoice),
        field("ttl", &NetworkTxOptions::ttl).orDefault(1),
    };
}

void NetworkTxOptions::fillExample() {}

// The member pointers name the base class, which owns both fields. The ttl default of -1 must
// agree with the one the constructor sets.
TAVRIX_RECORD_TABLE(TcpNetworkTxOptions) {
    return {
        field("priority", &NetworkTxOptions::priority).orDefault(priVoice),
        field("ttl", &NetworkTxOptions::ttl).orDefault(-1),
    };
}

} // namespace ConfigurationObjects
