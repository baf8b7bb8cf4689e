#pragma once

#include <memory>

#include "tavrix/engine/i_timeline_manager.h"

// The Engine's face of the timelines area's TimelineManager. Database
// clean-up requests of the store go to the library's engine
// (requestEngineDatabaseCleanup).
std::unique_ptr<ITimelineManager> makeProductionTimelineManager();
