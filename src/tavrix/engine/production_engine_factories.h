#pragma once

#include "tavrix/engine/engine_factories.h"

// The makers every Engine the library makes gets unless a test installed its
// own doubles (setEngineFactoriesProvider): groups, datagram connections, the
// devices without hardware and the ALSA devices. This is the one place where
// an area's real makers are added. Neighbours this build does not have (relay
// links, discovery, timelines, recordings) stay empty, so the Engine logs
// them missing and goes on without them.
EngineFactories productionEngineFactories();
