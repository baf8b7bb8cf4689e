#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "foundation/tavrix_semaphore.h"
#include "net/i_datagram_socket_connection.h"

// The control function of a network device the host application registered:
// (device id, operation, extra text, buffer, size, wait in ms, 0, 0).
// Operations: 0 start (0 = started), 1 stop, 2 write (bytes, length),
// 3 read (buffer, capacity, wait; answers the byte count, 0 or less for none).
using AppNetworkDeviceCallback = int32_t (*)(uint16_t deviceId, int32_t operation, const char *extra,
                                             uint8_t *buffer, int32_t size, int32_t timeoutMs, int64_t reserved1,
                                             int64_t reserved2);

constexpr int32_t kAppDeviceStart = 0;
constexpr int32_t kAppDeviceStop = 1;
constexpr int32_t kAppDeviceWrite = 2;
constexpr int32_t kAppDeviceRead = 3;

// The datagram transport over a host network device. Addresses, ports,
// priority and multicast settings are stored but unused: the device decides
// how datagrams travel. Writes run on the enqueuing thread (there is no queue,
// so isQueueEmpty is always true); reads run on "appTransRdr", which stops
// within one 500 ms read wait. The host must accept calls from these threads.
class AppTransport : public IDatagramSocketConnection {
public:
    static constexpr size_t kReadBufferBytes = 4096;
    static constexpr int32_t kReadWaitMs = 500;

    AppTransport(const char *name, int32_t referencedBufferMode, IPacketReceiver *receiver, uint64_t contextTag,
                 AppNetworkDeviceCallback deviceCallback, uint16_t deviceId);
    ~AppTransport() override;

    bool start() override;
    bool stop() override;
    // Referenced buffers are not carried by this transport: logged, not sent;
    // the caller keeps its reference.
    void enqueue(ReferencedBuffer *buffer) override;
    // Written to the device at once; the transport takes over the reference.
    bool enqueue(IPooledPacket *packet) override;
    bool isQueueEmpty() override;
    int32_t readOnce(IDatagramReadHandler *handler, int32_t timeoutMs) override;

private:
    void readerThread();
    int32_t callDevice(int32_t operation, uint8_t *buffer, int32_t size, int32_t timeoutMs);

    uint16_t deviceId_;
    AppNetworkDeviceCallback deviceCallback_;
    std::unique_ptr<uint8_t[]> readBuffer_;
    TavrixSemaphore readerStarted_, readerEnded_;
    std::atomic<bool> running_{false};
    std::thread readerThread_;
};
