#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/configuration_object_base.h"
#include "config/identity.h"

namespace ConfigurationObjects {

// What a node says about itself on presence groups, and the parts it is made
// of. Unset parts (location, connectivity, power) are written as JSON null so
// that they vanish from the text, and null reads back as unset.
//
// Integer members read any JSON number or boolean (true is 1): a fraction is
// cut toward zero and the result kept modulo the member's width, so a "ts" of
// 2^32 + 1 reads as 1.

// Marks an unset coordinate, altitude, direction or speed.
constexpr double kPresenceValueUnset = -999.999;

// One group the node is on, under which alias.
class PresenceDescriptorGroupItem : public ConfigurationObjectBase {
public:
    std::string groupId;
    std::string alias;
    // Bit set of the node's state on that group; the engine fills it.
    uint16_t status = 0;

    void clear();
    // Sample values; does not set the example flag.
    void fillExample() override;
};
TAVRIX_DECLARE_RECORD_JSON(PresenceDescriptorGroupItem)

// Where the node is. Set when both latitude and longitude are given; reading
// a location without both numbers leaves it unset.
class Location : public ConfigurationObjectBase {
public:
    uint32_t ts = 0;
    double latitude = kPresenceValueUnset;
    double longitude = kPresenceValueUnset;
    double altitude = kPresenceValueUnset;
    double direction = kPresenceValueUnset;
    double speed = kPresenceValueUnset;

    bool isSet() const noexcept { return latitude != kPresenceValueUnset && longitude != kPresenceValueUnset; }

    void clear();
    // Sample values; does not set the example flag.
    void fillExample() override;
};
TAVRIX_DECLARE_RECORD_JSON(Location)

// How well the node is connected; set when type is not 0.
class Connectivity : public ConfigurationObjectBase {
public:
    int32_t type = 0;
    int32_t strength = 0;
    int32_t rating = 0;

    bool isSet() const noexcept { return type != 0; }

    void clear();
    // Sample values; does not set the example flag.
    void fillExample() override;
};
TAVRIX_DECLARE_RECORD_JSON(Connectivity)

// How the node is powered; set only when source, state and level are all
// non-zero.
class Power : public ConfigurationObjectBase {
public:
    int32_t source = 0;
    int32_t state = 0;
    int32_t level = 0;

    bool isSet() const noexcept { return source != 0 && state != 0 && level != 0; }

    void clear();
    // Sample values; does not set the example flag.
    void fillExample() override;
};
TAVRIX_DECLARE_RECORD_JSON(Power)

class PresenceDescriptor : public ConfigurationObjectBase {
public:
    // Only written when true.
    bool self = false;
    uint32_t ts = 0;
    uint32_t nextUpdate = 0;
    Identity identity;
    std::string comment;
    uint32_t disposition = 0;
    std::vector<PresenceDescriptorGroupItem> groupAliases;
    Location location;
    // Free text, typically JSON, carried as a string.
    std::string custom;
    bool announceOnReceive = false;
    Connectivity connectivity;
    Power power;

    void clear();
    // Sample values; does not set the example flag.
    void fillExample() override;
    std::string serialize(int indent = -1) const;
    // Lenient: false only for null, empty or unparsable text (the descriptor
    // is then untouched); a key that is absent or of another type keeps its
    // default.
    bool deserialize(const char *text);
};
TAVRIX_DECLARE_RECORD_JSON(PresenceDescriptor)

} // namespace ConfigurationObjects
