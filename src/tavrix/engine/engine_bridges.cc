// Bridges and the bridging topology. A bridge names 2 to 128 groups; all
// bridges together must form no loop, so that audio never returns to where it
// came from, and every group feeds every group connected to it through any
// chain of bridges directly. Everything here runs on engineMainQ.

#include <algorithm>
#include <cctype>
#include <unordered_map>
#include <vector>

#include "config/bridge.h"
#include "tavrix/engine/engine.h"
#include "tavrix/engine/engine_group_detail.h"
#include "tavrix/engine/engine_log.h"
#include "tavrix/engine/i_bridge_notifications.h"
#include "tavrix/group/bridge.h"
#include "tavrix/group/group.h"
#include "tavrix/group/undirected_graph.h"

namespace {

constexpr size_t kMaxBridgeGroups = 128;

std::string upperAscii(const std::string &text) {
    std::string out = text;
    for (char &c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Peers kept in the order they were found, without repeats.
class GroupSet {
public:
    bool contains(Group *group) const { return std::find(items_.begin(), items_.end(), group) != items_.end(); }
    bool add(Group *group) {
        if (contains(group)) return false;
        items_.push_back(group);
        return true;
    }
    void clear() { items_.clear(); }
    const std::vector<Group *> &items() const { return items_; }

private:
    std::vector<Group *> items_;
};

struct BridgingWork {
    GroupSet direct;
    GroupSet indirect;
    GroupSet lastPass;
    bool visited = false;
};

}  // namespace

void Engine::createBridge(const char *json) {
    std::string text = json != nullptr ? json : "";
    if (apiArgumentLogger_) {
        apiArgumentLogger_("void __cdecl Engine::createBridge(const char *)", "Bridge", text.c_str());
    }
    engineMainQ_->submit("createBridge", [this, text] { createBridgeTask(text); });
}

void Engine::deleteBridge(const char *id) {
    std::string copy = id != nullptr ? id : "";
    engineMainQ_->submit("deleteBridge", [this, copy] { deleteBridgeTask(copy); });
}

Bridge *Engine::findBridge(const std::string &id) const {
    auto it = bridges_.find(id);
    return it != bridges_.end() ? it->second : nullptr;
}

void Engine::createBridgeTask(const std::string &json) {
    std::string detailId;
    std::string eventId;
    int32_t status = 0;
    auto fail = [&](int32_t code, const char *line) {
        status = code;
        if (line != nullptr) EngineLog::error("%s", line);
        if (bridgeSubscriber_ != nullptr) {
            const std::string detail = creationDetailText("bridgeCreationDetail", detailId, status);
            bridgeSubscriber_->onBridgeCreateFailed(eventId.c_str(), detail.c_str());
        }
    };
    if (json.empty()) return fail(-1, "createBridge/empty configuration");
    ConfigurationObjects::Bridge configuration;
    if (!configuration.deserialize(json.c_str())) return fail(-5, nullptr);
    eventId = configuration.id;
    if (bridges_.count(configuration.id) != 0) return fail(-3, "createBridge/duplicate bridge");
    detailId = configuration.id;

    const auto &members = configuration.groups;
    if (members.size() < 2) return fail(-6, "createBridge/insufficient groups");
    if (members.size() > kMaxBridgeGroups) return fail(-7, "createBridge/too many groups");
    for (size_t a = 0; a < members.size(); ++a) {
        for (size_t b = a + 1; b < members.size(); ++b) {
            if (upperAscii(members[a]) == upperAscii(members[b])) return fail(-8, "createBridge/duplicate group");
        }
    }

    // Each bridge adds a star from its first group; any cycle, including two
    // bridges sharing two groups, would carry audio back to its source.
    std::vector<const std::vector<std::string> *> lists;
    for (const auto &entry : bridges_) lists.push_back(&entry.second->configuration().groups);
    lists.push_back(&members);
    std::unordered_map<std::string, int> vertex;
    for (const auto *list : lists) {
        for (const auto &groupId : *list) {
            const std::string key = upperAscii(groupId);
            if (vertex.count(key) == 0) {
                const int next = static_cast<int>(vertex.size());
                vertex[key] = next;
            }
        }
    }
    UndirectedGraph graph(static_cast<int>(vertex.size()));
    for (const auto *list : lists) {
        const int first = vertex[upperAscii(list->front())];
        for (size_t k = 1; k < list->size(); ++k) graph.addEdge(first, vertex[upperAscii((*list)[k])]);
    }
    if (graph.hasCycle()) return fail(-9, "createBridge/local loop detected");

    auto *bridge = new Bridge();
    bridge->addRef();
    int32_t reason = 0;
    if (!bridge->setConfiguration(configuration, reason)) {
        bridge->release();
        return fail(reason, "createBridge/failed configuration");
    }
    bridges_[configuration.id] = bridge;
    status = 1;
    EngineLog::debug("createBridge/created bridge '%s'", configuration.id.c_str());
    if (bridgeSubscriber_ != nullptr) {
        const std::string detail = creationDetailText("bridgeCreationDetail", detailId, status);
        bridgeSubscriber_->onBridgeCreated(configuration.id.c_str(), detail.c_str());
    }
    rebuildBridging();
}

void Engine::deleteBridgeTask(const std::string &id) {
    auto it = bridges_.find(id);
    if (it == bridges_.end()) {
        EngineLog::debug("deleteBridge/bridge '%s' not found", id.c_str());
        return;
    }
    EngineLog::debug("deleteBridge/deleting bridge '%s'", id.c_str());
    Bridge *bridge = it->second;
    bridges_.erase(it);
    rebuildBridging();
    bridge->release();
    if (bridgeSubscriber_ != nullptr) bridgeSubscriber_->onBridgeDeleted(id.c_str(), nullptr);
}

void Engine::deleteAllBridgesForStop() {
    while (!bridges_.empty()) {
        const std::string id = bridges_.begin()->first;  // the entry goes away
        deleteBridgeTask(id);
    }
}

void Engine::rebuildBridging() {
    for (const auto &entry : groups_) entry.second->resetBridging();
    if (bridges_.empty()) return;

    std::unordered_map<Group *, BridgingWork> work;
    std::vector<Group *> order;
    for (const auto &entry : groups_) {
        work[entry.second];
        order.push_back(entry.second);
    }

    for (const auto &entry : bridges_) {
        const auto &members = entry.second->configuration().groups;
        for (size_t a = 0; a < members.size(); ++a) {
            Group *first = findGroup(members[a]);
            if (first == nullptr) continue;
            for (size_t b = 0; b < members.size(); ++b) {
                if (b == a) continue;
                Group *second = findGroup(members[b]);
                if (second == nullptr || second == first) continue;
                work[first].direct.add(second);
                work[second].direct.add(first);
            }
        }
    }

    bool changed = true;
    while (changed) {
        changed = false;
        for (Group *group : order) {
            BridgingWork &mine = work[group];
            const std::vector<Group *> frontier = mine.visited ? mine.lastPass.items() : mine.direct.items();
            mine.visited = true;
            GroupSet collected;
            for (Group *member : frontier) {
                if (member == group) continue;
                for (Group *peer : work[member].direct.items()) {
                    if (!mine.indirect.contains(peer)) collected.add(peer);
                }
            }
            mine.lastPass.clear();
            for (Group *peer : collected.items()) {
                if (peer == group || mine.direct.contains(peer) || mine.indirect.contains(peer)) continue;
                mine.indirect.add(peer);
                mine.lastPass.add(peer);
                changed = true;
            }
        }
    }

    for (Group *group : order) {
        const BridgingWork &mine = work[group];
        for (Group *peer : mine.direct.items()) group->addBridgedGroup(peer);
        for (Group *peer : mine.indirect.items()) group->addBridgedGroup(peer);
    }
}
