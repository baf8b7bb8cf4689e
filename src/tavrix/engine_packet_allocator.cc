#include "tavrix/engine.h"

#include "tavrix/engine_process_values.h"

// Placeholder bodies: the allocator and admission are being built.
IPooledPacket *Engine::allocatePacket(int32_t) { return nullptr; }
bool Engine::canCreateRtpProcessor() { return true; }
void Engine::countRtpProcessorAllowed() {}
void Engine::countRtpProcessorDenied() {}
