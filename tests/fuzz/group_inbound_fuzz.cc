// Arbitrary datagrams through the receive task of joined groups: RTP with any
// header, extensions and payload types, RTCP on the RTCP presence context,
// transmission-begin notifications, RFC 4733 events, blobs and presence
// descriptors; for encrypted groups (with and without the IV pool) both as
// they arrive and encrypted with the group's own cipher, so that the input
// reaches decryption and, past it, the packet readers; and into bridged
// pairs, so that packets are forwarded to a raw peer and decoded, mixed and
// re-encoded for a multistream peer.
//
// The first byte chooses the group (top three bits; the fourth picks the
// bridged pair) and the context tag (the rest, modulo 3); the rest is the
// datagram. Before every input all talkers go, as they would expire, so that
// an input's packet meets the groups as any other input does (and a campaign
// keeps its speed instead of slowing with every SSRC it ever made up). The
// engine and its joined groups stay: making and joining eight groups costs
// far more than an input.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "accepting_engine.h"
#include "config/group.h"
#include "media/referenced_buffer.h"
#include "shared/transformer.h"
#include "tavrix/group/group.h"

namespace {

class JoinedGroup : public Group {
public:
    void markJoined() {
        joined_ = true;
        activePath_ = kPathDirect;
        directState_ = kStateConnected;
    }
    Crypto::Transformer *cipher() const { return encryptor_.get(); }
    using Group::deleteAllInboundProcessors;
    using Group::processInboundPacket;
    using Group::runBridgeTransmitters;
};

JoinedGroup *makeGroup(Engine *engine, const char *id, ConfigurationObjects::Group::Type type,
                       const char *cryptoPassword = nullptr, bool ivPool = false,
                       ConfigurationObjects::GroupBridgeTargetOutputDetail::BridgingOpMode mode =
                           ConfigurationObjects::GroupBridgeTargetOutputDetail::bomRaw) {
    auto *group = fuzz_engine::makeConfiguredGroup<JoinedGroup>(
        engine, id, type, 101, [&](ConfigurationObjects::Group &configuration) {
            if (cryptoPassword != nullptr) {
                configuration.cryptoPassword = cryptoPassword;
                configuration.lbCrypto = ivPool;
            }
            configuration.bridgeTargetOutputDetail.mode = mode;
        });
    group->markJoined();
    return group;
}

struct Groups {
    explicit Groups(Engine *engine)
        : audio(makeGroup(engine, "audio", ConfigurationObjects::Group::gtAudio)),
          presence(makeGroup(engine, "presence", ConfigurationObjects::Group::gtPresence)),
          secure(makeGroup(engine, "secure", ConfigurationObjects::Group::gtAudio, "0123456789ABCDEF")),
          securePool(makeGroup(engine, "securePool", ConfigurationObjects::Group::gtAudio, "0123456789ABCDEF", true)),
          forwardSource(makeGroup(engine, "forwardSource", ConfigurationObjects::Group::gtAudio)),
          forwardTarget(makeGroup(engine, "forwardTarget", ConfigurationObjects::Group::gtAudio)),
          mixSource(makeGroup(engine, "mixSource", ConfigurationObjects::Group::gtAudio)),
          mixTarget(makeGroup(engine, "mixTarget", ConfigurationObjects::Group::gtAudio, nullptr, false,
                              ConfigurationObjects::GroupBridgeTargetOutputDetail::bomMultistream)) {
        engine->engineMainQ().submitAndWait("fuzz", [this] {
            forwardSource->addBridgedGroup(forwardTarget);
            forwardTarget->addBridgedGroup(forwardSource);
            mixSource->addBridgedGroup(mixTarget);
            mixTarget->addBridgedGroup(mixSource);
        });
    }

    void resetTalkers() {
        for (JoinedGroup *group : {audio, presence, secure, securePool, forwardSource, forwardTarget, mixSource,
                                   mixTarget}) {
            group->deleteAllInboundProcessors();
            // The bridge transmitters of the talkers that went, as housekeeping drops them once quiet.
            group->removeStaleTransmitter(UINT64_MAX);
        }
    }

    JoinedGroup *audio;
    JoinedGroup *presence;
    JoinedGroup *secure;
    JoinedGroup *securePool;
    JoinedGroup *forwardSource;
    JoinedGroup *forwardTarget;
    JoinedGroup *mixSource;
    JoinedGroup *mixTarget;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Engine *engine = fuzz_engine::makeEngine();
    static Groups groups(engine);
    static std::vector<uint8_t> sealed;
    if (size < 2) return 0;
    groups.resetTalkers();

    const unsigned choice = data[0] >> 5;
    const uint64_t tag = (data[0] & 0x0f) % 3;
    const uint8_t *datagram = data + 1;
    size_t length = size - 1;
    JoinedGroup *group = groups.audio;
    JoinedGroup *target = nullptr;
    switch (choice) {
    case 2:
        group = groups.presence;
        break;
    case 3:
    case 4:
        group = groups.secure;
        break;
    case 5:
    case 6:
        group = groups.securePool;
        break;
    case 7:
        group = (data[0] & 0x10) != 0 ? groups.mixSource : groups.forwardSource;
        target = (data[0] & 0x10) != 0 ? groups.mixTarget : groups.forwardTarget;
        break;
    default:
        break;
    }
    if ((choice == 4 || choice == 6) && group->cipher() != nullptr) {
        sealed.resize(length + 32);
        size_t sealedLength = 0;
        if (!group->cipher()->transform(datagram, length, 0, sealed.data(), sealedLength)) return 0;
        datagram = sealed.data();
        length = sealedLength;
    }
    ReferencedBuffer *buffer = engine->allocateInboundPacketBuffer(datagram, length);
    if (buffer == nullptr) return 0;
    group->processInboundPacket(tag, buffer, 0);
    buffer->release();
    if (target != nullptr) {
        group->pollInboundProcessorsForBridge();
        target->runBridgeTransmitters();
    }
    return 0;
}
