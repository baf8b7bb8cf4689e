#include "tavrix/engine.h"

#include "tavrix/loadable_module.h"

// Placeholder bodies: codec module loading is being built.
bool Engine::loadExternalCodecModules() { return true; }
void Engine::unloadExternalCodecModules() { codecModules_.clear(); }
