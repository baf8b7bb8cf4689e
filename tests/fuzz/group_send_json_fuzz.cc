// Arbitrary BlobInfo and RtpHeader texts through the application sends of an
// audio and a presence group. The first byte chooses the send; the rest is
// the text. The groups have no transport, so every packet built is released.
// The engine and its groups stay across inputs (making them costs far more
// than an input); a send changes nothing a later send reads but the
// groups' sequence numbers.
#include <cstddef>
#include <cstdint>
#include <string>

#include "accepting_engine.h"
#include "config/group.h"
#include "tavrix/group/group.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Engine *engine = fuzz_engine::makeEngine();
    static Group *audio = fuzz_engine::makeConfiguredGroup(engine, "audio", ConfigurationObjects::Group::gtAudio);
    static Group *presence = fuzz_engine::makeConfiguredGroup(engine, "presence", ConfigurationObjects::Group::gtPresence);
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    auto *payload = new uint8_t[4]{1, 2, 3, 4};
    switch (data[0] % 3) {
    case 0:
        audio->sendBlob(payload, 4, text, true, false);
        break;
    case 1:
        presence->sendBlob(payload, 4, text, true, false);
        break;
    default:
        audio->sendRtp(payload, 4, text, true);
        break;
    }
    return 0;
}
