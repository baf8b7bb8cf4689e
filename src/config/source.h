#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "config/configuration_object_base.h"

namespace ConfigurationObjects {

// A talker, by node id and alias (elements of a group's "ignoreSources").
class Source : public ConfigurationObjectBase {
public:
    std::string nodeId;
    std::string alias;

    // Not in JSON: zero after construction, reset and read; the group fills
    // them when it is configured (nodeId parsed as a UUID, and alias cut or
    // blank-padded to 16 bytes).
    std::array<uint8_t, 16> parsedNodeId{};
    std::array<uint8_t, 16> parsedAlias{};

    void clear();
    // Does nothing (not even the example flag).
    void fillExample() override;
};
TAVRIX_DECLARE_RECORD_JSON(Source)

} // namespace ConfigurationObjects
