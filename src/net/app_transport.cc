/*
 * Carries datagrams through a callback supplied by the host instead of kernel sockets. Starting
 * brings the device up and then a reader thread, which reads each datagram into one fixed buffer,
 * has the receiver copy it and hands that copy on. Writes bypass the thread and run on the
 * caller's. The atomic running flag keeps the reader looping, and stopping clears it and waits for
 * the thread to leave.
 */
#include "net/app_transport.h"

#include <string>

#include "foundation/i_logger.h"
#include "media/i_pooled_object.h"
#include "media/i_pooled_packet.h"
#include "net/i_packet_receiver.h"
#include "platform/platform.h"
#include "platform/thread_start.h"

namespace {
const char *const kTag = "AppTrans";
const char *const kExtra = "{}";
}  // namespace

AppTransport::AppTransport(const char *name, int32_t referencedBufferMode, IPacketReceiver *receiver,
                           uint64_t contextTag, AppNetworkDeviceCallback deviceCallback, uint16_t deviceId)
    : IDatagramSocketConnection(name, referencedBufferMode, receiver, contextTag),
      deviceId_(deviceId),
      deviceCallback_(deviceCallback),
      readBuffer_(new uint8_t[kReadBufferBytes]) {
    if (ILogger *log = processLog()) log->info(kTag, "ctor() %p", static_cast<void *>(this));
}

AppTransport::~AppTransport() {
    // Ends and joins the reader first, because it uses the members about to be destroyed, and
    // destroying a joinable std::thread terminates the process.
    stop();
    if (ILogger *log = processLog()) log->info(kTag, "~dtor() %p", static_cast<void *>(this));
}

int32_t AppTransport::callDevice(int32_t operation, uint8_t *buffer, int32_t size, int32_t timeoutMs) {
    if (deviceCallback_ == nullptr) {
        // Without a callback every operation answers -1, which start() takes as a refusal, the
        // readers as no data and enqueue() as a failed write.
        return -1;
    }
    return deviceCallback_(deviceId_, operation, kExtra, buffer, size, timeoutMs, 0, 0);
}

bool AppTransport::start() {
    if (running_) {
        return true;
    }
    if (ILogger *log = processLog()) log->info(kTag, "start() %p", static_cast<void *>(this));
    const int32_t answer = callDevice(kAppDeviceStart, nullptr, 0, 0);
    if (answer != 0) {
        // The host's device may start at a later try.
        return failStart(deviceCallback_ == nullptr
                             ? std::string("the network device has no control function")
                             : "the host's network device refused to start (answer " + std::to_string(answer) + ")",
                         false);
    }
    // Clears what an earlier run left; this must precede the thread, or it could wipe out the new
    // reader's own notification.
    readerStarted_.reset();
    readerEnded_.reset();
    // Set before the thread exists, since the reader's loop would end at once if it found false.
    running_ = true;
    // Every datagram from the host's device goes through this reader to
    // engineMainQ: the clock's class, at its priority.
    std::string why;
    if (!startThread(readerThread_, ThreadClass::realTime, "appTransRdr", [this] { readerThread(); }, &why)) {
        // The device has already started here, so both steps are undone.
        running_ = false;
        callDevice(kAppDeviceStop, nullptr, 0, 0);
        if (ILogger *log = processLog()) log->error(kTag, "cannot start the reader (%s)", why.c_str());
        return failStart("cannot start the reader (" + why + ")", false);
    }
    readerStarted_.wait();
    return true;
}

bool AppTransport::stop() {
    if (ILogger *log = processLog()) log->info(kTag, "stop() %p", static_cast<void *>(this));
    // The exchange lets one caller do the shutdown; another gets true at once, perhaps before the
    // reader has ended. Called from a receiver callback on the reader thread, this would wait for
    // itself.
    if (!running_.exchange(false)) {
        return true;
    }
    callDevice(kAppDeviceStop, nullptr, 0, 0);
    if (readerThread_.joinable()) {
        readerEnded_.wait();
        readerThread_.join();
    }
    return true;
}

void AppTransport::readerThread() {
    ILogger *log = processLog();
    if (log) log->debug("Engine", "{%p} starting reader", static_cast<void *>(this));
    readerStarted_.notify();
    if (receiver_) receiver_->onPacketReceiverConnected(contextTag_);
    while (running_) {
        int32_t answer = callDevice(kAppDeviceRead, readBuffer_.get(), static_cast<int32_t>(kReadBufferBytes),
                                    kReadWaitMs);
        if (answer < 1 || receiver_ == nullptr) {
            continue;
        }
        // A device answering more than it was given room for is cut to the buffer.
        size_t length = answer > static_cast<int32_t>(kReadBufferBytes) ? kReadBufferBytes
                                                                        : static_cast<size_t>(answer);
        ReferencedBuffer *buffer =
            receiver_->onPacketReceiverAllocateReferencedBuffer(contextTag_, readBuffer_.get(), length);
        if (buffer != nullptr) {
            receiver_->onPacketReceived(contextTag_, buffer);
        }
    }
    if (receiver_) receiver_->onPacketReceiverDisconnected(contextTag_);
    readerEnded_.notify();
    if (log) log->debug("Engine", "{%p} done", static_cast<void *>(this));
}

void AppTransport::enqueue(ReferencedBuffer *) {
    if (ILogger *log = processLog()) log->info(kTag, "enqueue(referenced buffer) %p", static_cast<void *>(this));
}

bool AppTransport::enqueue(IPooledPacket *packet) {
    if (packet == nullptr) {
        return false;
    }
    // A negative answer (or no device at all) is a write the device refused.
    const int32_t answer = callDevice(kAppDeviceWrite, packet->data(), static_cast<int32_t>(packet->length()), 0);
    // Released only after the write, which uses the packet's own bytes, and on refusal too, so the
    // caller must not touch the packet afterwards.
    packet->pooledObject()->release();
    return answer >= 0;
}

bool AppTransport::isQueueEmpty() {
    if (ILogger *log = processLog()) log->info(kTag, "isQueueEmpty %p", static_cast<void *>(this));
    return true;
}

// Shares readBuffer_ with the reader thread, so it suits a caller that polls without start().
// Answers below 1 pass through without calling the handler; an answer of 5000 is cut, so handler
// and caller both see 4096.
int32_t AppTransport::readOnce(IDatagramReadHandler *handler, int32_t timeoutMs) {
    int32_t answer = callDevice(kAppDeviceRead, readBuffer_.get(), static_cast<int32_t>(kReadBufferBytes), timeoutMs);
    if (answer < 1) {
        return answer;
    }
    if (answer > static_cast<int32_t>(kReadBufferBytes)) {
        answer = static_cast<int32_t>(kReadBufferBytes);
    }
    if (handler != nullptr) {
        handler->onDatagramRead(readBuffer_.get(), static_cast<size_t>(answer));
    }
    return answer;
}
