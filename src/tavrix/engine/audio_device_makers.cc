#include "tavrix/engine/audio_device_makers.h"

#include "tavrix/audio/abstracted_speaker.h"
#include "tavrix/audio/application_microphone.h"
#include "tavrix/audio/application_speaker.h"
#include "tavrix/audio/file_microphone.h"
#include "tavrix/audio/null_speaker.h"

void fillAudioDeviceMakers(EngineFactories &factories) {
    factories.makeNullSpeaker = [] { return new NullSpeaker; };
    factories.makeAbstractedSpeaker = [] { return new AbstractedSpeaker; };
    factories.makeApplicationSpeaker = [] { return new ApplicationSpeaker; };
    factories.makeApplicationMicrophone = [] { return new ApplicationMicrophone; };
    factories.makeFileMicrophone = [] { return new FileMicrophone; };
}
