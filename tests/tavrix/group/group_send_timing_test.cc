#include <chrono>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/group_send_fixture.h"

// The transmit jitter impairment delays each packet by its own draw without
// holding the engine's queue: twenty sends with up to 199 ms each return at
// once, and every packet still arrives, later and possibly out of order.
TEST_F(GroupSendFixture, TxJitterDelaysEachPacketWithoutBlockingTheQueue) {
    nlohmann::json json = audioGroupJson("g1");
    json["type"] = 3;
    json["txImpairment"] = {{"jitterMs", 200}};
    SendProbe *group = createGroup(json);
    ASSERT_NE(group, nullptr);
    attachUdp(group);

    std::set<std::string> expected;
    for (int i = 0; i < 20; ++i) expected.insert("packet-" + std::to_string(100 + i));
    std::chrono::steady_clock::duration sending{};
    const auto start = std::chrono::steady_clock::now();
    onMain([&] {
        for (const std::string &payload : expected) {
            EXPECT_TRUE(group->sendRaw(newBytes(payload), payload.size(), "", true, false));
        }
        sending = std::chrono::steady_clock::now() - start;
    });
    // Sleeping through the draws would take about two seconds.
    EXPECT_LT(sending, std::chrono::milliseconds(1000));

    std::set<std::string> arrived;
    for (size_t i = 0; i < expected.size(); ++i) arrived.insert(receive());
    const auto last = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(arrived, expected);
    EXPECT_GE(last, std::chrono::milliseconds(20));  // some draw of twenty was not tiny
    EXPECT_GE(logger.linesContaining("enforced tx jitter impairment - delay for ").size(), 15u);
    onMain([&] { EXPECT_EQ(group->txTraffic().packets, 20u); });
}
