#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/reference_counted_object.h"

class Engine;
class Leaf;
class TaskExecutor;

namespace ConfigurationObjects {
class Group;
class PresenceDescriptor;
class PresenceDescriptorGroupItem;
}  // namespace ConfigurationObjects

// One group: a named voice, presence or raw channel. The Engine builds it
// through EngineFactories::makeGroup (reference count 0), takes one
// reference for its group table and calls every operation below on
// "engineMainQ". The group reports back through the Engine's
// IGroupNotifications face, from its own queue.
class Group : public ReferenceCountedObject {
public:
    // ---- set once by the Engine right after construction ----
    virtual void setTaskQueue(TaskExecutor *engineMainQ) = 0;
    // The group's notification target and engine services.
    virtual void setEngine(Engine *engine) = 0;
    virtual void setId(const std::string &id) = 0;

    // ---- state the Engine reads ----
    virtual const std::string &id() const = 0;
    // ConfigurationObjects::Group::Type: 1 audio, 2 presence, 3 raw.
    virtual int32_t type() const = 0;
    virtual bool isJoined() const = 0;
    // Its multicast socket or relay stream reports connected.
    virtual bool isConnected() const = 0;
    virtual bool isRxMuted() const = 0;
    virtual bool isTxMuted() const = 0;
    virtual std::string alias() const = 0;
    virtual bool hasPcmPowerTrackerIn() const = 0;
    virtual bool hasPcmPowerTrackerOut() const = 0;

    // ---- life ----
    // Copies and prepares the completed configuration. false with the reason
    // (set to 0 first): -6 payload encryption, -8 output device, -11 empty
    // application transport id, 0 encoder failures.
    virtual bool configure(const ConfigurationObjects::Group &configuration, int32_t *reason) = 0;
    virtual bool reconfigure(const ConfigurationObjects::Group &configuration, int32_t *status) = 0;
    // Appends {link, text, stream token 0}; no reference is taken.
    virtual void addLeaf(Leaf *leaf, const std::string &missionId) = 0;
    virtual void collectLeaves(std::vector<Leaf *> &leaves) = 0;
    // Calls Engine::retainLeaf per link, then reports its progress.
    virtual bool join() = 0;
    // Calls Engine::releaseLeaf per link of a joined group; with report set
    // it raises onGroupLeft (and onGroupDisconnected when it was joined).
    virtual bool leave(bool report) = 0;
    virtual void performHouseKeeping() = 0;

    // ---- bridging ----
    // Drops every peer and the bridging timer.
    virtual void resetBridging() = 0;
    // No reference is taken on the peer.
    virtual void addBridgedGroup(Group *peer) = 0;

    // ---- transmission and reception ----
    virtual bool beginTx(int32_t priority, uint32_t flags) = 0;
    virtual bool beginTxAdvanced(const std::string &advancedTxParamsJson, bool reBegin) = 0;
    virtual bool endTx(int32_t status) = 0;
    virtual bool muteRx() = 0;
    virtual bool unmuteRx() = 0;
    virtual bool muteTx() = 0;
    virtual bool unmuteTx() = 0;
    virtual bool setRxTag(uint16_t tag) = 0;
    virtual bool setRxVolume(int32_t left, int32_t right) = 0;
    virtual bool setRules(const std::string &rulesJson) = 0;
    virtual void setPcmPowerTrackingIn(bool on) = 0;
    virtual void setPcmPowerTrackingOut(bool on) = 0;
    virtual double getPcmPowerIn() const = 0;
    virtual double getPcmPowerOut() const = 0;

    // ---- data, reports and timelines ----
    // With releaseBytes the group frees the array (new[]) on every path.
    virtual bool sendBlob(uint8_t *bytes, size_t size, const std::string &blobInfoJson, bool releaseBytes,
                          bool suppressEvents) = 0;
    virtual bool sendRaw(uint8_t *bytes, size_t size, const std::string &json, bool releaseBytes,
                         bool suppressEvents) = 0;
    virtual bool sendRtp(uint8_t *bytes, size_t size, const std::string &rtpHeaderJson, bool releaseBytes) = 0;
    virtual bool registerRtpHandler(uint16_t payloadId) = 0;
    virtual bool unregisterRtpHandler(uint16_t payloadId) = 0;
    virtual void requestStatsReport() = 0;
    virtual void requestHealthReport() = 0;
    virtual void requestTimelineReport(const std::string &queryJson) = 0;
    // Keeps no pointer to the bytes.
    virtual void addTimelineEvent(const std::string &eventJson, const uint8_t *bytes, size_t size) = 0;
    virtual void updateTimelineEvent(const std::string &eventJson, const uint8_t *bytes, size_t size) = 0;
    virtual void deleteTimelineEvent(const std::string &eventId) = 0;

    // ---- presence ----
    virtual bool updatePresenceDescriptor(const ConfigurationObjects::PresenceDescriptor &descriptor,
                                          bool sendNow) = 0;
    virtual void updatePresenceGroupItem(const ConfigurationObjects::PresenceDescriptorGroupItem &item) = 0;
    virtual void removePresenceGroupItem(const std::string &groupId) = 0;
    // True when "presenceGroupAffinities" is empty or names the id (any case).
    virtual bool hasPresenceGroupAffinity(const std::string &presenceGroupId) const = 0;

    // ---- inbound processing ----
    virtual void notifyInboundRtpProcessorDrained(uint32_t ssrc) = 0;

    // Written and read only by the Engine on "engineMainQ": whether
    // onGroupJoined (onGroupTxStarted) was passed on and not yet answered by
    // onGroupLeft (onGroupTxEnded). Zero when the group is made.
    uint8_t joinReported = 0;
    uint8_t txStartReported = 0;
};
