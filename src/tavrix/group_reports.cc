// Group reports: the health and traffic counters, the records that travel
// with connection events, and the report requests of the host.

#include <cinttypes>

#include "config/group_connection_detail.h"
#include "config/group_stats.h"
#include "tavrix/engine.h"
#include "tavrix/group.h"
#include "tavrix/group_log.h"

namespace {

// One failure outcome: the health counter it feeds.
using HealthCounter = uint64_t ConfigurationObjects::GroupHealthReport::*;

// Returns a pointer to member instead of a reference, so the choice of counter needs no report
// object; accountInboundResult() applies it to healthReport_.
HealthCounter counterFor(InboundPacketResult result) {
    using R = ConfigurationObjects::GroupHealthReport;
    switch (result) {
    case InboundPacketResult::notRtp: return &R::notRtpErrors;
    case InboundPacketResult::decryptionFailed: return &R::decryptionErrors;
    case InboundPacketResult::noDecoder: return &R::unsupportDecoderErrors;
    case InboundPacketResult::decodeFailed: return &R::decoderFailures;
    case InboundPacketResult::processorAllocationFailed: return &R::inboundRtpProcessorAllocationFailures;
    case InboundPacketResult::rtpPacketAllocationFailed: return &R::inboundRtpPacketAllocationFailures;
    case InboundPacketResult::rtpPacketLoadFailed: return &R::inboundRtpPacketLoadFailures;
    case InboundPacketResult::decoderStartFailed: return &R::decoderStartFailures;
    case InboundPacketResult::latePacketDiscarded: return &R::latePacketsDiscarded;
    case InboundPacketResult::jitterBufferInsertionFailed: return &R::jitterBufferInsertionFailures;
    case InboundPacketResult::presenceUnreadable: return &R::presenceDeserializationFailures;
    // A result without its own case is counted as a general error, matching the default in
    // logInboundFailure(). A new failure code needs a case in both switches to be told apart.
    default: return &R::generalErrors;
    }
}

// The group pointer is used only as an identity in the text and is not dereferenced. The packet
// length appears only for decryption failures and the payload type only for a missing decoder.
void logInboundFailure(const void *group, InboundPacketResult result, size_t packetLength, uint8_t payloadType) {
    switch (result) {
    case InboundPacketResult::notRtp: GroupLog::error("{%p} not RTP", group); break;
    case InboundPacketResult::decryptionFailed:
        GroupLog::error("{%p} failed to decrypt inbound packet of %zu bytes", group, packetLength);
        break;
    case InboundPacketResult::noDecoder:
        GroupLog::error("{%p} cannot locate decoder for payload type %u", group, static_cast<unsigned>(payloadType));
        break;
    case InboundPacketResult::decodeFailed: GroupLog::error("{%p} cannot decode payload", group); break;
    case InboundPacketResult::processorAllocationFailed:
        GroupLog::error("{%p} cannot allocate RTP processor", group);
        break;
    case InboundPacketResult::rtpPacketAllocationFailed:
        GroupLog::error("{%p} cannot allocate RTP packet", group);
        break;
    case InboundPacketResult::rtpPacketLoadFailed: GroupLog::error("{%p} cannot load RTP packet", group); break;
    case InboundPacketResult::decoderStartFailed: GroupLog::error("{%p} cannot start decoder", group); break;
    case InboundPacketResult::latePacketDiscarded: GroupLog::error("{%p} late packet discarded", group); break;
    case InboundPacketResult::jitterBufferInsertionFailed:
        GroupLog::error("{%p} jitter buffer insertion failure", group);
        break;
    case InboundPacketResult::presenceUnreadable:
        GroupLog::error("{%p} failed to deserialize presence data", group);
        break;
    default: GroupLog::error("{%p} general error", group); break;
    }
}

} // namespace

// ---- counters ----

void Group::accountInboundResult(InboundPacketResult result, size_t packetLength, uint8_t payloadType,
                                 uint64_t arrivalMs) {
    // Results that are not failures leave before anything is touched, so they neither count nor
    // move the throttle time.
    if (!isInboundFailure(result)) return;
    // Counted ahead of the throttle, so failures that stay silent still show up in the next report
    // that is sent.
    ++(healthReport_.*counterFor(result));
    // Zero means nothing was reported since the last reset, so the first failure passes at once.
    // After one reported at 1000 ms, the next is logged and sent only from 1000 +
    // kHealthReportThrottleMs onward. The log line and the report share this limit across all
    // kinds of failure, so a different error inside the interval is counted but not logged.
    if (lastHealthReportMs_ == 0 || arrivalMs - lastHealthReportMs_ >= kHealthReportThrottleMs) {
        logInboundFailure(this, result, packetLength, payloadType);
        lastHealthReportMs_ = arrivalMs;
        sendHealthReport();
    }
    healthReport_.lastErrorTs = arrivalMs;
}

// One failure feeds two reports: the health report and the error count of the transmit traffic in
// the stats report.
void Group::noteTxEncryptionFailure() {
    ++healthReport_.encryptionErrors;
    ++txTraffic_.errors;
}

void Group::countTxPacket(size_t length) {
    ++txTraffic_.packets;
    txTraffic_.bytes += length;
}

void Group::countRxPacket(size_t length) {
    ++rxTraffic_.packets;
    rxTraffic_.bytes += length;
}

void Group::countRxError() { ++rxTraffic_.errors; }

// join() calls this for a group that was not joined, so the counts cover one membership. leave()
// does not, which keeps the final numbers available to report requests afterwards.
void Group::resetReportCounters() {
    healthReport_.clear();
    rxTraffic_.clear();
    txTraffic_.clear();
    // Reopens the throttle, so the first failure after a reset is reported without waiting.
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

// The names are string literals, so the pointer stays valid without an owner. An unknown reason
// gives an empty string, not null, and the result can be turned into a std::string without a
// check.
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
    // The id is filled in on each send, before the engine check, so the record names its group
    // even when nothing goes out.
    healthReport_.id = id_;
    if (engine_ == nullptr) return;
    // Kept in a local so that the pointer from c_str() stays valid for the whole engine call.
    const std::string text = healthReport_.serializeReport();
    engine_->onGroupHealthReport(id_.c_str(), text.c_str(), nullptr);
}

void Group::requestHealthReport() { sendHealthReport(); }

void Group::requestStatsReport() {
    ConfigurationObjects::GroupStats stats;
    stats.id = id_;
    // The counters are copied, not reset, so successive stats reports show running totals since
    // the last resetReportCounters().
    stats.rxTraffic = rxTraffic_;
    stats.txTraffic = txTraffic_;
    if (engine_ == nullptr) return;
    const std::string text = stats.serializeReport();
    engine_->onGroupStatsReport(id_.c_str(), text.c_str(), nullptr);
}

void Group::requestTimelineReport(const std::string &) {
    // No engine in this build hands groups a timeline.
    if (engine_ != nullptr) engine_->onGroupTimelineReportFailed(id_.c_str(), nullptr);
}
