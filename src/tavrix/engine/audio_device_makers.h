#pragma once

#include "tavrix/engine/engine_factories.h"

// Fills the makers of the audio devices that need no sound hardware:
// NullSpeaker, AbstractedSpeaker, ApplicationSpeaker, ApplicationMicrophone
// and FileMicrophone. The native (hardware) makers and every other maker are
// left as they are.
void fillAudioDeviceMakers(EngineFactories &factories);
