// Arbitrary datagrams through the receive task of a joined audio group and a
// joined presence group: RTP with any header, extensions and payload types,
// RTCP on the RTCP presence context, transmission-begin notifications,
// RFC 4733 events, blobs and presence descriptors. The first byte chooses the
// group and the context tag; the rest is the datagram.
#include <cstddef>
#include <cstdint>

#include "accepting_engine.h"
#include "config/group.h"
#include "tavrix/group/group.h"
#include "tavrix/media/referenced_buffer.h"

namespace {

class JoinedGroup : public Group {
public:
    void markJoined() {
        joined_ = true;
        activePath_ = kPathDirect;
        directState_ = kStateConnected;
    }
    using Group::processInboundPacket;
};

JoinedGroup *makeGroup(Engine *engine, const char *id, ConfigurationObjects::Group::Type type) {
    auto *group = fuzz_engine::makeConfiguredGroup<JoinedGroup>(engine, id, type, 101);
    group->markJoined();
    return group;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Engine *engine = fuzz_engine::makeEngine();
    static JoinedGroup *audio = makeGroup(engine, "audio", ConfigurationObjects::Group::gtAudio);
    static JoinedGroup *presence = makeGroup(engine, "presence", ConfigurationObjects::Group::gtPresence);
    if (size < 2) return 0;
    JoinedGroup *group = (data[0] & 0x80) != 0 ? presence : audio;
    const uint64_t tag = data[0] % 3;
    ReferencedBuffer *buffer = engine->allocateInboundPacketBuffer(data + 1, size - 1);
    if (buffer == nullptr) return 0;
    group->processInboundPacket(tag, buffer, 0);
    buffer->release();
    return 0;
}
