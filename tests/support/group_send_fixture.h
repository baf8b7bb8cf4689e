#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/udp_event_loop.h"
#include "net/udp_socket_connection.h"
#include "support/loopback_sockets.h"
#include "support/real_group_fixture.h"
#include "support/recording_packet_receiver.h"
#include "support/wait_until.h"

// A real group whose send state tests may set: the transmit connection, the
// relay streams and the last send time.
class SendProbe : public GroupProbe {
public:
    using Group::lastTxPacketMs_;
    using Group::RelayStreamEntry;
    using Group::relayStreams_;
    using Group::txConnection_;
};

// A started Engine with real groups whose transmit connection is a real UDP
// connection on "lo" sending to a plain UDP listener on 127.0.0.1.
class GroupSendFixture : public RealGroupFixture {
protected:
    void SetUp() override {
        EngineGroupFixture::SetUp();
        prepareFactories = [](EngineFactories &factories) {
            factories.makeGroup = []() -> Group * { return new SendProbe(); };
        };
        startEngine();
        listener_ = openLoopbackSocket(AF_INET, SOCK_DGRAM);
        ASSERT_GE(listener_, 0);
        sockaddr_storage address{};
        ASSERT_TRUE(localAddressOf(listener_, address));
        port = ntohs(reinterpret_cast<sockaddr_in *>(&address)->sin_port);
    }

    void TearDown() override {
        if (engine != nullptr) {
            onMain([this] {
                for (const std::string &id : groupIds_) {
                    if (auto *group = static_cast<SendProbe *>(engine->findGroup(id))) {
                        group->txConnection_ = nullptr;
                        group->relayStreams_.clear();
                    }
                }
            });
        }
        for (auto &connection : connections_) connection->stop();
        if (listener_ >= 0) close(listener_);
        RealGroupFixture::TearDown();
    }

    // Creates the group (no rangers unless the JSON asks) and returns it.
    SendProbe *createGroup(nlohmann::json json) {
        if (!json.contains("rangerPackets")) json["rangerPackets"] = {{"hangTimerSecs", 0}, {"count", 0}};
        create(json);
        const std::string id = json["id"];
        SendProbe *group = sendProbe(id);
        EXPECT_NE(group, nullptr) << "group " << id << " was not created";
        groupIds_.push_back(id);
        return group;
    }

    // Gives the group a started UDP connection to the listener, or to
    // 127.0.0.1:targetPort.
    void attachUdp(SendProbe *group, uint16_t targetPort = 0) {
        auto connection = std::make_unique<UdpSocketConnection>("g2send-test", 0, &receiver_, 0);
        connection->setInterfaceName("lo");
        connection->setRxAddress("127.0.0.1");
        connection->setRxPort(0);
        connection->setTxAddress("127.0.0.1");
        connection->setTxPort(targetPort != 0 ? targetPort : port);
        ASSERT_TRUE(connection->start());
        onMain([&] { group->txConnection_ = connection.get(); });
        connections_.push_back(std::move(connection));
    }

    // Returns once the connections attached so far are open and their
    // socket loop idle: the next send goes out on the sending thread.
    void awaitDirectSends() {
        ASSERT_TRUE(waitUntil([&] { return receiver_.connected() >= static_cast<int>(connections_.size()); }));
        UdpEventLoop *loop = UdpEventLoop::acquire();
        ASSERT_NE(loop, nullptr);
        // Runs after the opening, and the flush of its queue, has ended.
        loop->runAndWait([] {});
        UdpEventLoop::release(loop);
    }

    SendProbe *sendProbe(const std::string &id) { return static_cast<SendProbe *>(probe(id)); }

    // The next datagram at the listener; empty after waitMs without one.
    std::string receive(int waitMs = 5000) {
        pollfd descriptor{listener_, POLLIN, 0};
        if (poll(&descriptor, 1, waitMs) <= 0) return {};
        char bytes[65536];
        const ssize_t n = recv(listener_, bytes, sizeof(bytes), 0);
        return n > 0 ? std::string(bytes, static_cast<size_t>(n)) : std::string();
    }

    // A caller-owned array as the application sends take it.
    static uint8_t *newBytes(const std::string &text) {
        auto *bytes = new uint8_t[text.size() == 0 ? 1 : text.size()];
        if (!text.empty()) std::memcpy(bytes, text.data(), text.size());
        return bytes;
    }

    uint16_t port = 0;

private:
    int listener_ = -1;
    RecordingPacketReceiver receiver_;
    std::vector<std::unique_ptr<UdpSocketConnection>> connections_;
    std::vector<std::string> groupIds_;
};
