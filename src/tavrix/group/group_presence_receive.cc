// Presence on receive: the node table of a presence group, filled from the
// descriptors it hears and from its own, and the announce-on-receive
// schedule.

#include <string>

#include "config/engine_policy.h"
#include "config/identity.h"
#include "config/presence_descriptor.h"
#include "foundation/task_executor.h"
#include "foundation/timer_manager.h"
#include "media/blob_packet.h"
#include "media/referenced_buffer.h"
#include "shared/crypto_random.h"
#include "tavrix/codecs/rtp_packet.h"
#include "tavrix/group/group.h"
#include "tavrix/group/group_log.h"
#include "tavrix/group/i_group_engine.h"

namespace {
// A node may announce at most this far ahead; longer intervals are taken as
// this one so that the stale time can neither wrap nor lie out of reach.
constexpr uint64_t kMaxAnnouncedIntervalMs = 24ull * 60 * 60 * 1000;
} // namespace

// Enters, refreshes or removes the sender in knownPresenceNodes_. A descriptor whose nextUpdate
// lies after its ts announces a living node; one where it does not is a departure. A departure
// from an unknown node changes nothing.
InboundPacketResult Group::processPresenceDescriptor(const uint8_t *bytes, size_t length) {
    // The sender includes the terminating zero, but nothing guarantees it.
    const std::string text(reinterpret_cast<const char *>(bytes), length);
    ConfigurationObjects::PresenceDescriptor descriptor;
    if (!descriptor.deserialize(text.c_str())) {
        warnRepeated("not a valid presence descriptor - %zu bytes", length);
        return InboundPacketResult::presenceUnreadable;
    }
    try {
        const uint64_t now = nowMs();
        const std::string &nodeId = descriptor.identity.nodeId;
        const std::string stored = text.c_str();
        if (descriptor.ts < descriptor.nextUpdate) {
            // Seconds become milliseconds in 64 bits, so the product cannot wrap. With ts 1000 and
            // nextUpdate 1030 the interval is 30000 ms and the node goes stale 45000 ms from now:
            // half an interval of grace for a late announcement. At the cap, the stale time lies
            // 36 hours ahead.
            uint64_t interval = (static_cast<uint64_t>(descriptor.nextUpdate) - descriptor.ts) * 1000;
            if (interval > kMaxAnnouncedIntervalMs) interval = kMaxAnnouncedIntervalMs;
            const uint64_t staleMs = now + interval + interval / 2;
            auto it = knownPresenceNodes_.find(nodeId);
            if (it == knownPresenceNodes_.end()) {
                // The limit applies to nodes not yet listed; known ones are still refreshed when
                // the table is full. The result is accepted, so a full table is not accounted as a
                // receive failure.
                if (knownPresenceNodes_.size() >= kMaxPresenceNodes) {
                    warnRepeated("presence node table is full (%zu entries) - new nodes are ignored",
                                 kMaxPresenceNodes);
                    return InboundPacketResult::accepted;
                }
                knownPresenceNodes_[nodeId] = KnownPresenceNode{stored, staleMs, false};
                GroupLog::debugRepeated("new node: staleVal=%llu", static_cast<unsigned long long>(staleMs));
                if (engine_ != nullptr) engine_->onGroupNodeDiscovered(id_.c_str(), stored.c_str(), nullptr);
            } else {
                it->second.lastDescriptorText = stored;
                it->second.expiryMs = staleMs;
                GroupLog::debugRepeated("rediscovered node: staleVal=%llu", static_cast<unsigned long long>(staleMs));
                if (engine_ != nullptr) engine_->onGroupNodeRediscovered(id_.c_str(), stored.c_str(), nullptr);
            }
        } else {
            auto it = knownPresenceNodes_.find(nodeId);
            if (it != knownPresenceNodes_.end()) {
                GroupLog::debugRepeated("node indicated departure");
                // Copied before the erase, which destroys the entry and the text the notification
                // needs.
                const std::string last = it->second.lastDescriptorText;
                knownPresenceNodes_.erase(it);
                if (engine_ != nullptr) engine_->onGroupNodeUndiscovered(id_.c_str(), last.c_str(), nullptr);
            }
        }
        if (descriptor.announceOnReceive) {
            if (now < presenceNextAnnounceMs_) {
                schedulePresenceAnnouncement();
            } else {
                GroupLog::debugRepeated("node asked for us to announce ourselves, but we just sent one - ignoring");
            }
        }
    } catch (const std::exception &) {
        warnRepeated("not a valid presence descriptor - %zu bytes", length);
        return InboundPacketResult::generalError;
    }
    return InboundPacketResult::accepted;
}

// Brings the next announcement forward, and never puts it back. Nothing happens when the last one
// was sent within the minimum interval, or when the next is already due or that close. Testing for
// already due first keeps the unsigned subtraction from wrapping.
void Group::schedulePresenceAnnouncement() {
    const uint64_t now = nowMs();
    const uint64_t minInterval =
        static_cast<uint64_t>(configuration_.presence.minIntervalSecs > 0 ? configuration_.presence.minIntervalSecs : 0) *
        1000;
    if (now - presenceLastSentMs_ <= minInterval) return;
    if (presenceNextAnnounceMs_ <= now || presenceNextAnnounceMs_ - now <= minInterval) return;
    // The random part, 0 to 4999 ms, spreads the answers of nodes that heard the same request.
    // Each full 50 known nodes add a second: with 120 nodes, 120 / 50 = 2, so the announcement
    // falls 2000 to 6999 ms from now.
    const uint64_t due = now + (Crypto::random64() % 5000) + (knownPresenceNodes_.size() / 50) * 1000;
    if (due >= presenceNextAnnounceMs_) return;
    presenceNextAnnounceMs_ = due;
    // Waiting for the next housekeeping pass would miss a due time that lies before it, so the
    // descriptor goes out at once.
    if (engine_ != nullptr && due < engine_->nextHousekeepingTime()) sendPresence();
}

// Lists this node in its own table and tells the engine. The self mark is set just while this text
// is made, so it does not stay in the kept descriptor.
void Group::reportOwnPresence() {
    presenceDescriptor_.self = true;
    const std::string text = presenceDescriptor_.serialize();
    presenceDescriptor_.self = false;
    const std::string &nodeId = presenceDescriptor_.identity.nodeId;
    auto it = knownPresenceNodes_.find(nodeId);
    // Must be read before the assignment below, which creates the entry and would make the node
    // look known the first time. The own entry does not go stale and is not subject to
    // kMaxPresenceNodes.
    const bool known = it != knownPresenceNodes_.end();
    knownPresenceNodes_[nodeId] = KnownPresenceNode{text, kNeverStale, true};
    if (engine_ == nullptr) return;
    if (known) {
        engine_->onGroupNodeRediscovered(id_.c_str(), text.c_str(), nullptr);
    } else {
        engine_->onGroupNodeDiscovered(id_.c_str(), text.c_str(), nullptr);
    }
}
