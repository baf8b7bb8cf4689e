#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/engine_group_fixture.h"
#include "support/loopback_sockets.h"
#include "tavrix/group/group.h"

// A Group with its inner state open to tests.
class GroupProbe : public Group {
public:
    using Group::accountInboundResult;
    using Group::activePath_;
    using Group::directState_;
    using Group::knownPresenceNodes_;
    using Group::KnownPresenceNode;
    using Group::lastHealthReportMs_;
    using Group::multicastFailoverDeadlineMs_;
    using Group::postTask;
    using Group::presenceDescriptor_;
    using Group::transmitting_;
};

// A started Engine whose groups are real (GroupProbe) and whose group events
// go to the recording subscriber. Groups get audio disabled unless a test
// asks for it, since the test engine has no audio devices.
class RealGroupFixture : public EngineGroupFixture {
protected:
    void SetUp() override {
        EngineGroupFixture::SetUp();
        prepareFactories = [this](EngineFactories &factories) {
            factories.makeGroup = []() -> Group * { return new GroupProbe(); };
            if (extraFactories) extraFactories(factories);
        };
        beforeStart();
        startEngine();
    }
    // Runs before the engine starts: edit the policy, set extraFactories.
    virtual void beforeStart() {}
    std::function<void(EngineFactories &)> extraFactories;

    // The groups' port: one the system hands this process, so that test
    // processes running side by side (other shards) never receive each
    // other's group traffic on the shared multicast address.
    static int groupPort() {
        static const int port = [] {
            int chosen = 41000;
            const int socket = openLoopbackSocket(AF_INET, SOCK_DGRAM);
            sockaddr_storage address{};
            if (socket >= 0 && localAddressOf(socket, address)) {
                chosen = ntohs(reinterpret_cast<const sockaddr_in &>(address).sin_port);
            }
            if (socket >= 0) ::close(socket);
            return chosen;
        }();
        return port;
    }

    // An audio group on 239.1.1.1 without audio devices; edit before create.
    static nlohmann::json audioGroupJson(const std::string &id) {
        return {{"id", id},
                {"type", 1},
                {"interfaceName", "lo"},
                {"rx", {{"address", "239.1.1.1"}, {"port", groupPort()}}},
                {"tx", {{"address", "239.1.1.1"}, {"port", groupPort()}}},
                {"txAudio", {{"encoder", 1}}},
                {"audio", {{"enabled", false}}},
                {"timeline", {{"enabled", false}}}};
    }
    static nlohmann::json presenceGroupJson(const std::string &id) {
        nlohmann::json json = audioGroupJson(id);
        json["type"] = 2;
        json.erase("txAudio");
        return json;
    }

    void create(const nlohmann::json &configuration) {
        engine->createGroup(configuration.dump().c_str());
        settle();
    }

    // The live group, or null; use it on engineMainQ (onMain).
    GroupProbe *probe(const std::string &id) {
        GroupProbe *found = nullptr;
        onMain([&] { found = static_cast<GroupProbe *>(engine->findGroup(id)); });
        return found;
    }

    // One housekeeping pass over the groups, as the Engine's pass runs it.
    void housekeepGroups() { onMain([this] { engine->housekeepGroups(); }); }

    // The status of the last creation or reconfiguration event of the id
    // ("groupCreationDetail" or "groupReconfigurationDetail"); 0 when none.
    int32_t lastStatus(const std::string &id, const char *member) {
        int32_t status = 0;
        for (const auto &event : subscriber.events()) {
            if (event.id != id || event.extra == "<null>") continue;
            nlohmann::json detail = nlohmann::json::parse(event.extra, nullptr, false);
            if (detail.is_object() && detail.contains(member)) status = detail[member].value("status", 0);
        }
        return status;
    }

    // The JSON of every event of that name for the id, in order.
    std::vector<std::string> jsonOf(const std::string &name, const std::string &id) {
        std::vector<std::string> texts;
        for (const auto &event : subscriber.named(name)) {
            if (event.id == id) texts.push_back(event.json.empty() ? event.extra : event.json);
        }
        return texts;
    }
};
