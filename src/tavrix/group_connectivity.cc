// Group connectivity: join and leave, the direct connections, multicast
// failover and the transport and relay stream callbacks.
//
// Until the connection paths land, join and leave only keep the state the
// Engine and the reports rely on; no connection is opened.

#include "tavrix/engine.h"
#include "tavrix/group.h"
#include "tavrix/group_log.h"
#include "tavrix/referenced_buffer.h"

// Joining an already joined group only repeats the joined event; counters, mode and leaf
// references stay untouched. Without an engine the state still changes, but nothing is reported.
bool Group::join() {
    if (joined_) {
        if (engine_ != nullptr) engine_->onGroupJoined(id_.c_str(), nullptr);
        return true;
    }
    joined_ = true;
    leaving_ = false;
    multicastFailoverDeadlineMs_ = 0;
    resetReportCounters();
    // One configured relay stream is enough to select relay mode; direct mode needs the list to be
    // empty.
    connectionMode_ = relayStreams_.empty() ? kModeDirect : kModeRelay;
    if (engine_ != nullptr) {
        // Each retain is paired with the releaseLeaf() in leave(). The joined_ check above keeps a
        // second join from retaining the same leaves twice.
        for (RelayStreamEntry &entry : relayStreams_) engine_->retainLeaf(entry.link);
    }
    activePath_ = kPathNone;
    if (engine_ != nullptr) {
        engine_->onGroupJoined(id_.c_str(), nullptr);
        engine_->updatePresenceForGroup(id_);
    }
    openCaptureFiles();
    return true;
}

bool Group::leave(bool report) {
    // Set even when the group is not joined; join() clears it again.
    leaving_ = true;
    if (!joined_) {
        // A leave without a join can still report the left event and refreshes presence, but
        // releases no leaf and sends no disconnected event, since there is no retain to balance.
        if (engine_ != nullptr) {
            if (report) engine_->onGroupLeft(id_.c_str(), nullptr);
            engine_->updatePresenceForGroup(id_);
        }
        return true;
    }
    joined_ = false;
    directState_ = kStateDown;
    if (engine_ != nullptr) {
        for (RelayStreamEntry &entry : relayStreams_) {
            entry.streamToken = 0;
            engine_->releaseLeaf(entry.link);
        }
        // With report false the host hears neither event, yet the leaves are released and presence
        // is updated all the same.
        if (report) {
            engine_->onGroupLeft(id_.c_str(), nullptr);
            engine_->onGroupDisconnected(id_.c_str(), nullptr);
        }
        engine_->updatePresenceForGroup(id_);
    }
    closeCaptureFiles();
    return true;
}

void Group::createTransports() {}

void Group::onPacketReceiverConnected(uint64_t) {}
void Group::onPacketReceiverConnectFailed(uint64_t) {}
void Group::onPacketReceiverDisconnected(uint64_t) {}

ReferencedBuffer *Group::onPacketReceiverAllocateReferencedBuffer(uint64_t, const unsigned char *bytes,
                                                                  size_t length) {
    return engine_ != nullptr ? engine_->allocateInboundPacketBuffer(bytes, length) : nullptr;
}

void Group::onStreamConnected(Leaf *, uint16_t) {}
void Group::onStreamDisconnected(Leaf *, uint16_t, int32_t) {}
void Group::onStreamData(Leaf *, uint16_t, const uint8_t *, size_t) {}

void Group::handlePacketReceiverConnected() {}
void Group::handlePacketReceiverConnectFailed() {}
void Group::handlePacketReceiverDisconnected() {}
void Group::handleStreamConnected(const std::string &) {}
void Group::handleStreamDisconnected(const std::string &, int32_t) {}
