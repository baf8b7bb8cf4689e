#pragma once

#include "tavrix/engine/engine_factories.h"

// The makers a real process gives its Engine: groups, datagram connections,
// the devices without hardware and the ALSA devices. Neighbours this build
// does not have (relay links, discovery, timelines, recordings) stay empty, so
// the Engine logs them missing and goes on without them.
EngineFactories productionEngineFactories();
