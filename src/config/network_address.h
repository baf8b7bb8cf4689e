#pragma once

#include <cstdint>
#include <string>

#include "config/configuration_object_base.h"

namespace ConfigurationObjects {

// An address (IP address or host name, as text) and a port; port 0 means
// none given. A port outside 0..65535 refuses the read; the address is not
// checked.
class NetworkAddress : public ConfigurationObjectBase {
public:
    std::string address;
    int32_t port = 0;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(NetworkAddress)

} // namespace ConfigurationObjects
