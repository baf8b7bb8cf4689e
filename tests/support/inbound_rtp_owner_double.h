#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "config/rtp_map_entry.h"
#include "media/threadsafe_object_pool.h"
#include "tavrix/codecs/i_decoder.h"
#include "tavrix/codecs/i_engine_audio_format.h"
#include "tavrix/codecs/rtp_packet.h"
#include "tavrix/codecs/rtp_payload_manager.h"
#include "tavrix/group/inbound_rtp_processor.h"

// A codec's decoder that counts what it is asked to do.
class CountingDecoder : public IDecoder {
public:
    CountingDecoder(std::unique_ptr<IDecoder> inner, int &decodes, int &conceals)
        : inner_(std::move(inner)), decodes_(decodes), conceals_(conceals) {}
    bool start() override { return inner_->start(); }
    void stop() override { inner_->stop(); }
    int32_t decode(const uint8_t *payload, uint64_t payloadBytes, int16_t *out, size_t outCapacity) override {
        ++decodes_;
        const int32_t produced = inner_->decode(payload, payloadBytes, out, outCapacity);
        decodeStatus = inner_->decodeStatus;
        return produced;
    }
    bool supportsPlc() override { return inner_->supportsPlc(); }
    int32_t concealLoss(int16_t *out, size_t outCapacity) override {
        ++conceals_;
        return inner_->concealLoss(out, outCapacity);
    }
    int32_t getCodecSamplingRate() override { return inner_->getCodecSamplingRate(); }
    int32_t getCodecChannels() override { return inner_->getCodecChannels(); }

private:
    const char *tag() const override { return "CountingDecoder"; }
    std::unique_ptr<IDecoder> inner_;
    int &decodes_;
    int &conceals_;
};

// The group as an inbound RTP processor sees it: its own packet pool (with
// an optional budget), the built-in codec table in the engine format 8000 Hz
// mono, and a record of every call the processor makes. Header-only, so the
// benchmark and the fuzz target can use it too.
class InboundRtpOwnerDouble : public IInboundRtpProcessorOwner, private IEngineAudioFormat {
public:
    InboundRtpOwnerDouble() : payloadManager_(this), scratch_(RtpPacket::kDecodeScratchSamples) {
        payloadManager_.setPayloadTable(ConfigurationObjects::builtInRtpMap());
    }

    RtpPacket *allocateInboundRtpPacket() override {
        if (packetBudget == 0) return nullptr;
        if (packetBudget > 0) packetBudget--;
        RtpPacket *packet = pool.acquireTyped();
        if (packet != nullptr) packet->setDecodeScratch(scratch_.data());
        return packet;
    }
    std::unique_ptr<IDecoder> createDecoderForPayloadType(uint16_t payloadType) override {
        decodersCreated++;
        std::unique_ptr<IDecoder> decoder = payloadManager_.createDecoderForPayloadType(payloadType);
        if (decoder == nullptr || !countDecoderCalls) return decoder;
        return std::make_unique<CountingDecoder>(std::move(decoder), decodeCalls, concealCalls);
    }
    uint8_t translateInboundPayloadType(uint8_t payloadType) override {
        return payloadType == translateFrom ? translateTo : payloadType;
    }
    bool isIgnoredSource(const HeaderExtensionInfo &talker) override {
        return ignoredAlias[0] != 0 && std::memcmp(talker.alias, ignoredAlias, kHdrExtAliasSize) == 0;
    }
    void onRtpHeaderExtensionReceived(InboundRtpProcessor *, const uint8_t *data, size_t length) override {
        extensionsReceived.emplace_back(data, data + (data != nullptr ? length : 0));
    }
    void onAudioPolled(InboundRtpProcessor *, const int16_t *samples, size_t count, uint64_t originMs) override {
        bridged.insert(bridged.end(), samples, samples + count);
        bridgedOrigins.push_back(originMs);
    }
    void onInboundRtpProcessorDrained(uint32_t ssrc) override {
        drainedCount++;
        drainedSsrc = ssrc;
    }
    bool getRxAudioTraits(InboundRtpProcessor *, bool *mute, int *left, int *right, int *gain) override {
        if (!hasRule) return false;
        *mute = ruleMute;
        *left = 10;
        *right = 20;
        *gain = 30;
        return true;
    }
    uint64_t lastReceiveShedMs() override { return shedMs.load(); }
    TimelineEvent *createRxTimelineEvent(int32_t direction) override {
        return makeRxTimelineEvent ? makeRxTimelineEvent(direction) : nullptr;
    }
    void getRxAudioDefaults(bool *mute, int *left, int *right, int *gain) override {
        *mute = outputMuted;
        *left = 100;
        *right = 90;
        *gain = 0;
    }

    ThreadsafeObjectPool<RtpPacket> pool;
    // Packets still to hand out; negative: no limit.
    int packetBudget = -1;
    uint8_t translateFrom = 0xFF;
    uint8_t translateTo = 0xFF;
    char ignoredAlias[kHdrExtAliasSize] = {0};
    bool hasRule = false;
    bool ruleMute = false;
    bool outputMuted = false;

    int decodersCreated = 0;
    // Calls into the decoders made here while countDecoderCalls is set:
    // payloads decoded, losses concealed.
    bool countDecoderCalls = false;
    int decodeCalls = 0;
    int concealCalls = 0;
    std::vector<std::vector<uint8_t>> extensionsReceived;
    std::vector<int16_t> bridged;
    // originMs of each onAudioPolled call.
    std::vector<uint64_t> bridgedOrigins;
    // Makes the receive event the processor records into (with a reference
    // for it); unset: the group keeps no timeline.
    std::function<TimelineEvent *(int32_t)> makeRxTimelineEvent;
    // When the owner last shed received datagrams (0: never).
    std::atomic<uint64_t> shedMs{0};
    std::atomic<int> drainedCount{0};
    std::atomic<uint32_t> drainedSsrc{0};

private:
    int32_t engineRate() override { return 8000; }
    int32_t engineChannels() override { return 1; }

    RtpPayloadManager payloadManager_;
    std::vector<int16_t> scratch_;
};
