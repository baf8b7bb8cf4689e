// Arbitrary transmit parameter texts through the begin of an audio group,
// as a first begin and as a re-begin; the first byte chooses which. The
// group is not joined, so a begin that gets past the parameters is refused
// further on and every refusal path is walked. The engine and its group stay
// across inputs: making and configuring them costs far more than an input,
// and a refused begin leaves the group as it found it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "accepting_engine.h"
#include "config/group.h"
#include "tavrix/group/group.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Engine *engine = fuzz_engine::makeEngine();
    static Group *audio = fuzz_engine::makeConfiguredGroup(engine, "audio", ConfigurationObjects::Group::gtAudio);
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    audio->beginTxAdvanced(text, (data[0] & 1) != 0);
    audio->endTx(2);
    return 0;
}
