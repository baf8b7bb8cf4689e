// Steps of the engine's stop and housekeeping whose subjects (audio devices)
// the Engine does not hold yet. Stop and housekeeping already call each one
// in its place, so filling a body in is all that is left when its subject
// arrives. All run on engineMainQ.
#include "tavrix/engine.h"

// Stops and releases every microphone waiting for its delayed closure.
void Engine::stopAllDelayedAudioInputs() {}

// Stops (does not release) every open speaker and microphone.
void Engine::audioSystemShutdown() {}

// Lets every open speaker stop its device after a long time without sources;
// each speaker's check runs under the operation name "Engine:5099".
void Engine::checkSpeakersForInactivity() {}

// Closes the microphones whose delayed closure is due at nowMs.
void Engine::checkOnDelayedAudioInputs(uint64_t /*nowMs*/) {}
