#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/bridge.h"
#include "config/group.h"
#include "config/group_stats.h"

// One bridge the bridge server keeps alive in the engine.
struct BridgeEntry {
    enum State : int32_t { kError = -1, kNone = 0, kOk = 1, kCreating = 2, kDeleted = 3 };

    std::string id;
    std::string name;
    // The id and name detailText shows (next to what they are compared with).
    std::string detailId;
    std::string detailName;
    int32_t state = kNone;
    // The configured definition changed: delete and create at the next pass.
    bool recreate = false;
    // No longer configured (or not active): delete at the next pass.
    bool notConfigured = false;
    ConfigurationObjects::Bridge bridge;
    // bridge's compact JSON text, kept so that an unchanged document costs
    // one serialisation per bridge, not two.
    std::string bridgeText;
    // This bridge's item of the report's bridge detail as JSON text, and
    // what it was made from: remade only when that changes. detailSerial
    // is new (process-wide) whenever the text is made.
    std::string detailText;
    int32_t detailState = kNone;
    bool detailActive = false;
    bool detailEnabled = false;
    bool detailWithGroups = false;
    std::vector<std::string> detailGroups;
    uint64_t detailSerial = 0;
    std::string nsmNodeId;
    std::string nsmDomainId;
    std::string nsmResourceId;
    bool nsmOwned = false;
    uint64_t nsmLossDeadlineMs = 0;
    uint64_t unhealthySinceMs = 0;
};

// One group the bridge server keeps alive in the engine.
struct GroupEntry {
    enum State : int32_t {
        kError = -1,
        kNone = 0,
        kOk = 1,
        kCreating = 2,
        kJoining = 3,
        kLeft = 4,
        kDisconnected = 5,
        kDeleted = 6,
    };

    // What every report reads comes first, together; the configuration
    // last.
    std::string id;
    std::string name;
    // The id and name detailText shows.
    std::string detailId;
    std::string detailName;
    int32_t state = kNone;
    bool recreate = false;
    bool notConfigured = false;
    uint64_t lastStatsMs = 0;
    // The engine's handle of this group for the in-place traffic read
    // (tavrixReadGroupTraffic); 0 until a read found it.
    uint64_t trafficHandle = 0;
    ConfigurationObjects::GroupStats stats;
    // This group's item of the report's group detail as JSON text, and what
    // it was made from (detailCounts: rx packets, bytes, errors, then tx):
    // remade only when that changes. detailSerial is new (process-wide)
    // whenever the text is made.
    std::string detailText;
    uint64_t detailSerial = 0;
    int32_t detailState = kNone;
    uint64_t detailCounts[6] = {};
    ConfigurationObjects::Group group;
    // group's compact JSON text (see BridgeEntry::bridgeText).
    std::string groupText;
};
