#pragma once

#include "tavrix/engine/engine_factories.h"

// Fills the engine's native device makers with the ALSA devices:
// makeNativeMicrophone, makeNativeSpeaker and enumerateAudioDevices.
void fillNativeAudioDeviceMakers(EngineFactories &factories);
