#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tavrix.h"

// The bridge server's only road to the engine: the exported C functions it
// uses, one to one. The default implementation calls the library; tests give
// the server a recording fake.
class IEngineApi {
public:
    virtual ~IEngineApi() = default;
    virtual int32_t registerEventCallbacks(const TavrixEventCallbacks &callbacks) = 0;
    virtual int32_t initialize(const std::string &enginePolicyJson, const std::string &userIdentityJson) = 0;
    virtual int32_t start() = 0;
    virtual int32_t stop() = 0;
    virtual int32_t shutdown() = 0;
    virtual int32_t openCertStore(const std::string &fileName, const std::string &passwordHex) = 0;
    // The device list as JSON text (a copy: the library's text is per thread).
    virtual std::string getAudioDevices() = 0;
    virtual int32_t createBridge(const std::string &bridgeJson) = 0;
    virtual int32_t deleteBridge(const std::string &bridgeId) = 0;
    virtual int32_t createGroup(const std::string &groupJson) = 0;
    virtual int32_t deleteGroup(const std::string &groupId) = 0;
    virtual int32_t joinGroup(const std::string &groupId) = 0;
    // Asks for a group's statistics; they arrive later as onGroupStatsReport.
    virtual int32_t queryGroupStats(const std::string &groupId) = 0;
    // Reads the traffic counters of the entries' groups in place, in one
    // pass of the engine's queue (tavrixReadGroupTraffic). false when they
    // were not read; a face without this read leaves the server to ask per
    // group with queryGroupStats.
    virtual bool readGroupTraffic(std::vector<TavrixGroupTraffic> &entries) {
        (void)entries;
        return false;
    }
};

// The exported tavrix… functions of the linked library.
std::unique_ptr<IEngineApi> makeLibraryEngineApi();
