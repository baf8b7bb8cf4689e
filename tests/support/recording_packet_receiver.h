#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "media/buffer_pool.h"
#include "media/referenced_buffer.h"
#include "net/i_packet_receiver.h"

// A packet receiver that copies every datagram (and its sender address)
// out of pooled buffers and counts the state reports. Thread-safe.
class RecordingPacketReceiver : public IPacketReceiver {
public:
    struct Datagram {
        std::string bytes;
        std::vector<unsigned char> sender;
    };

    void onPacketReceiverConnected(uint64_t) override { std::lock_guard<std::mutex> l(mutex_); ++connected_; }
    void onPacketReceiverConnectFailed(uint64_t, const char *reason) override {
        std::lock_guard<std::mutex> l(mutex_);
        ++failed_;
        failureReasons_.emplace_back(reason != nullptr ? reason : "<null>");
    }
    void onPacketReceiverDisconnected(uint64_t) override { std::lock_guard<std::mutex> l(mutex_); ++disconnected_; }
    void onPacketReceived(uint64_t, ReferencedBuffer *buffer) override {
        Datagram datagram;
        datagram.bytes.assign(reinterpret_cast<const char *>(buffer->data()), buffer->length());
        datagram.sender.assign(buffer->senderAddress().data(),
                               buffer->senderAddress().data() + buffer->senderAddress().length());
        buffer->release();
        std::lock_guard<std::mutex> l(mutex_);
        datagrams_.push_back(datagram);
    }
    ReferencedBuffer *onPacketReceiverAllocateReferencedBuffer(uint64_t, const unsigned char *bytes,
                                                             size_t length) override {
        return pool_.acquire(bytes, length);
    }
    // Records when it came: how many datagrams had been handed over by then.
    void onPacketReceiverShed(uint64_t) override {
        std::lock_guard<std::mutex> l(mutex_);
        shedReports_.push_back(datagrams_.size());
    }
    // Stale after a wait unless its bytes are among those kept.
    bool isStaleAfterWait(uint64_t, const unsigned char *bytes, size_t length) override {
        std::lock_guard<std::mutex> l(mutex_);
        return kept_.count(std::string(reinterpret_cast<const char *>(bytes), length)) == 0;
    }
    // Datagrams of these bytes never go stale.
    void keepAfterWait(const std::string &bytes) { std::lock_guard<std::mutex> l(mutex_); kept_.insert(bytes); }
    void onPacketReceiverSendFailed(uint64_t, uint32_t datagrams) override {
        std::lock_guard<std::mutex> l(mutex_);
        sendFailures_ += datagrams;
    }

    std::vector<Datagram> datagrams() { std::lock_guard<std::mutex> l(mutex_); return datagrams_; }
    bool has(const std::string &bytes) {
        std::lock_guard<std::mutex> l(mutex_);
        for (const Datagram &d : datagrams_) if (d.bytes == bytes) return true;
        return false;
    }
    int connected() { std::lock_guard<std::mutex> l(mutex_); return connected_; }
    int failed() { std::lock_guard<std::mutex> l(mutex_); return failed_; }
    int disconnected() { std::lock_guard<std::mutex> l(mutex_); return disconnected_; }
    std::vector<size_t> shedReports() { std::lock_guard<std::mutex> l(mutex_); return shedReports_; }
    // The reason of every failed opening, in order.
    std::vector<std::string> failureReasons() { std::lock_guard<std::mutex> l(mutex_); return failureReasons_; }
    // Datagrams reported taken but not sent, summed.
    uint64_t sendFailures() { std::lock_guard<std::mutex> l(mutex_); return sendFailures_; }

private:
    BufferPool pool_;
    std::mutex mutex_;
    std::vector<Datagram> datagrams_;
    std::vector<size_t> shedReports_;
    std::set<std::string> kept_;
    std::vector<std::string> failureReasons_;
    uint64_t sendFailures_ = 0;
    int connected_ = 0, failed_ = 0, disconnected_ = 0;
};
