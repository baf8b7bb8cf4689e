#pragma once

#include <cstdint>
#include <string>

#include "config/configuration_object_base.h"
#include "config/group.h"
#include "config/network_address.h"

namespace ConfigurationObjects {

// A group another node advertises over SAP: its id, type (1 audio,
// 2 presence, 3 raw) and addresses.
class TavrixDiscoveredGroup : public ConfigurationObjectBase {
public:
    std::string id;
    int32_t type = 0;
    NetworkAddress rx;
    NetworkAddress tx;

    void clear();
    std::string serialize(int indent = -1) const;
    bool deserialize(const char *text);
};
TAVRIX_DECLARE_RECORD_JSON(TavrixDiscoveredGroup)

// A device service reported by the host or heard over SSDP; its type is
// "_zvtvennorilcore._tcp" or "_cheetahs._tcp".
class PlatformDiscoveredService : public ConfigurationObjectBase {
public:
    std::string id;
    std::string type;
    std::string name;
    NetworkAddress address;
    std::string uri;
    uint32_t configurationVersion = 0;

    void clear();
    std::string serialize(int indent = -1) const;
    bool deserialize(const char *text);
};
TAVRIX_DECLARE_RECORD_JSON(PlatformDiscoveredService)

// One talk group a gateway offers: the group configuration with which the
// host can create a group that talks through the gateway. `owner` is the
// device id of a Vennoril device, or the asset's own id.
class TalkgroupAsset : public ConfigurationObjectBase {
public:
    std::string owner;
    Group group;
};

} // namespace ConfigurationObjects
