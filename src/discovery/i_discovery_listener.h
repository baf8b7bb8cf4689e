#pragma once

// Receiver of the discovery manager's findings. Called on the engine's queue,
// or on an interrogation's fetch thread for the two forwarding calls, with the
// manager's lock held: implementations copy what they keep, return without
// blocking and never call back into the manager.
class IDiscoveryListener {
public:
    virtual ~IDiscoveryListener() = default;
    // The asset JSON is a group configuration.
    virtual void onGroupAssetDiscovered(const char *id, const char *json) = 0;
    virtual void onGroupAssetRediscovered(const char *id, const char *json) = 0;
    virtual void onGroupAssetUndiscovered(const char *id, const char *json) = 0;
    // Adverts of groups seen on the network.
    virtual void onGroupDiscovered(const char *id, const char *advert) = 0;
    virtual void onGroupRediscovered(const char *id, const char *advert) = 0;
    virtual void onGroupUndiscovered(const char *id, const char *advert) = 0;
    // Interrogation results handed back to the active manager.
    virtual void onForwardVennorilQueryToActiveDiscoveryManager(const char *json) = 0;
    virtual void onForwardTrelliswareQueryToActiveDiscoveryManager(const char *json1, const char *json2) = 0;
};
