#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class IPacketReceiver;
class IPooledPacket;
class ReferencedBuffer;

// The target of IDatagramSocketConnection::readOnce.
class IDatagramReadHandler {
public:
    virtual ~IDatagramReadHandler() = default;
    virtual void onDatagramRead(const unsigned char *bytes, size_t length) = 0;
};

// A further destination that gets a copy of every sent datagram.
struct AdditionalTxAddress {
    std::string address;
    int32_t port = 0;
    sockaddr_storage socketAddress{};  // resolved at start
    int32_t socketAddressLength = 0;   // 0 until resolved
};

// The sending and configuring face of a datagram transport (UDP sockets or a
// host-provided network device). The setters only store values, read when the
// transport opens: the owner calls them on its own thread before start().
// enqueue and isQueueEmpty may be called from any thread.
//
// A transport carries one kind of item for its whole life: pooled packets
// (referencedBufferMode 0) or ReferencedBuffers (nonzero).
class IDatagramSocketConnection {
public:
    IDatagramSocketConnection(const char *name, int32_t referencedBufferMode, IPacketReceiver *receiver,
                              uint64_t contextTag);
    IDatagramSocketConnection(const IDatagramSocketConnection &) = delete;
    IDatagramSocketConnection &operator=(const IDatagramSocketConnection &) = delete;
    virtual ~IDatagramSocketConnection();

    virtual void setInterfaceName(const char *text);
    virtual void setRxAddress(const char *text);
    virtual void setRxPort(int32_t port);
    virtual void setTxAddress(const char *text);
    virtual void setTxPort(int32_t port);
    virtual void setTxPriority(int32_t priority);
    virtual void setTtl(int32_t ttl);
    virtual void setMulticastRejoinSecs(int32_t secs);
    virtual void setTxPayloadOffset(uint64_t offset);
    // The receive buffer the kernel keeps for the receiving socket, in bytes
    // as the kernel counts them (each datagram by its whole allocation, its
    // truesize, not its payload; what getsockopt(SO_RCVBUF) reads back); 0
    // leaves the system's default. A transport without a kernel socket
    // ignores it.
    virtual void setReceiveBufferBytes(int32_t bytes);
    // A datagram that waited longer than this in the kernel's buffer before
    // the transport read it, and that its receiver takes for stale
    // (IPacketReceiver::isStaleAfterWait), is dropped unread and counted
    // (staleDatagramCount); 0: no limit, and for a transport that cannot
    // tell the wait.
    virtual void setMaxReceiveWaitMs(int32_t ms);
    // With a wait bound: the receive buffer follows what arrives, holding
    // the busiest window of that wait of the last few seconds and at least
    // this many datagrams (as the kernel charges them), instead of
    // setReceiveBufferBytes's fixed size. 0: a fixed size.
    virtual void setReceiveBufferLeastDatagrams(int32_t datagrams);
    // Datagrams dropped for their wait, since the transport was made; any
    // thread.
    virtual uint64_t staleDatagramCount() const { return 0; }
    virtual void setNumericAttribute(uint16_t value);
    virtual uint16_t getNumericAttribute();
    virtual void setTextAttribute(const char *text);
    virtual std::string getTextAttribute();

    // Why a start() failed: reason says it (never empty), and lasting tells
    // a setting no start can accept (an address that is not an IP address)
    // from a cause that may pass (no thread or descriptor to be had, a name
    // that did not resolve, a host device that refused).
    struct StartFailure {
        std::string reason;
        bool lasting = false;
    };

    // True when running (also when it already ran); false with
    // startFailure() set.
    virtual bool start() = 0;
    // The failure of the last start() that answered false; on the owner's
    // thread, as start().
    const StartFailure &startFailure() const { return startFailure_; }
    virtual bool stop() = 0;
    // Referenced-buffer mode: the transport takes its own reference.
    virtual void enqueue(ReferencedBuffer *buffer) = 0;
    // Pooled-packet mode: the transport takes over the caller's reference.
    // True when it took the packet to send (sent, or queued behind others);
    // false when it dropped it unsent: not running, sending switched off, an
    // empty packet, a socket that refused it (a closed port, a removed
    // route), or a host device that refused the write. One taken that does
    // not go out after all is reported to the receiver
    // (onPacketReceiverSendFailed).
    virtual bool enqueue(IPooledPacket *packet) = 0;
    virtual bool isQueueEmpty() = 0;
    // One blocking read for a caller that polls instead of using the receiver;
    // -1 when not offered.
    virtual int32_t readOnce(IDatagramReadHandler *handler, int32_t timeoutMs);

    virtual void setTxEnabled(bool enabled);
    virtual void setRxEnabled(bool enabled);
    // "rxAddress:rxPort/txAddress:txPort"; unset ports read -1.
    virtual std::string describe();
    virtual int rxSocket();
    virtual int txSocket();
    virtual void addAdditionalTxAddress(const char *address, int32_t port);
    // Empties `out`, then appends every additional address with its port, in order.
    virtual void getAdditionalTxAddresses(std::vector<std::pair<std::string, int32_t>> &out);
    // True for txAddress or any additional address (exact text, ports ignored).
    virtual bool hasTxAddress(const char *text);

    const char *objectName() const { return objectName_; }
    const std::string &name() const { return name_; }

protected:
    void setObjectName(const char *prefix);
    // Sets startFailure() and answers false, for start().
    bool failStart(std::string reason, bool lasting) {
        startFailure_.reason = std::move(reason);
        startFailure_.lasting = lasting;
        return false;
    }

    char objectName_[256] = {};
    uint16_t numericAttribute_ = 0;
    std::string textAttribute_;
    std::string name_;
    int32_t referencedBufferMode_ = 0;
    IPacketReceiver *receiver_ = nullptr;  // borrowed
    uint64_t contextTag_ = 0;
    std::string interfaceName_;
    std::string rxAddress_;
    std::string txAddress_;
    int32_t rxPort_ = -1;
    int32_t txPort_ = -1;
    int32_t multicastRejoinSecs_ = 30;
    int32_t txPriority_ = 3;
    int32_t ttl_ = -1;
    uint64_t txPayloadOffset_ = 0;
    int32_t receiveBufferBytes_ = 0;
    int32_t maxReceiveWaitMs_ = 0;
    int32_t receiveBufferLeastDatagrams_ = 0;
    std::vector<AdditionalTxAddress> additionalTxAddresses_;
    std::atomic<bool> txEnabled_{true};
    std::atomic<bool> rxEnabled_{true};
    StartFailure startFailure_;
};
