// Group reports: the health and traffic counters, the records that travel
// with connection events, and the report requests of the host.

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "config/engine_policy.h"
#include "config/group_connection_detail.h"
#include "config/group_stats.h"
#include "config/identity.h"
#include "foundation/task_executor.h"
#include "foundation/timer_manager.h"
#include "media/blob_packet.h"
#include "media/pool_shortage_log.h"
#include "media/referenced_buffer.h"
#include "net/i_datagram_socket_connection.h"
#include "tavrix/codecs/rtp_packet.h"
#include "tavrix/group/group.h"
#include "tavrix/group/group_log.h"
#include "tavrix/group/i_group_engine.h"

namespace {

// One failure outcome: the health counter it feeds and its error line.
// Lines with arguments (decryption, decoder lookup) are written apart. cap,
// when not null, names what bounds the pool whose exhaustion the line reports.
struct InboundFailure {
    InboundPacketResult result;
    // A pointer to member, so a table row can name its counter once and accountInboundResult can
    // bump it in the report of whichever group is running.
    uint64_t ConfigurationObjects::GroupHealthReport::*counter;
    // Used as the printf format with the group's address as its sole argument, so a line must hold
    // exactly one %p. A row with a null line needs its own branch in accountInboundResult ahead of
    // the general one.
    const char *line;
    const char *cap = nullptr;
};

using Report = ConfigurationObjects::GroupHealthReport;
constexpr InboundFailure kInboundFailures[] = {
    {InboundPacketResult::notRtp, &Report::notRtpErrors, "{%p} not RTP"},
    {InboundPacketResult::decryptionFailed, &Report::decryptionErrors, nullptr},
    {InboundPacketResult::noDecoder, &Report::unsupportDecoderErrors, nullptr},
    {InboundPacketResult::decodeFailed, &Report::decoderFailures, "{%p} cannot decode payload"},
    {InboundPacketResult::processorAllocationFailed, &Report::inboundRtpProcessorAllocationFailures,
     "{%p} cannot allocate RTP processor", PoolCap::kRtpProcessors},
    {InboundPacketResult::rtpPacketAllocationFailed, &Report::inboundRtpPacketAllocationFailures,
     "{%p} cannot allocate RTP packet", PoolCap::kRtpPackets},
    {InboundPacketResult::rtpPacketLoadFailed, &Report::inboundRtpPacketLoadFailures, "{%p} cannot load RTP packet"},
    {InboundPacketResult::decoderStartFailed, &Report::decoderStartFailures, "{%p} cannot start decoder"},
    {InboundPacketResult::latePacketDiscarded, &Report::latePacketsDiscarded, "{%p} late packet discarded"},
    {InboundPacketResult::jitterBufferInsertionFailed, &Report::jitterBufferInsertionFailures,
     "{%p} jitter buffer insertion failure"},
    {InboundPacketResult::presenceUnreadable, &Report::presenceDeserializationFailures,
     "{%p} failed to deserialize presence data"},
};
constexpr InboundFailure kGeneralFailure = {InboundPacketResult::generalError, &Report::generalErrors,
                                            "{%p} general error"};

// Searches the table from the top, and the first match wins. A result without a row falls back to
// kGeneralFailure, so the caller needs no null check, and the reference stays valid because both
// sources have static storage.
const InboundFailure &failureFor(InboundPacketResult result) {
    for (const InboundFailure &failure : kInboundFailures) {
        if (failure.result == result) return failure;
    }
    return kGeneralFailure;
}

} // namespace

// ---- counters ----

void Group::accountInboundResult(InboundPacketResult result, size_t packetLength, uint8_t payloadType,
                                 uint64_t arrivalMs) {
    // Without this exit a successful result would find no row in the table and be booked as a
    // general error.
    if (!isInboundFailure(result)) return;
    const InboundFailure &failure = failureFor(result);
    // Counted before the throttle is looked at, so failures inside the window are not lost: they
    // show up in the totals of the next report. A notRtp result, for example, raises notRtpErrors
    // here whether or not a line is logged.
    ++(healthReport_.*failure.counter);
    const void *self = this;
    // A dry pool fails every group at once: its line is held back for the
    // whole process, not per group, and the health report keeps its own pace.
    if (failure.cap != nullptr) logPoolShortage(kLogError, GroupLog::kTag, failure.cap, failure.line, self);
    // Zero means that no report has gone out since the last reset, so the first failure is
    // reported at once. After that, one window covers both the error line and the health report.
    if (lastHealthReportMs_ == 0 || arrivalMs - lastHealthReportMs_ >= kHealthReportThrottleMs) {
        if (result == InboundPacketResult::decryptionFailed) {
            GroupLog::error("{%p} failed to decrypt inbound packet of %zu bytes", self, packetLength);
        } else if (result == InboundPacketResult::noDecoder) {
            GroupLog::error("{%p} cannot locate decoder for payload type %u", self, static_cast<unsigned>(payloadType));
        } else if (failure.cap == nullptr) {
            // Rows with a cap are left out because their line already went through logPoolShortage
            // above.
            GroupLog::error(failure.line, self);
        }
        lastHealthReportMs_ = arrivalMs;
        sendHealthReport();
    }
    healthReport_.lastErrorTs = arrivalMs;
}

// Encryption failures count twice on purpose of the two reports: by kind in the health report, and
// as a transmit error in the traffic counters.
void Group::noteTxEncryptionFailure() {
    ++healthReport_.encryptionErrors;
    ++traffic_->tx.errors;
}

void Group::countTxPacket(size_t length) {
    ++traffic_->tx.packets;
    traffic_->tx.bytes += length;
}

void Group::countTxError(uint64_t count) { traffic_->tx.errors += count; }

void Group::countRxPacket(size_t length) {
    ++traffic_->rx.packets;
    traffic_->rx.bytes += length;
}

void Group::countRxError() { ++traffic_->rx.errors; }

void Group::warnRepeated(const char *format, ...) {
    // The level is checked first, so a disabled warning costs no formatting and does not enter the
    // repeat tracking.
    ILogger *logger = processLog();
    if (logger == nullptr || !logger->isLoggable(kLogWarning)) return;
    va_list args;
    va_start(args, format);
    repeatedLines_.offer(
        kLogWarning, GroupLog::kTag, nullptr, [this] { return nowMs(); },
        writeToProcessLog, format, args);
    va_end(args);
}

// Moves the traffic counters into storage supplied by the caller, or back into the group's own
// when storage is null. The group keeps the bare pointer and does not free it, so the storage must
// stay alive until another call replaces it.
void Group::setTrafficStorage(GroupTraffic *storage) {
    GroupTraffic *target = storage != nullptr ? storage : &ownTraffic_;
    // Leaves early when nothing changes. Otherwise the running totals are copied before the
    // pointer moves, so the counters go on from where they stood instead of restarting.
    if (target == traffic_) return;
    *target = *traffic_;
    traffic_ = target;
}

// Adds to the health report what the sockets discarded as stale since the previous call. The
// connections keep running totals, so the sum over those that exist is compared with the last sum
// seen: 10 seen and 14 now adds 4.
void Group::foldTransportStaleCounts() {
    uint64_t total = 0;
    for (const IDatagramSocketConnection *connection :
         {mainConnection_, rtcpPresenceConnection_, priorityTranslationConnection_}) {
        if (connection != nullptr) total += connection->staleDatagramCount();
    }
    // The sum can fall when a connection goes away. The comparison keeps the unsigned subtraction
    // from wrapping, and the baseline then follows the lower sum.
    if (total > transportStaleSeen_) healthReport_.latePacketsDiscarded += total - transportStaleSeen_;
    transportStaleSeen_ = total;
}

void Group::resetReportCounters() {
    // What the connections shed before this point is not counted again.
    foldTransportStaleCounts();
    healthReport_.clear();
    traffic_->rx.clear();
    traffic_->tx.clear();
    // Zero reopens the throttle in accountInboundResult, so the first failure after a reset is
    // reported without waiting.
    lastHealthReportMs_ = 0;
    lastTalkersText_.clear();
}

// ---- records ----

std::string Group::connectionDetailText(int32_t connectionType, const std::string &peer, bool asFailover,
                                        const std::string &reason) const {
    ConfigurationObjects::GroupConnectionDetail detail;
    detail.id = id_;
    detail.connectionType = connectionType;
    detail.peer = peer;
    detail.asFailover = asFailover;
    detail.reason = reason;
    return detail.serializeReport();
}

// Returns static text and never null; an unknown code gives an empty string.
const char *Group::streamLossReasonName(int32_t reason) {
    switch (reason) {
    case IStreamNotifications::drNone: return "NoReason";
    case IStreamNotifications::drConnectionLost: return "NoLink";
    case IStreamNotifications::drUnregistered: return "Unregistered";
    case IStreamNotifications::drNotAllowed: return "NotAllowed";
    case IStreamNotifications::drGeneralDenial: return "GeneralDenial";
    default: return "";
    }
}

// ---- report requests ----

void Group::sendHealthReport() {
    // Folding comes before serializing so that the report includes the latest stale datagrams. It
    // also runs without an engine, which keeps the counter current even when nobody receives the
    // report.
    foldTransportStaleCounts();
    healthReport_.id = id_;
    if (engine_ == nullptr) return;
    const std::string text = healthReport_.serializeReport();
    engine_->onGroupHealthReport(id_.c_str(), text.c_str(), nullptr);
}

void Group::requestHealthReport() { sendHealthReport(); }

// Works on copies of the counters and resets nothing, so repeated requests return running totals
// since the last resetReportCounters.
void Group::requestStatsReport() {
    ConfigurationObjects::GroupStats stats;
    stats.id = id_;
    stats.rxTraffic = traffic_->rx;
    stats.txTraffic = traffic_->tx;
    if (engine_ == nullptr) return;
    const std::string text = stats.serializeReport();
    engine_->onGroupStatsReport(id_.c_str(), text.c_str(), nullptr);
}

