#pragma once

// The election's datagram link: joins one IPv4 or IPv6 multicast group on a
// named interface, receives on its own libevent loop thread ("nsm-udp-ev")
// and hands every datagram to an IPacketReceiver, and sends to the group on
// request. The group is left and joined again every rejoin interval, so that
// a switch that forgot the membership learns it again.
//
// start and stop belong to the owner's threads, never the event thread; send
// may be called from any thread.

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "net/i_packet_receiver.h"

struct event;
struct event_base;

namespace nsm {

class NsmMulticastUdp {
public:
    static constexpr size_t kReceiveBufferBytes = 4096;
    // Bytes of the source address attached to every received buffer.
    static constexpr size_t kSourceAddressBytes = 128;

    NsmMulticastUdp() = default;
    NsmMulticastUdp(const NsmMulticastUdp &) = delete;
    NsmMulticastUdp &operator=(const NsmMulticastUdp &) = delete;
    ~NsmMulticastUdp();

    // True when running (at once when already running). rejoinSecs below 1
    // means 30; below 2 the timer uses 5. trafficClass is a TxPriority.
    bool start(const std::string &interfaceName, const std::string &groupAddress, int32_t port, int32_t ttl,
               int32_t trafficClass, int32_t rejoinSecs, IPacketReceiver *receiver, uint64_t context);
    // True only when the whole datagram went out; false with errno set
    // (ENOTCONN when not running).
    bool send(const uint8_t *bytes, size_t length);
    // Ends the loop, leaves the group, closes the sockets. Safe twice.
    void stop();
    bool isRunning() const { return running_.load(); }

    // The local port of the send socket (own echoes carry it); 0 when stopped.
    uint16_t sendPort() const;

private:
    bool fail(const char *reason);
    void releaseAll();
    bool changeMembership(bool join);
    void eventThreadMain();
    void onReadable();
    static void readCallback(int fd, short what, void *self);
    static void rejoinCallback(int fd, short what, void *self);

    event_base *base_ = nullptr;
    event *readEvent_ = nullptr;
    event *rejoinEvent_ = nullptr;
    int rxSocket_ = -1;
    int txSocket_ = -1;
    int family_ = AF_INET;
    in_addr interfaceV4_{};
    in6_addr interfaceV6_{};
    unsigned interfaceIndex_ = 0;
    sockaddr_storage group_{};
    socklen_t groupLength_ = 0;
    std::string interfaceName_;
    std::string groupAddress_;
    int32_t port_ = 0;
    int32_t rejoinSecs_ = 30;
    uint16_t txPort_ = 0;
    uint8_t receiveBuffer_[kReceiveBufferBytes];
    IPacketReceiver *receiver_ = nullptr;
    uint64_t context_ = 0;
    mutable std::mutex sendMutex_;
    std::thread eventThread_;
    std::atomic<bool> running_{false};
};

}  // namespace nsm
