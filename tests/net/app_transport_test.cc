/*
 * Runs AppTransport against a scripted device and checks what reaches the device and what reaches
 * the receiver. The transport calls one plain callback, which answers from the current test's
 * script and records starts, stops and writes. Data read from the device goes to the recording
 * receiver, or to a handler when a test reads once by hand. Tests that start the transport stop it
 * before they examine the recorded lists.
 */
#include "net/app_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/blob_packet.h"
#include "support/recording_packet_receiver.h"
#include "support/wait_until.h"

namespace {

// A scripted host device: one instance at a time, reached through the plain
// callback the transport is given.
struct FakeDevice {
    // Held by the callback while it uses the script and the records, since reads and writes may
    // come from different threads.
    std::mutex mutex;
    int32_t startAnswer = 0;
    int32_t writeAnswer = 0;
    std::vector<int32_t> operations;
    std::vector<std::string> extras;
    std::vector<std::thread::id> writeThreads;
    std::vector<std::string> written;
    // The text "-1" stands for a failed read, and an empty string for a read of zero bytes.
    std::vector<std::string> toRead;  // handed out one per read
    std::atomic<int> reads{0};
};
// The callback has no context argument, so it finds the current test's device through this global.
FakeDevice *device = nullptr;

int32_t deviceCallback(uint16_t deviceId, int32_t operation, const char *extra, uint8_t *buffer, int32_t size,
                       int32_t timeoutMs, int64_t, int64_t) {
    EXPECT_EQ(deviceId, 7);
    // A unique_lock, because the read branch must release it before sleeping; otherwise an idle
    // read would hold up a write.
    std::unique_lock<std::mutex> lock(device->mutex);
    device->operations.push_back(operation);
    device->extras.push_back(extra != nullptr ? extra : "(null)");
    switch (operation) {
        case kAppDeviceStart:
            return device->startAnswer;
        case kAppDeviceWrite:
            device->writeThreads.push_back(std::this_thread::get_id());
            device->written.emplace_back(reinterpret_cast<const char *>(buffer), static_cast<size_t>(size));
            return device->writeAnswer;
        case kAppDeviceRead: {
            // The lock is still held since the push above, so the entry removed is this read's
            // own.
            device->operations.pop_back();  // reads repeat; keep the list readable
            device->extras.pop_back();
            ++device->reads;
            if (device->toRead.empty()) {
                lock.unlock();
                // Sleeping at most 5 ms keeps an idle read loop from spinning without waiting out
                // a long timeout: 10 becomes 5, while 1 stays 1.
                std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs < 5 ? timeoutMs : 5));
                return 0;
            }
            std::string next = device->toRead.front();
            device->toRead.erase(device->toRead.begin());
            if (next == "-1") return -1;
            memcpy(buffer, next.data(), next.size() < static_cast<size_t>(size) ? next.size() : size);
            return static_cast<int32_t>(next.size());
        }
        default:
            return 0;
    }
}

// Each test gets a fresh device and receiver. The transports are locals of the test bodies, so
// they are destroyed before TearDown clears the pointer the callback dereferences.
class AppTransportTest : public ::testing::Test {
protected:
    void SetUp() override { device = &fake; }
    void TearDown() override { device = nullptr; }
    FakeDevice fake;
    RecordingPacketReceiver receiver;
};

TEST_F(AppTransportTest, RefusedStartLeavesItStoppedAndIsAskedAgain) {
    // A nonzero answer refuses the start; the default 0 accepts it.
    fake.startAnswer = 1;
    AppTransport transport("radio", 0, &receiver, 1, deviceCallback, 7);
    EXPECT_FALSE(transport.start());
    EXPECT_FALSE(transport.start());
    EXPECT_EQ(fake.operations, (std::vector<int32_t>{kAppDeviceStart, kAppDeviceStart}));
    EXPECT_EQ(receiver.connected(), 0);
    transport.stop();  // never started: no device call
    EXPECT_EQ(fake.operations.size(), 2u);
}

TEST_F(AppTransportTest, ReadsArriveWholeAndNothingForEmptyReads) {
    std::string full(4096, 'z');
    // The failed and the empty read come first, so the later datagrams also show that neither ends
    // the reading.
    fake.toRead = {"-1", std::string(), full, "tail"};
    AppTransport transport("radio", 0, &receiver, 1, deviceCallback, 7);
    ASSERT_TRUE(transport.start());
    ASSERT_TRUE(transport.start());  // already running: the device is not started twice
    // "tail" is last in the script, so its arrival means the earlier entries have been consumed.
    ASSERT_TRUE(waitUntil([&] { return receiver.has("tail"); }));
    transport.stop();
    std::vector<RecordingPacketReceiver::Datagram> datagrams = receiver.datagrams();
    ASSERT_EQ(datagrams.size(), 2u);
    EXPECT_EQ(datagrams[0].bytes, full);
    EXPECT_EQ(receiver.connected(), 1);
    EXPECT_EQ(receiver.disconnected(), 1);
    EXPECT_EQ(fake.operations, (std::vector<int32_t>{kAppDeviceStart, kAppDeviceStop}));
    for (const std::string &extra : fake.extras) EXPECT_EQ(extra, "{}");
}

TEST_F(AppTransportTest, PacketIsWrittenOnTheCallersThread) {
    AppTransport transport("radio", 0, &receiver, 1, deviceCallback, 7);
    ASSERT_TRUE(transport.start());
    BlobPacket *packet = new BlobPacket();  // no pool: its release deletes it
    const uint8_t bytes[] = {1, 2, 3};
    packet->setBytes(bytes, sizeof(bytes));
    transport.enqueue(packet);
    transport.stop();
    ASSERT_EQ(fake.written.size(), 1u);
    EXPECT_EQ(fake.written[0], std::string("\x01\x02\x03", 3));
    // Equal thread ids show that enqueue() calls the device directly instead of passing the packet
    // to another thread.
    EXPECT_EQ(fake.writeThreads[0], std::this_thread::get_id());
    EXPECT_EQ(fake.operations, (std::vector<int32_t>{kAppDeviceStart, kAppDeviceWrite, kAppDeviceStop}));
    for (const std::string &extra : fake.extras) EXPECT_EQ(extra, "{}");
}

// The group counts a packet sent only when its transport took it: a write the
// device answers with a negative number was refused.
TEST_F(AppTransportTest, AWriteTheDeviceRefusesIsNotTaken) {
    AppTransport transport("radio", 0, &receiver, 1, deviceCallback, 7);
    ASSERT_TRUE(transport.start());
    const uint8_t bytes[] = {1, 2, 3};
    // Zero and positive answers both count as taken; only the negative one makes enqueue() return
    // false.
    for (const int32_t answer : {0, 3, -1}) {
        SCOPED_TRACE(answer);
        fake.writeAnswer = answer;
        BlobPacket *packet = new BlobPacket();  // no pool: its release deletes it
        packet->setBytes(bytes, sizeof(bytes));
        EXPECT_EQ(transport.enqueue(packet), answer >= 0);
    }
    transport.stop();
    // The refused packet is counted too, because the callback records the bytes before it answers.
    EXPECT_EQ(fake.written.size(), 3u);
}

// Checked before start, while running and after stop.
TEST_F(AppTransportTest, QueueIsAlwaysEmpty) {
    AppTransport transport("radio", 0, &receiver, 1, deviceCallback, 7);
    EXPECT_TRUE(transport.isQueueEmpty());
    ASSERT_TRUE(transport.start());
    EXPECT_TRUE(transport.isQueueEmpty());
    transport.stop();
    EXPECT_TRUE(transport.isQueueEmpty());
}

TEST_F(AppTransportTest, ReadOnceHandsTheDatagramToTheHandler) {
    struct Handler : IDatagramReadHandler {
        std::string got;
        void onDatagramRead(const unsigned char *bytes, size_t length) override {
            got.assign(reinterpret_cast<const char *>(bytes), length);
        }
    } handler;
    fake.toRead = {"once"};
    AppTransport transport("radio", 0, &receiver, 1, deviceCallback, 7);
    // Works without start(). The result is the datagram's length, 4 for "once", and the bytes go
    // to the handler passed in.
    EXPECT_EQ(transport.readOnce(&handler, 10), 4);
    EXPECT_EQ(handler.got, "once");
    // The script is now empty, so the device waits 1 ms and answers 0.
    EXPECT_EQ(transport.readOnce(&handler, 1), 0);
}

}  // namespace
