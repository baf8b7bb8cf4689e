// Steps of the engine's stop and housekeeping whose subjects (groups, bridges,
// shared relay links, audio devices) the Engine does not hold yet. Start, stop
// and housekeeping already call each one in its place, so filling a body in
// is all that is left when its subject arrives. All run on engineMainQ.
#include "tavrix/engine.h"

// Body of the task "leaveAllGroups": leaves every group, in table order.
void Engine::leaveAllGroupsTask() {}

// Body of the task "deleteAllGroups": deletes every group, in table order.
void Engine::deleteAllGroupsTask() {}

// Deletes every bridge as "deleteBridge" does, with onBridgeDeleted each.
void Engine::deleteAllBridgesOnStop() {}

// Deletes every group that is left as "deleteGroup" does.
void Engine::deleteAllGroupsOnStop() {}

// Stops and destroys every shared relay link.
void Engine::stopAllSharedLeaves() {}

// Runs every group's own housekeeping, in table order.
void Engine::performGroupsHousekeeping() {}

// Keeps busy relay links alive (and tests their round trip on a round-trip
// turn) and stops links whose idle deadline has come.
void Engine::performSharedLeavesHousekeeping(uint64_t /*nowMs*/, bool /*roundtripTurn*/) {}
