#pragma once

#include <cstdlib>

#include "discovery/discovery_manager.h"
#include "discovery/i_discovery_listener.h"

// Counts what a discovery reader reports; every id and JSON must be text.
class CountingDiscoveryListener : public IDiscoveryListener {
public:
    void onGroupAssetDiscovered(const char *id, const char *json) override { count(id, json); }
    void onGroupAssetRediscovered(const char *id, const char *json) override { count(id, json); }
    void onGroupAssetUndiscovered(const char *id, const char *json) override { count(id, json); }
    void onGroupDiscovered(const char *id, const char *json) override { count(id, json); }
    void onGroupRediscovered(const char *id, const char *json) override { count(id, json); }
    void onGroupUndiscovered(const char *id, const char *json) override { count(id, json); }
    void onForwardVennorilQueryToActiveDiscoveryManager(const char *) override { abort(); }
    void onForwardTrelliswareQueryToActiveDiscoveryManager(const char *, const char *) override { abort(); }

    size_t reports = 0;

private:
    void count(const char *id, const char *json) {
        if (id == nullptr || json == nullptr || json[0] != '{') abort();
        ++reports;
    }
};

// One unstarted manager per process (nothing is ever fetched), reporting to a
// counting listener; its tables grow over a run, so the caps are met. It is
// kept across inputs on purpose: a fresh manager per input would never meet
// its caps. A finding that needs a full table is replayed with the corpus
// files run before it.
inline DiscoveryManager &fuzzDiscoveryManager() {
    static CountingDiscoveryListener listener;
    static DiscoveryManager *manager = [] {
        auto *made = new DiscoveryManager();
        made->setListener(&listener);
        return made;
    }();
    return *manager;
}
