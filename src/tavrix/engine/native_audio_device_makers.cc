#include "tavrix/engine/native_audio_device_makers.h"

#include "tavrix/audio/alsa_device_enumeration.h"
#include "tavrix/audio/alsa_microphone.h"
#include "tavrix/audio/alsa_speaker.h"

void fillNativeAudioDeviceMakers(EngineFactories &factories) {
    factories.makeNativeMicrophone = []() -> AudioInput * { return new AlsaMicrophone; };
    factories.makeNativeSpeaker = []() -> AudioOutput * { return new AlsaSpeaker; };
    // The engine asks with 1 for capture and 2 for playback devices.
    factories.enumerateAudioDevices = [](int32_t direction) {
        std::vector<SystemAudioDeviceInfo> list;
        enumerateAudioDevices(direction == 2, list);
        return list;
    };
}
