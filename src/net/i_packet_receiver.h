#pragma once

#include <cstddef>
#include <cstdint>

class ReferencedBuffer;

// How a datagram transport reports to its owner. Every call comes on the
// transport's own reader thread: receivers post longer work to their own queue.
// contextTag is the owner's opaque value given at construction.
class IPacketReceiver {
public:
    virtual ~IPacketReceiver() = default;

    // The transport has opened its sockets or device and is receiving.
    virtual void onPacketReceiverConnected(uint64_t contextTag) = 0;
    // An attempt to open failed; the transport retries by itself. reason
    // says why (never null nor empty; valid during the call).
    virtual void onPacketReceiverConnectFailed(uint64_t contextTag, const char *reason) = 0;
    // Receiving ended (error, restart or stop); may come more than once in a row.
    virtual void onPacketReceiverDisconnected(uint64_t contextTag) = 0;
    // One datagram: the receiver takes over the buffer's single reference.
    virtual void onPacketReceived(uint64_t contextTag, ReferencedBuffer *buffer) = 0;
    // A buffer holding a copy of the bytes with one reference, or null to drop
    // the datagram.
    virtual ReferencedBuffer *onPacketReceiverAllocateReferencedBuffer(uint64_t contextTag,
                                                                     const unsigned char *bytes,
                                                                     size_t length) = 0;
    // The transport dropped datagrams unread: they had waited past its
    // bound (setMaxReceiveWaitMs). On the transport's thread, at most once
    // per read and before the datagrams of that read are handed over.
    virtual void onPacketReceiverShed(uint64_t contextTag) { (void)contextTag; }
    // A datagram waited past the transport's bound (setMaxReceiveWaitMs):
    // true when it is of a kind that goes stale with time (audio too late
    // to play), and the transport drops it unread; false hands it over as
    // any other (a descriptor, a blob, anything the receiver cannot tell
    // apart before it decrypts). On the transport's thread; must not block.
    virtual bool isStaleAfterWait(uint64_t contextTag, const unsigned char *bytes, size_t length) {
        (void)contextTag;
        (void)bytes;
        (void)length;
        return true;
    }
    // datagrams (at least 1) the transport took to send (enqueue answered
    // true) did not go out after all: the socket refused them when their
    // turn in the queue came, they were dropped from the queue unsent (its
    // overflow, a close or restart), or they are copies to an additional
    // address that the socket refused. What the socket refuses at enqueue
    // makes enqueue answer false instead. On the thread that found it: the
    // transport's own, or an enqueuing thread (a copy, an overflow), never
    // while the transport holds a lock.
    virtual void onPacketReceiverSendFailed(uint64_t contextTag, uint32_t datagrams) {
        (void)contextTag;
        (void)datagrams;
    }
};
