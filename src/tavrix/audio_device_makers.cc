/*
 * Fills the device-maker slots of the given EngineFactories with lambdas that allocate a new
 * object on the heap at each call. Nothing is created here; whoever calls a maker receives the raw
 * pointer.
 */
#include "tavrix/audio_device_makers.h"

#include "tavrix/abstracted_speaker.h"
#include "tavrix/application_microphone.h"
#include "tavrix/application_speaker.h"
#include "tavrix/file_microphone.h"
#include "tavrix/null_speaker.h"

void fillAudioDeviceMakers(EngineFactories &factories) {
    factories.makeNullSpeaker = [] { return new NullSpeaker; };
    factories.makeAbstractedSpeaker = [] { return new AbstractedSpeaker; };
    factories.makeApplicationSpeaker = [] { return new ApplicationSpeaker; };
    factories.makeApplicationMicrophone = [] { return new ApplicationMicrophone; };
    factories.makeFileMicrophone = [] { return new FileMicrophone; };
}
