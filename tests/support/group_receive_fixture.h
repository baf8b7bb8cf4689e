#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "media/referenced_buffer.h"
#include "media/rtp_header_extension.h"
#include "support/real_group_fixture.h"
#include "tavrix/codecs/rtp_packet.h"

// A real group whose receive state tests may read and whose path they may
// mark connected without sockets.
class ReceiveProbe : public GroupProbe {
public:
    using Group::checkForExpiredInbounds;
    using Group::inboundProcessors_;
    using Group::joined_;
    using Group::processInboundPacket;
    using Group::rtcpCnames_;
};

// Real groups fed datagrams straight into their receive task on
// "engineMainQ", on a manual clock.
class GroupReceiveFixture : public RealGroupFixture {
protected:
    void SetUp() override {
        extraFactories = [](EngineFactories &factories) {
            factories.makeGroup = []() -> Group * { return new ReceiveProbe(); };
        };
        RealGroupFixture::SetUp();
    }

    // Creates the group and marks it joined on a connected direct path.
    ReceiveProbe *joinedGroup(const nlohmann::json &json) {
        create(json);
        auto *group = static_cast<ReceiveProbe *>(probe(json["id"]));
        EXPECT_NE(group, nullptr);
        if (group == nullptr) return nullptr;
        onMain([&] {
            group->setClock(&clock);
            group->joined_ = true;
            group->activePath_ = Group::kPathDirect;
            group->directState_ = Group::kStateConnected;
        });
        return group;
    }

    // Runs the receive task for one datagram, as the intake posts it.
    void feed(ReceiveProbe *group, const std::vector<uint8_t> &bytes, uint64_t tag = Group::kMainConnectionTag) {
        onMain([&] {
            ReferencedBuffer *buffer = engine->allocateInboundPacketBuffer(bytes.data(), bytes.size());
            ASSERT_NE(buffer, nullptr);
            group->processInboundPacket(tag, buffer, 0);
            buffer->release();
        });
    }

    // One RTP packet written with the packet writers.
    static std::vector<uint8_t> rtp(uint32_t ssrc, uint16_t sequence, uint32_t timestamp, uint8_t payloadType,
                                    const std::vector<uint8_t> &payload, const std::vector<uint8_t> &extension = {},
                                    uint16_t profile = kGroupHeaderExtensionProfile, bool marker = false) {
        RtpPacket packet;
        EXPECT_TRUE(packet.buildSkeleton(extension.size(), payload.empty() ? nullptr : payload.data(), payload.size()));
        EXPECT_TRUE(packet.buildHeader(payloadType, marker, ssrc, sequence, timestamp,
                                       extension.empty() ? nullptr : extension.data(), extension.size(), profile));
        return std::vector<uint8_t>(packet.data(), packet.data() + packet.length());
    }

    // The group header extension of a talker.
    static std::vector<uint8_t> talkerExtension(const std::string &alias, uint8_t priority, uint16_t flags = 0) {
        uint8_t aliasBytes[kHdrExtAliasSize] = {};
        std::memcpy(aliasBytes, alias.data(), std::min(alias.size(), kHdrExtAliasSize));
        const uint8_t nodeId[kHdrExtNodeIdSize] = {};
        uint8_t out[kHdrExtMaxDataSize] = {};
        const uint16_t length = buildHeaderExtension(flags, priority, kHdrExtFieldAlias, aliasBytes, nodeId, 0, 0, out);
        return std::vector<uint8_t>(out, out + length);
    }

    static std::vector<uint8_t> ulawFrame() { return std::vector<uint8_t>(160, 0xff); }

    // Log lines holding the text.
    size_t linesWith(const std::string &text) {
        size_t n = 0;
        for (const auto &line : logger.lines()) n += line.text.find(text) != std::string::npos ? 1 : 0;
        return n;
    }

    ConfigurationObjects::GroupHealthReport health(ReceiveProbe *group) {
        ConfigurationObjects::GroupHealthReport report;
        onMain([&] { report = group->healthReport(); });
        return report;
    }
};
