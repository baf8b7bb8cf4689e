// Group transmit pacing: the RTP stream state, the smoothing queue and the
// transmit timer. The timer's ticks are tasks on "engineMainQ", the queue's
// only other user, so the queue needs no lock.

#include "config/engine_policy.h"
#include "config/identity.h"
#include "foundation/task_executor.h"
#include "foundation/timer_manager.h"
#include "media/blob_packet.h"
#include "media/i_pooled_object.h"
#include "media/i_pooled_packet.h"
#include "media/referenced_buffer.h"
#include "tavrix/codecs/rtp_packet.h"
#include "tavrix/group/group.h"
#include "tavrix/group/group_log.h"
#include "tavrix/group/i_group_engine.h"

// Multiplies before it divides: 180 samples at 8 units per ms step by 180,
// not by 176.
uint32_t Group::rtpTimestampIncrement(uint32_t samples, uint32_t multiplier, int32_t channels, int32_t rate) {
    if (multiplier == 8) return samples;
    const uint64_t perChannel = samples / static_cast<uint32_t>(channels > 0 ? channels : 1);
    const uint64_t rateFactor = rate >= 8000 ? static_cast<uint64_t>(rate / 8000) : 1;
    return static_cast<uint32_t>(perChannel / rateFactor * multiplier / 8);
}

void Group::resetRtpState(RtpTxState &state) { state = makeRtpTxState(); }

void Group::enqueueTxPacket(IPooledPacket *packet, bool mayUseUdp, bool maySmooth, bool maySendRangers) {
    if (packet == nullptr) return;
    if (txCaptureInfo_.smoothingTxMs > 0 && maySmooth && configuration_.txAudio.enableSmoothing) {
        txSmoothingQueue_.push_back(packet);
        return;
    }
    sendPacket(packet, mayUseUdp, maySendRangers);
}

void Group::onTxSmoothingTimer() {
    if (!txSmoothingQueue_.empty()) {
        IPooledPacket *packet = txSmoothingQueue_.front();
        txSmoothingQueue_.pop_front();
        sendPacket(packet, true, true);
    }
    runBridgeTransmitters();
}

size_t Group::flushTxSmoothingQueue() {
    size_t count = 0;
    while (!txSmoothingQueue_.empty()) {
        IPooledPacket *packet = txSmoothingQueue_.front();
        txSmoothingQueue_.pop_front();
        sendPacket(packet, true, false);
        ++count;
    }
    return count;
}

bool Group::startTxTimer() {
    ++txTimerUsers_;
    // Registered once the period is known: the encoder gives it when the
    // group subscribes, a bridge transmitter when it makes its encoder.
    if (txTimerPeriodNs_ != 0 || engine_ == nullptr || txCaptureInfo_.smoothingTxMs <= 0) return true;
    txTimerPeriodNs_ = static_cast<uint64_t>(txCaptureInfo_.smoothingTxMs * 1000000.0);
    GroupLog::debug("{%p} %s starting tx timer at %f ms", static_cast<void *>(this), logId_.c_str(),
                    txCaptureInfo_.smoothingTxMs);
    if (engine_->registerForHighResolutionTimer(&txSmoothingTimer_, txTimerPeriodNs_)) return true;
    // Not registered: the next user tries again. The use is still counted;
    // the caller gives it back with stopTxTimer when it gives up.
    txTimerPeriodNs_ = 0;
    return false;
}

void Group::stopTxTimer() {
    if (txTimerUsers_ > 0) --txTimerUsers_;
    if (txTimerUsers_ > 0 && !leaving_) return;
    txTimerUsers_ = 0;
    if (txTimerPeriodNs_ == 0) return;
    const uint64_t period = txTimerPeriodNs_;
    txTimerPeriodNs_ = 0;
    GroupLog::debug("{%p} %s stopping tx timer at %f ms", static_cast<void *>(this), logId_.c_str(),
                    static_cast<double>(period) / 1000000.0);
    // The registration's reference may be the last one: nothing of the group
    // is touched after this call.
    if (engine_ != nullptr) engine_->unregisterFromHighResolutionTimer(&txSmoothingTimer_, period);
}

void Group::shutDownTxTimer() {
    while (!txSmoothingQueue_.empty()) {
        txSmoothingQueue_.front()->pooledObject()->release();
        txSmoothingQueue_.pop_front();
    }
    // Each bridge transmitter is a user of the timer: they go with it, so a
    // re-joined group makes fresh ones that count (and start the timer)
    // again instead of keeping streams no timer drives.
    bridgeTransmitters_.clear();
    txTimerUsers_ = 0;
    stopTxTimer();
}
