#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/rtp_map_entry.h"

class IDecoder;
class IEncoder;
class IEngineAudioFormat;
class IExternalCodecModule;

// The built-in codec table: JSON text of 35 {"tavrixType", "rtpPayloadType",
// "name"} objects, used when a policy's "rtpMap" is empty.
const char *defaultRtpMapJson();

// The engine's codec registry: codec ids (the engine's own numbers) to codec
// entries, RTP payload types to codec ids, and the factory of encoders and
// decoders by id or payload type.
//
// Ids of table rows come from a 16-bit counter: the n-th row gets n, or
// 0x10000 + n for an application codec row (tavrixType -1); an application
// module not named in the table gets 0x10000 + the next number.
//
// Written only while the engine applies its policy and starts; afterwards
// only read, possibly from several threads at once.
class RtpPayloadManager {
public:
    struct CodecEntry {
        int32_t tavrixType = 0;
        int32_t rtpPayloadType = 0;
        std::string name;
        // Created by name; false for application codecs.
        bool builtIn = false;
        // The application codec's module, not owned.
        IExternalCodecModule *module = nullptr;
    };

    static constexpr uint32_t kApplicationCodecIdBase = 0x10000;

    explicit RtpPayloadManager(IEngineAudioFormat *engine);
    virtual ~RtpPayloadManager();
    RtpPayloadManager(const RtpPayloadManager &) = delete;
    RtpPayloadManager &operator=(const RtpPayloadManager &) = delete;

    // Replaces every entry, application codecs included. When several rows
    // share a payload type, the last one decodes it.
    void setPayloadTable(const std::vector<ConfigurationObjects::RtpMapEntry> &table);
    // Adds a module as a codec: a row of the same name (any case) becomes
    // the module's codec and keeps its id and payload type; otherwise a new
    // id. The module takes over its payload type. Always true.
    bool registerExternalCodec(IExternalCodecModule *module);
    // Clears every entry's reference to a module that is being freed; its
    // rows stay, without a module, until it is registered again.
    void forgetExternalCodec(const IExternalCodecModule *module);

    // First entry in id order with that type / name (ASCII case ignored);
    // 0 when none.
    uint32_t codecIdForType(int32_t tavrixType) const;
    uint32_t codecIdForName(const std::string &name) const;
    // By type unless it is -1 or unknown, then by name.
    uint32_t resolveCodecId(int32_t tavrixType, const std::string &name) const;
    bool isSupportedEncoder(int32_t tavrixType) const;
    bool isKnownPayloadType(uint16_t payloadType) const;

    // New, unstarted codecs in the engine format, owned by the caller; null
    // for an unknown id, a name no codec answers to, or an application codec
    // whose module is not loaded. dtx is used by
    // AMR-NB and Speex.
    std::unique_ptr<IEncoder> createEncoder(uint32_t codecId, bool dtx) const;
    std::unique_ptr<IDecoder> createDecoder(uint32_t codecId) const;
    std::unique_ptr<IDecoder> createDecoderForPayloadType(uint16_t payloadType) const;

    const std::map<uint32_t, CodecEntry> &codecs() const { return codecs_; }
    const std::map<uint16_t, uint32_t> &payloadTypes() const { return payloadTypes_; }

private:
    const CodecEntry *entryFor(uint32_t codecId) const;
    void applyEngineFormat(IEncoder &encoder, const CodecEntry &entry) const;
    void applyEngineFormat(IDecoder &decoder, const CodecEntry &entry) const;

    IEngineAudioFormat *engine_;
    std::map<uint32_t, CodecEntry> codecs_;
    std::map<uint16_t, uint32_t> payloadTypes_;
    uint16_t counter_ = 0;
};
