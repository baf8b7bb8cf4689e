#pragma once

#include <cstdint>

// The lifecycle steps shared by the exports, the library tear-down and the
// engine's stop path.

// The common stop of tavrixStop (no wait) and tavrixShutdown (wait): -2 when
// not initialised, -5 when stopped or stopping, else 0.
int32_t internalTavrixStop(bool wait);

// Run by the engine's stop path on engineMainQ once a running engine has
// stopped: delivers onEngineStopped and sets the run state to rsStopped.
void notifyEngineStopped();

// Ends the application timer's registration, as the engine's stop does with
// the core timer it was on, so that the host can register again after the
// next start. Run by the stop path once the engine has stopped.
void endApplicationTimerRegistration();

// The longest a waiting stop waits for the stopped state.
constexpr int64_t kStopWaitLimitMs = 10000;

#include <functional>
#include <vector>

#include "foundation/network_utils.h"
#include "tavrix/engine/engine_factories.h"

// Where the initialization finds its network interfaces (tests replace the
// host's list); null restores Utils::enumerateNetworkInterfaces.
void setNetworkInterfaceSource(std::function<std::vector<NicInfo>()> source);
// What the initialization task gives the Engine it makes (tests' doubles);
// null restores the default, productionEngineFactories().
void setEngineFactoriesProvider(std::function<EngineFactories()> provider);
