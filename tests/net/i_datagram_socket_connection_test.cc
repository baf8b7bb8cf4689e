/*
 * Exercises the parts of IDatagramSocketConnection that need no real socket, through a subclass
 * whose overrides only return fixed answers. Each test sets addresses, ports or attributes on a
 * fresh object and reads them back through describe(), the getters and hasTxAddress(). start() is
 * never called, so no traffic is needed, and the order of the setters matters only where a test
 * reads between them.
 */
#include "net/i_datagram_socket_connection.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// The base behaviour only: the operations without a body answer trivially.
class BareConnection : public IDatagramSocketConnection {
public:
    explicit BareConnection(const char *name) : IDatagramSocketConnection(name, 0, nullptr, 7) {}
    bool start() override { return true; }
    bool stop() override { return true; }
    void enqueue(ReferencedBuffer *) override {}
    bool enqueue(IPooledPacket *) override { return false; }
    bool isQueueEmpty() override { return true; }
};

TEST(DatagramSocketConnectionTest, DescribesUnsetPortsAsMinusOne) {
    BareConnection connection("g1");
    connection.setRxAddress("239.1.1.1");
    connection.setTxAddress("239.1.1.1");
    EXPECT_EQ(connection.describe(), "239.1.1.1:-1/239.1.1.1:-1");
    connection.setRxPort(5000);
    connection.setTxPort(6000);
    EXPECT_EQ(connection.describe(), "239.1.1.1:5000/239.1.1.1:6000");
}

TEST(DatagramSocketConnectionTest, NamesAndDefaults) {
    BareConnection named("g1");
    EXPECT_STREQ(named.objectName(), "dgs.g1");
    // A null name is accepted and reads back as "?", so name() can be used without a null check.
    BareConnection unnamed(nullptr);
    EXPECT_EQ(unnamed.name(), "?");
    EXPECT_EQ(named.readOnce(nullptr, 1000), -1);
    EXPECT_EQ(named.rxSocket(), -1);
    EXPECT_EQ(named.txSocket(), -1);
    named.setNumericAttribute(12);
    named.setTextAttribute("x");
    EXPECT_EQ(named.getNumericAttribute(), 12);
    EXPECT_EQ(named.getTextAttribute(), "x");
}

TEST(DatagramSocketConnectionTest, TransmitAddressesAreMatchedByTextOnly) {
    BareConnection connection("g1");
    connection.setTxAddress("10.0.0.1");
    connection.addAdditionalTxAddress("10.0.0.2", 1000);
    connection.addAdditionalTxAddress("10.0.0.3", 2000);
    EXPECT_FALSE(connection.hasTxAddress(nullptr));
    EXPECT_FALSE(connection.hasTxAddress(""));
    EXPECT_TRUE(connection.hasTxAddress("10.0.0.1"));
    EXPECT_TRUE(connection.hasTxAddress("10.0.0.3"));
    EXPECT_FALSE(connection.hasTxAddress("10.0.0.4"));

    std::vector<std::pair<std::string, int32_t>> list = {{"old", 1}};
    connection.getAdditionalTxAddresses(list);
    std::vector<std::pair<std::string, int32_t>> expected = {{"10.0.0.2", 1000}, {"10.0.0.3", 2000}};
    EXPECT_EQ(list, expected);
}

}  // namespace
