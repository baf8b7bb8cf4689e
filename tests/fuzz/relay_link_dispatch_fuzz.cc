// A byte stream from a relay server as the direct TLS path sees it: the
// input chooses where the stream is cut into reads, the frame assembler puts
// frames together, and each frame goes through the dispatcher of an
// unstarted link with one registered stream, on the link's own queue.
//
// Input: byte 0 is the seed of the cut points; the rest is the stream. With
// bit 7 of byte 0 set the stream is the WebSocket one: the link's own
// handling of the decoded frames takes it (pings answered, pongs and closes
// noted, binary frames checked and posted to the link's queue), until that
// handling ends the connection. With
// bit 6 set the link is configured as a deployed one: UDP streaming on, so
// that the relay's offer of shared-key UDP (op 16) sets a streamer up, and a
// current server entry with a certificate, key and peer verification, so
// that the relay's request for proof of identity (op 24) is signed and
// answered. Without bit 6 the link has neither and ignores both.
//
// Each input gets a new link, so that an input does the same whatever ran
// before it. The target runs in a network namespace of its own (only "lo"
// exists there), since op 16 names the address the streamer sends to;
// without the right to make one, UDP streaming stays off. An offer that sets
// a streamer up costs about a tenth of a second (the streamer's threads end
// at their next 100 ms poll step when it is replaced or the link goes), so
// inputs that carry one run at some ten a second; the others run at the
// link's own speed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "ignoring_leaf_target.h"
#include "media/referenced_buffer.h"
#include "relay/i_stream_notifications.h"
#include "relay/leaf.h"
#include "relay/relay_frame_assembler.h"
#include "relay/web_socket_frames.h"
#include "support/net_namespace.h"
#include "support/test_certificates.h"

namespace {

class IgnoringStream : public IStreamNotifications {
public:
    void onStreamConnected(Leaf *, uint16_t) override {}
    void onStreamDisconnected(Leaf *, uint16_t, int32_t) override {}
    void onStreamData(Leaf *, uint16_t, const uint8_t *bytes, size_t length) override {
        volatile uint8_t sink = 0;
        for (size_t i = 0; i < length; ++i) sink = sink ^ bytes[i];
        (void)sink;
    }
};

struct Fixture {
    NetNamespace space;
    bool fenced = false;
    IgnoringLeafTarget target;
    IgnoringStream stream;
    TestCertificate identity = TestCertificate::selfSigned();
    ConfigurationObjects::ZuvanpointCluster cluster;
    ConfigurationObjects::EngineNetworkingZpUdpStreaming udp;
    // The WebSocket server the frames come from, as the link's reader knows it.
    Leaf::ZpTracker server;

    Fixture() {
        server.configured.host = "127.0.0.1";
        server.configured.port = 7443;
        server.configured.protocol = 1;
        ConfigurationObjects::Zuvanpoint entry;
        entry.host.address = "127.0.0.1";
        entry.host.port = 7443;
        entry.certificate = identity.certificatePem();
        entry.certificateKey = identity.privateKeyPem();
        entry.verifyPeer = true;
        entry.caCertificates.push_back(identity.certificatePem());
        cluster.zuvanpoints.push_back(entry);
        udp.enabled = false;
    }

    std::unique_ptr<Leaf> makeLink(bool configured) {
        auto link = std::make_unique<Leaf>(&target, nullptr, "device", "node");
        if (configured) {
            link->setUdpStreaming(udp);
            link->setCluster(cluster);
        }
        link->registerStream(&stream, "mission", "stream", "", 0, "", 0, false, 0);
        return link;
    }
};

Fixture &fixture() {
    static Fixture made;
    return made;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    Fixture &f = fixture();
    // The links' threads, and the streamer's, are made after this by this
    // thread, so all of them live in the namespace.
    f.fenced = f.space.enter();
    f.udp.enabled = f.fenced;
    if (!f.fenced) {
        std::fprintf(stderr, "relay_link_dispatch: %s; UDP streaming stays off\n", f.space.error().c_str());
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    uint32_t seed = data[0] * 2654435761u + 1;
    const bool webSocket = (data[0] & 0x80) != 0;
    std::unique_ptr<Leaf> link = fixture().makeLink((data[0] & 0x40) != 0);
    ++data;
    --size;
    if (webSocket) {
        WebSocketFrameDecoder decoder;
        size_t at = 0;
        while (at < size) {
            seed = seed * 1103515245u + 12345u;
            size_t piece = 1 + (seed >> 16) % 64;
            if (piece > size - at) piece = size - at;
            decoder.append(data + at, piece);
            at += piece;
            // The frames posted to the link's queue are dispatched there
            // before the link goes at the end of the input.
            if (!link->handleWebSocketFramesForFuzzing(fixture().server, decoder)) return 0;
        }
        return 0;
    }
    RelayFrameAssembler assembler;
    size_t at = 0;
    while (at < size) {
        seed = seed * 1103515245u + 12345u;
        size_t piece = 1 + (seed >> 16) % 64;
        if (piece > assembler.wanted()) piece = assembler.wanted();
        if (piece > size - at) piece = size - at;
        memcpy(assembler.space(), data + at, piece);
        at += piece;
        const RelayFrameAssembler::Step step = assembler.advance(piece);
        if (step == RelayFrameAssembler::Step::badHeader) break;
        if (step == RelayFrameAssembler::Step::frameReady) {
            ReferencedBuffer *frame = link->messagePool().acquire(assembler.frame(), assembler.frameSize());
            if (frame != nullptr) link->handleIncomingMessageOnQueue(frame, false);
            assembler.reset();
        }
    }
    return 0;
}
