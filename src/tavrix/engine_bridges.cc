// Interim: replaced by the bridge table once Bridge and UndirectedGraph land.
#include "tavrix/engine.h"
#include "tavrix/group.h"
void Engine::createBridge(const char *) {}
void Engine::deleteBridge(const char *) {}
Bridge *Engine::findBridge(const std::string &) const { return nullptr; }
void Engine::createBridgeTask(const std::string &) {}
void Engine::deleteBridgeTask(const std::string &) {}
void Engine::deleteAllBridgesForStop() {}
void Engine::rebuildBridging() {
    for (const auto &entry : groups_) entry.second->resetBridging();
}
