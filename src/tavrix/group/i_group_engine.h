#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "media/i_pooled_packet.h"
#include "media/threadsafe_object_pool.h"
#include "tavrix/audio/i_audio_engine.h"
#include "tavrix/codecs/i_engine_audio_format.h"
#include "tavrix/group/i_group_notifications.h"

class AudioInput;
class AudioOutput;
class FileMicrophone;
class IAudioCapturedNotification;
class IDatagramSocketConnection;
class IPacketReceiver;
class Leaf;
class RtpPacket;
class Timeline;
class TimerManager;
namespace ConfigurationObjects {
class Identity;
}

// What a group uses of the engine that owns it. The group reports its events
// through the IGroupNotifications face; everything else it asks of the engine
// (devices, connections, relay links, pools, timers, presence and limits)
// goes through this interface, which the Engine, an area above, implements.
// Everything runs on engineMainQ unless said otherwise.
class IGroupEngine : public IAudioEngine,
                     public IGroupNotifications,
                     public IEngineAudioFormat,
                     public IPooledPacket::IAllocator {
public:
    ~IGroupEngine() override = default;

    virtual const ConfigurationObjects::Identity &identity() const = 0;
    virtual const std::string &nodeId() const = 0;
    virtual int32_t maxTxSecsLimit() const = 0;
    // "lastHousekeepingMs" (or now) plus the housekeeping interval.
    virtual uint64_t nextHousekeepingTime() const = 0;
    // Passes a call's argument text to the library's argument logger.
    virtual void logApiArguments(const char *signature, const char *className, const char *text) const = 0;

    // ---- pools and inbound processor admission; any thread ----
    virtual TimerManager &timerManager() = 0;
    virtual ThreadsafeObjectPool<RtpPacket> &rtpPacketPool() = 0;
    // A pooled copy of the bytes, or null when the pool refuses.
    virtual ReferencedBuffer *allocateInboundPacketBuffer(const uint8_t *bytes, size_t length) = 0;
    virtual void countRtpProcessorAllowed() = 0;
    virtual void countRtpProcessorDenied() = 0;
    virtual void onNotifyGroupInboundRtpProcessorDrained(const char *groupId, uint32_t ssrc) = 0;

    // ---- presence and discovery adverts ----
    virtual void updatePresenceForGroup(const std::string &id) = 0;
    virtual void advertiseGroup(const char *groupId, int32_t groupType, const char *rxAddress, int32_t rxPort,
                                const char *txAddress, int32_t txPort) = 0;
    virtual void unadvertiseGroup(const char *groupId) = 0;

    // ---- datagram connections and shared relay links ----
    // Null when no such network device is registered or the maker is missing.
    virtual IDatagramSocketConnection *createDatagramSocketConnection(const char *networkDeviceName,
                                                                      const char *connectionName, int32_t flags,
                                                                      IPacketReceiver *receiver,
                                                                      uint64_t contextTag) = 0;
    virtual void releaseDatagramSocketConnection(IDatagramSocketConnection *connection) = 0;
    virtual void retainLeaf(Leaf *leaf) = 0;
    virtual void releaseLeaf(Leaf *leaf) = 0;

    // ---- audio inputs and outputs, shared by their users ----
    virtual AudioInput *createAudioInput(int32_t deviceId) = 0;
    virtual FileMicrophone *createFileAudioInput(const char *uri, int32_t repeatCount) = 0;
    virtual AudioOutput *createAudioOutput(int32_t deviceId) = 0;
    virtual void releaseAudioInput(AudioInput *input) = 0;
    virtual void releaseAudioOutput(AudioOutput *output) = 0;
    virtual bool subscribeToAudioInput(AudioInput *input, IAudioCapturedNotification *target) = 0;
    virtual void unsubscribeFromAudioInput(AudioInput *input, IAudioCapturedNotification *target) = 0;

    // A group whose maximum transmit time ran out ends its transmission.
    virtual void endGroupTx(const char *id) = 0;
    // The ticks of the core timer of that period that are due by the clock
    // and have not run yet (the engine, or the timer's own thread, behind;
    // each is made up later, up to half a second behind); 0 when the period
    // has no timer.
    virtual uint64_t coreTimerTicksBehind(uint64_t periodNanos) {
        (void)periodNanos;
        return 0;
    }

    // ---- timelines ----
    // The group's timeline with a reference for the caller; null when the
    // engine records no timelines.
    virtual Timeline *acquireGroupTimeline(const std::string &groupId, const std::string &groupName) = 0;
    // The policy's "maxAudioEventMemMb" in bytes: the limit of one audio
    // timeline event.
    virtual uint64_t timelineAudioEventMaxBytes() const = 0;
};
