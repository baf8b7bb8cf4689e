/*
 * Adapts the engine interface to the C functions of the tavrix library. Strings go down as
 * pointers into the caller's std::string, so a text ends at its first NUL byte for the C side.
 * Integer results come back unchanged for the caller to judge. The adapter keeps no state of its
 * own.
 */
#include "bridge/engine_api.h"

namespace {

class LibraryEngineApi : public IEngineApi {
public:
    int32_t registerEventCallbacks(const TavrixEventCallbacks &callbacks) override {
        return tavrixRegisterEventCallbacks(&callbacks);
    }
    int32_t initialize(const std::string &policy, const std::string &identity) override {
        return tavrixInitialize(policy.c_str(), identity.c_str(), nullptr);
    }
    int32_t start() override { return tavrixStart(); }
    int32_t stop() override { return tavrixStop(); }
    int32_t shutdown() override { return tavrixShutdown(); }
    int32_t openCertStore(const std::string &fileName, const std::string &passwordHex) override {
        return tavrixOpenCertStore(fileName.c_str(), passwordHex.c_str());
    }
    std::string getAudioDevices() override {
        const char *text = tavrixGetAudioDevices();
        // Building a std::string from a null pointer is undefined, so a null text becomes an empty
        // string.
        return text != nullptr ? std::string(text) : std::string();
    }
    int32_t createBridge(const std::string &json) override { return tavrixCreateBridge(json.c_str()); }
    int32_t deleteBridge(const std::string &id) override { return tavrixDeleteBridge(id.c_str()); }
    int32_t createGroup(const std::string &json) override { return tavrixCreateGroup(json.c_str()); }
    int32_t deleteGroup(const std::string &id) override { return tavrixDeleteGroup(id.c_str()); }
    int32_t joinGroup(const std::string &id) override { return tavrixJoinGroup(id.c_str()); }
    int32_t queryGroupStats(const std::string &id) override { return tavrixQueryGroupStats(id.c_str()); }
    bool readGroupTraffic(std::vector<TavrixGroupTraffic> &entries) override {
        // The caller sizes the vector beforehand: its size is the count passed down, and it is not
        // resized here. Only a result of 0 gives true.
        return tavrixReadGroupTraffic(entries.data(), static_cast<uint32_t>(entries.size())) == 0;
    }
};

}  // namespace

std::unique_ptr<IEngineApi> makeLibraryEngineApi() { return std::make_unique<LibraryEngineApi>(); }
