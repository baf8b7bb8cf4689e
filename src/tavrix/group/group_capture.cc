// Group packet capture: one pcap writer per direction, opened at join and
// closed at leave and destruction.

#include <unistd.h>

#include <string>

#include "config/engine_policy.h"
#include "config/identity.h"
#include "foundation/task_executor.h"
#include "foundation/timer_manager.h"
#include "foundation/utils_files.h"
#include "media/blob_packet.h"
#include "media/referenced_buffer.h"
#include "tavrix/codecs/rtp_packet.h"
#include "tavrix/group/group.h"
#include "tavrix/group/group_log.h"
#include "tavrix/group/i_group_engine.h"
#include "tavrix/group/p_capper.h"

namespace {

// The part as given when safe, else the upper-case hex of its bytes.
std::string safePathPart(const std::string &text, const char *what) {
    bool changed = false;
    std::string part = Utils::safePathComponent(text, &changed);
    if (changed) GroupLog::warning("capture %s is not a safe file name, using '%s'", what, part.c_str());
    return part;
}

std::unique_ptr<PCapper> startCapture(int directoryFd, const std::string &directory, const std::string &name,
                                      uint32_t maxMb, const char *direction, const void *group) {
    auto writer = std::make_unique<PCapper>();
    if (!writer->start(directoryFd, directory, name, maxMb)) {
        GroupLog::error("cannot open %s packet capture file '%s'", direction, writer->fileName().c_str());
        return nullptr;
    }
    GroupLog::info("{%p} capturing %s to '%s'", group, direction, writer->fileName().c_str());
    return writer;
}

} // namespace

void Group::openCaptureFiles() {
    const ConfigurationObjects::PacketCapturer &rx = configuration_.rxCapture;
    const ConfigurationObjects::PacketCapturer &tx = configuration_.txCapture;
    if (!rx.enabled && !tx.enabled) return;
    if (engine_ == nullptr) return;

    const std::string relative = "capture/" + safePathPart(id_, "group id");
    const std::string directory = engine_->policy().dataDirectory + "/" + relative;
    // The folders are checked once and held open: the files, rollovers
    // included, are made relative to the group folder's handle, so renaming
    // a folder above it and planting a link there leads nowhere.
    std::string why;
    const int directoryFd = PCapper::openDirectory(engine_->policy().dataDirectory, relative, why);
    if (directoryFd < 0) {
        GroupLog::warning("packet capture folder not used, nothing is captured: %s", why.c_str());
        return;
    }

    std::unique_ptr<PCapper> rxWriter;
    std::unique_ptr<PCapper> txWriter;
    if (rx.enabled) {
        rxWriter = startCapture(directoryFd, directory, safePathPart(rx.filePrefix, "file prefix") + "rx.pcap",
                                rx.maxMb, "rx", this);
    }
    if (tx.enabled) {
        txWriter = startCapture(directoryFd, directory, safePathPart(tx.filePrefix, "file prefix") + "tx.pcap",
                                tx.maxMb, "tx", this);
    }
    ::close(directoryFd);

    std::lock_guard<std::mutex> lock(captureMutex_);
    rxCapture_ = std::move(rxWriter);
    txCapture_ = std::move(txWriter);
    rxCaptureOn_.store(rxCapture_ != nullptr, std::memory_order_release);
    txCaptureOn_.store(txCapture_ != nullptr, std::memory_order_release);
}

void Group::closeCaptureFiles() {
    std::unique_ptr<PCapper> rxWriter;
    std::unique_ptr<PCapper> txWriter;
    {
        std::lock_guard<std::mutex> lock(captureMutex_);
        rxCaptureOn_.store(false, std::memory_order_release);
        txCaptureOn_.store(false, std::memory_order_release);
        rxWriter = std::move(rxCapture_);
        txWriter = std::move(txCapture_);
    }
    if (rxWriter != nullptr) rxWriter->close();
    rxWriter.reset();
    if (txWriter != nullptr) txWriter->close();
    txWriter.reset();
}

// Every datagram passes here: with capture off (nearly always) the flag
// answers without the lock. A datagram racing the opening may miss the
// capture, as it would had it come a moment earlier.
void Group::captureRx(const uint8_t *bytes, size_t length) {
    if (!rxCaptureOn_.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(captureMutex_);
    if (rxCapture_ != nullptr) rxCapture_->record(bytes, length);
}

void Group::captureTx(const uint8_t *bytes, size_t length) {
    if (!txCaptureOn_.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(captureMutex_);
    if (txCapture_ != nullptr) txCapture_->record(bytes, length);
}
