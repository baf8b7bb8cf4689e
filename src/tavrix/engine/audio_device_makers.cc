#include "tavrix/engine/audio_device_makers.h"

#include <new>

#include "foundation/i_logger.h"
#include "tavrix/audio/abstracted_speaker.h"
#include "tavrix/audio/application_microphone.h"
#include "tavrix/audio/application_speaker.h"
#include "tavrix/audio/file_microphone.h"
#include "tavrix/audio/null_speaker.h"

namespace {

// A device is made on a transmit's or a join's path: memory that cannot be
// had fails that request (its caller's null check logs and reports it), and
// never ends the host.
template <typename Device>
Device *makeDevice(const char *kind) noexcept {
    try {
        return new Device;
    } catch (const std::bad_alloc &) {
        if (ILogger *log = processLog()) log->error("Engine", "cannot make a %s (not enough memory)", kind);
        return nullptr;
    }
}

}  // namespace

void fillAudioDeviceMakers(EngineFactories &factories) {
    factories.makeNullSpeaker = [] { return makeDevice<NullSpeaker>("null speaker"); };
    factories.makeAbstractedSpeaker = [] { return makeDevice<AbstractedSpeaker>("abstracted speaker"); };
    factories.makeApplicationSpeaker = [] { return makeDevice<ApplicationSpeaker>("application speaker"); };
    factories.makeApplicationMicrophone = [] { return makeDevice<ApplicationMicrophone>("application microphone"); };
    factories.makeFileMicrophone = [] { return makeDevice<FileMicrophone>("file microphone"); };
}
