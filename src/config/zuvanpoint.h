#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/configuration_object_base.h"
#include "config/network_address.h"
#include "config/network_tx_options.h"

namespace ConfigurationObjects {

// One relay server. "host" is required when read. The certificate key is a
// secret, carried in clear in the configuration and redacted in dumps.
class Zuvanpoint : public ConfigurationObjectBase {
public:
    // The relay link refuses any other value; readers carry it unchanged.
    enum Protocol : int32_t {
        zppTls = 0,
        zppWebSocket = 1,
        zppQuic = 2,
    };

    // A host name or address, or a URL whose scheme, port and path the link
    // takes apart.
    NetworkAddress host;
    std::string certificate;
    std::string certificateKey;
    // True whether constructed, cleared or read without the key: an entry
    // built in code never skips server verification by accident.
    bool verifyPeer = true;
    bool allowSelfSignedCertificate = false;
    std::vector<std::string> caCertificates;
    // 0 or less takes the cluster's value.
    int32_t transactionTimeoutMs = 0;
    bool disableMessageSigning = false;
    // 0 or less takes the cluster's value.
    int32_t connectionTimeoutSecs = 0;
    TcpNetworkTxOptions tcpTxOptions;
    std::string sni;
    Protocol protocol = zppTls;
    // WebSocket request path; empty means "/".
    std::string path;
    // Further WebSocket subprotocols, appended after a comma.
    std::string additionalProtocols;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(Zuvanpoint)

} // namespace ConfigurationObjects
