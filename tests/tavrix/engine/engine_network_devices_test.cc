/*
 * Checks how an Engine gives ids to application network devices, finds one by name when a datagram
 * connection is asked for, and hands device operations to a control function. The makers write
 * their arguments into a vector and answer null, so a test reads that vector to learn which maker
 * ran and with what. Control functions are told apart by address in those tests. The wrapper test
 * instead calls deviceOne through the Engine and reads back what it logged in deviceCalls, a list
 * shared by the whole process that has to be cleared first.
 */
#include "tavrix/engine/engine.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/recording_logger.h"

namespace {

// What a maker was asked for. The makers answer null, so the Engine never
// holds a connection here; the real connections are tested with the net area.
struct MakerCall {
    // Holds "udp" or "app", written by the recording maker that ran.
    std::string kind;
    std::string name;
    int32_t flags = 0;
    IPacketReceiver *receiver = nullptr;
    uint64_t contextTag = 0;
    // Stays null, and deviceId stays 0, for a "udp" call, because that maker is given neither.
    NetworkDeviceControlFn controlFn = nullptr;
    uint16_t deviceId = 0;
};

struct DeviceCall {
    uint16_t deviceId;
    int32_t operation;
    std::string text;
    std::string bytes;
    int32_t size;
    int32_t value;
};
// Filled by deviceOne, a free function with no test object to record into. Entries stay until
// someone clears them, so a test that counts them clears the list first.
std::vector<DeviceCall> deviceCalls;

// Operation 0 is start, 1 stop, 2 write and 3 read, as the wrapper test at the end shows. A read
// answers 3, the number of bytes it supplies, and the others answer 0.
int32_t deviceOne(uint16_t deviceId, int32_t operation, const char *text, uint8_t *buffer, int32_t size,
                  int32_t value, int64_t, int64_t) {
    std::string bytes;
    // The bytes are copied because the entry outlives the caller's buffer.
    if (operation == 2 && buffer != nullptr) bytes.assign(reinterpret_cast<const char *>(buffer), size);
    // The size check keeps the three writes inside the caller's buffer.
    if (operation == 3 && buffer != nullptr && size >= 3) {
        buffer[0] = 'a';
        buffer[1] = 'b';
        buffer[2] = 'c';
    }
    // A std::string must not be built from null, so a null text is logged as "(null)".
    deviceCalls.push_back({deviceId, operation, text != nullptr ? text : "(null)", bytes, size, value});
    return operation == 3 ? 3 : 0;
}

// Records nothing; the tests compare its address to see which registration was picked.
int32_t deviceTwo(uint16_t, int32_t, const char *, uint8_t *, int32_t, int32_t, int64_t, int64_t) { return 7; }

// Returns a temporary, so device(...).c_str() is good for the full expression it stands in and
// must not be stored.
std::string device(const std::string &name) { return nlohmann::json({{"name", name}, {"type", "radio"}}).dump(); }

class EngineNetworkDevicesTest : public ::testing::Test {
protected:
    // The body runs after the members are built, so the logger is installed once the engine
    // already exists.
    EngineNetworkDevicesTest() { logger.install(); }

    // The lambdas hold a reference to calls, so the vector must outlive any Engine given these
    // factories. The release maker is left unset.
    static EngineFactories recordingFactories(std::vector<MakerCall> &calls) {
        EngineFactories factories;
        factories.makeUdpConnection = [&calls](const char *name, int32_t flags, IPacketReceiver *receiver,
                                               uint64_t tag) -> IDatagramSocketConnection * {
            calls.push_back({"udp", name, flags, receiver, tag, nullptr, 0});
            return nullptr;
        };
        factories.makeAppTransport = [&calls](const char *name, int32_t flags, IPacketReceiver *receiver,
                                              uint64_t tag, NetworkDeviceControlFn fn,
                                              uint16_t id) -> IDatagramSocketConnection * {
            calls.push_back({"app", name, flags, receiver, tag, fn, id});
            return nullptr;
        };
        return factories;
    }

    RecordingLogger logger;
    // Declared before engine so that it is built first and destroyed last; the engine's makers
    // refer to it.
    std::vector<MakerCall> calls;
    Engine engine{recordingFactories(calls)};
};

// A freed id is not handed out again while higher ones are unused: with 1 and 2 taken and 1 freed,
// the next id is 3.
TEST_F(EngineNetworkDevicesTest, IdsCountUpAndSkipNothingFreed) {
    EXPECT_EQ(engine.networkDeviceRegister(device("a").c_str(), deviceOne), 1);
    EXPECT_EQ(engine.networkDeviceRegister(device("b").c_str(), deviceOne), 2);
    EXPECT_EQ(engine.networkDeviceUnregister(1), 0);
    EXPECT_EQ(engine.networkDeviceRegister(device("c").c_str(), deviceOne), 3);
    EXPECT_EQ(logger.count("networkDeviceRegister returning an id of 3"), 1u);
    // Unknown ids are accepted and ignored.
    EXPECT_EQ(engine.networkDeviceUnregister(1), 0);
    EXPECT_EQ(engine.networkDeviceUnregister(999), 0);
}

TEST_F(EngineNetworkDevicesTest, UnreadableDescriptorsAreRefused) {
    // The cast gives the braced list a single element type; a bare nullptr next to string literals
    // would not deduce.
    for (const char *text : {static_cast<const char *>(nullptr), "", "{", "{\"name\":\"x\"} trailing"}) {
        logger.clear();
        EXPECT_EQ(engine.networkDeviceRegister(text, deviceOne), -2) << (text ? text : "null");
        EXPECT_EQ(logger.count("cannot parse network device descriptor JSON configuration"), 1u);
    }
    EXPECT_EQ(engine.networkDeviceRegister(device("first").c_str(), deviceOne), 1) << "refusals use no id";
}

// Ids run from 1 to 32767, the largest signed 16-bit value. Once the range is used up, the search
// comes back to freed ids, here 200. The -2 is the same answer an unreadable descriptor gets, so
// the log line tells the two apart.
TEST_F(EngineNetworkDevicesTest, AFullRegistryGivesMinusTwo) {
    const std::string text = device("d");
    for (int32_t id = 1; id <= 32767; ++id) ASSERT_EQ(engine.networkDeviceRegister(text.c_str(), deviceOne), id);
    EXPECT_EQ(engine.networkDeviceRegister(text.c_str(), deviceOne), -2);
    EXPECT_EQ(logger.count("networkDeviceRegister found no free device id"), 1u);
    engine.networkDeviceUnregister(200);
    EXPECT_EQ(engine.networkDeviceRegister(text.c_str(), deviceOne), 200);
}

TEST_F(EngineNetworkDevicesTest, DeviceNamesMatchWithoutLetterCaseAndTheLowerIdWins) {
    ASSERT_EQ(engine.networkDeviceRegister(device("other").c_str(), deviceTwo), 1);
    // Device 3 is spelled exactly like the name asked for, yet device 2 wins, because letter case
    // is ignored and the lower id comes first.
    ASSERT_EQ(engine.networkDeviceRegister(device("NET1").c_str(), deviceOne), 2);
    ASSERT_EQ(engine.networkDeviceRegister(device("net1").c_str(), deviceTwo), 3);

    // A made-up address, good for comparing but not for dereferencing.
    auto *receiver = reinterpret_cast<IPacketReceiver *>(0x10);
    EXPECT_EQ(engine.createDatagramSocketConnection("net1", "grp", 1, receiver, 42), nullptr);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, "app");
    EXPECT_EQ(calls[0].name, "grp");
    EXPECT_EQ(calls[0].flags, 1);
    EXPECT_EQ(calls[0].receiver, receiver);
    EXPECT_EQ(calls[0].contextTag, 42u);
    EXPECT_EQ(calls[0].deviceId, 2);
    EXPECT_EQ(calls[0].controlFn, &deviceOne);

    // With 2 gone, the same name falls through to device 3.
    engine.networkDeviceUnregister(2);
    engine.createDatagramSocketConnection("Net1", "grp", 0, nullptr, 0);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].deviceId, 3);
    EXPECT_EQ(calls[1].controlFn, &deviceTwo);
}

TEST_F(EngineNetworkDevicesTest, NoDeviceNameMakesAUdpConnection) {
    // A device registered under an empty name must not catch requests that name no device.
    engine.networkDeviceRegister(device("").c_str(), deviceOne);
    for (const char *noName : {static_cast<const char *>(nullptr), ""}) {
        calls.clear();
        engine.createDatagramSocketConnection(noName, "grp", 0, nullptr, 9);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].kind, "udp");
        EXPECT_EQ(calls[0].contextTag, 9u);
    }
}

TEST_F(EngineNetworkDevicesTest, UnknownDeviceGivesNullWithoutAMaker) {
    engine.networkDeviceRegister(device("net1").c_str(), deviceOne);
    EXPECT_EQ(engine.createDatagramSocketConnection("net2", "grp", 0, nullptr, 0), nullptr);
    // The makers answer null too, so the null result alone would not show that none was asked.
    EXPECT_TRUE(calls.empty());
    engine.networkDeviceUnregister(1);
    EXPECT_EQ(engine.createDatagramSocketConnection("net1", "grp", 0, nullptr, 0), nullptr);
    EXPECT_TRUE(calls.empty());
    // Null has to be accepted even though this engine has no release maker.
    engine.releaseDatagramSocketConnection(nullptr);
}

TEST(EngineDatagramMakers, MissingMakersGiveNullAndOneLine) {
    RecordingLogger logger;
    logger.install();
    // Built without factories. The null name takes the UDP path and "NET1" finds the registered
    // device, so each of the two missing makers is reported by its own line.
    Engine engine;
    engine.networkDeviceRegister(device("net1").c_str(), deviceOne);
    EXPECT_EQ(engine.createDatagramSocketConnection(nullptr, "grpA", 0, nullptr, 0), nullptr);
    EXPECT_EQ(engine.createDatagramSocketConnection("NET1", "grpB", 0, nullptr, 0), nullptr);
    EXPECT_EQ(logger.count("no UDP socket connection available - cannot create connection 'grpA'"), 1u);
    EXPECT_EQ(logger.count("no application transport available - cannot create connection 'grpB'"), 1u);
    EXPECT_EQ(logger.linesContaining("cannot create connection").size(), 2u);
    // Not a real object, so the test also relies on the Engine leaving the pointer alone when it
    // has no release maker.
    auto *orphan = reinterpret_cast<IDatagramSocketConnection *>(0x20);
    engine.releaseDatagramSocketConnection(orphan);
    EXPECT_EQ(logger.linesContaining("no datagram connection release available").size(), 1u);
}

TEST_F(EngineNetworkDevicesTest, ReleaseGoesThroughTheReleaseMaker) {
    std::vector<IDatagramSocketConnection *> released;
    EngineFactories factories = recordingFactories(calls);
    factories.releaseDatagramConnection = [&released](IDatagramSocketConnection *c) { released.push_back(c); };
    // A separate Engine is needed because the fixture's was built without a release maker.
    Engine withRelease(factories);
    auto *connection = reinterpret_cast<IDatagramSocketConnection *>(0x30);
    withRelease.releaseDatagramSocketConnection(connection);
    withRelease.releaseDatagramSocketConnection(nullptr);
    // One entry shows that null was dropped before it reached the maker.
    EXPECT_EQ(released, (std::vector<IDatagramSocketConnection *>{connection}));
}

// The wrappers are static and need no registration: id 5 goes straight to the function passed in.
// They return what that function returns, hence 3 for the read, and a null function gives -1.
TEST(EngineNetworkDeviceCalls, WrappersPassTheirArgumentsToTheControlFunction) {
    deviceCalls.clear();
    const uint8_t bytes[] = {'h', 'i'};
    uint8_t buffer[8] = {};
    EXPECT_EQ(Engine::appNetworkDeviceStart(5, "{}", deviceOne), 0);
    EXPECT_EQ(Engine::appNetworkDeviceWrite(5, bytes, 2, 0, "{}", deviceOne), 0);
    EXPECT_EQ(Engine::appNetworkDeviceRead(5, buffer, sizeof(buffer), 500, "{}", deviceOne), 3);
    EXPECT_EQ(Engine::appNetworkDeviceStop(5, "{}", deviceOne), 0);
    ASSERT_EQ(deviceCalls.size(), 4u);
    EXPECT_EQ(deviceCalls[0].operation, 0);
    EXPECT_EQ(deviceCalls[1].operation, 2);
    EXPECT_EQ(deviceCalls[1].bytes, "hi");
    EXPECT_EQ(deviceCalls[2].operation, 3);
    EXPECT_EQ(deviceCalls[2].size, 8);
    EXPECT_EQ(deviceCalls[2].value, 500);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), 3), "abc");
    EXPECT_EQ(deviceCalls[3].operation, 1);
    for (const DeviceCall &call : deviceCalls) {
        EXPECT_EQ(call.deviceId, 5);
        EXPECT_EQ(call.text, "{}");
    }
    EXPECT_EQ(Engine::appNetworkDeviceRead(5, buffer, sizeof(buffer), 500, "{}", nullptr), -1);
}

} // namespace
