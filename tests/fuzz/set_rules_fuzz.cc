// Arbitrary receive rule documents through Group::setRules of an audio group,
// each replacing the last; the published tables are then searched for a
// talker the way the audio threads search them. The engine and group stay
// across inputs (making them costs far more than an input); each input's
// rules replace the last input's whole, so nothing an input reads is left
// from another.
#include <cstddef>
#include <cstdint>
#include <string>

#include "accepting_engine.h"
#include "config/group.h"
#include "tavrix/group/group.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Engine *engine = fuzz_engine::makeEngine();
    static Group *audio = fuzz_engine::makeConfiguredGroup(engine, "audio", ConfigurationObjects::Group::gtAudio);
    const std::string text(reinterpret_cast<const char *>(data), size);
    audio->setRules(text);
    bool mute = false;
    int left = 0;
    int right = 0;
    int gain = 0;
    audio->getRxAudioTraits(nullptr, &mute, &left, &right, &gain);
    audio->getRxAudioDefaults(&mute, &left, &right, &gain);
    return 0;
}
