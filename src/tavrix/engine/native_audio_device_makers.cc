#include "tavrix/engine/native_audio_device_makers.h"

#include <new>

#include "tavrix/audio/alsa_device_enumeration.h"
#include "tavrix/audio/alsa_microphone.h"
#include "tavrix/audio/alsa_speaker.h"

void fillNativeAudioDeviceMakers(EngineFactories &factories) {
    // Memory that cannot be had (for the device or what its constructor
    // makes) fails the request through the caller's null check, never the host.
    factories.makeNativeMicrophone = []() -> AudioInput * {
        try {
            return new AlsaMicrophone;
        } catch (const std::bad_alloc &) {
            return nullptr;
        }
    };
    factories.makeNativeSpeaker = []() -> AudioOutput * {
        try {
            return new AlsaSpeaker;
        } catch (const std::bad_alloc &) {
            return nullptr;
        }
    };
    // The engine asks with 1 for capture and 2 for playback devices.
    factories.enumerateAudioDevices = [](int32_t direction) {
        std::vector<SystemAudioDeviceInfo> list;
        enumerateAudioDevices(direction == 2, list);
        return list;
    };
}
