/*
 * Maps codec types, names and RTP payload types to codec ids and builds encoders and decoders from
 * them. setPayloadTable fills codecs_ (id to entry) and payloadTypes_ (payload type to id);
 * registerExternalCodec then adds modules or puts one in place of a named entry. The create
 * methods look up an entry, wrap its module or pick a factory by name, and apply the engine's
 * audio format before returning the object. Id 0 means not found throughout. Loading a table
 * clears both maps, so modules must be registered after it.
 */
#include "tavrix/codecs/rtp_payload_manager.h"

#include <strings.h>

#include "foundation/i_logger.h"
#include "foundation/utils_text.h"
#include "tavrix/codecs/amr_nb_decoder.h"
#include "tavrix/codecs/amr_nb_encoder.h"
#include "tavrix/codecs/cvsd_decoder.h"
#include "tavrix/codecs/cvsd_encoder.h"
#include "tavrix/codecs/external_decoder.h"
#include "tavrix/codecs/external_encoder.h"
#include "tavrix/codecs/g711_decoder.h"
#include "tavrix/codecs/g711_encoder.h"
#include "tavrix/codecs/g729_decoder.h"
#include "tavrix/codecs/g729_encoder.h"
#include "tavrix/codecs/gsm_decoder.h"
#include "tavrix/codecs/gsm_encoder.h"
#include "tavrix/codecs/i_engine_audio_format.h"
#include "tavrix/codecs/i_external_codec_module.h"
#include "tavrix/codecs/melpe_decoder.h"
#include "tavrix/codecs/melpe_encoder.h"
#include "tavrix/codecs/opus_codec_decoder.h"
#include "tavrix/codecs/opus_codec_encoder.h"
#include "tavrix/codecs/pcm_decoder.h"
#include "tavrix/codecs/pcm_encoder.h"
#include "tavrix/codecs/speex_nb_decoder.h"
#include "tavrix/codecs/speex_nb_encoder.h"

const char *defaultRtpMapJson() { return ConfigurationObjects::kBuiltInRtpMapJson; }

namespace {

const char *const kTag = "RtpPayloadManager";

// The number after a name's prefix: decimal, the whole rest, else 0.
int32_t numberAfter(const std::string &name, size_t prefixLength) {
    // The name must be at least prefixLength long, which factoryFor has checked before a factory
    // function runs. ctOpus16000 with prefix length 6 gives 16000.
    return Utils::intFromString(name.c_str() + prefixLength, 0);
}

// The position in the table is the mode passed to AmrNbEncoder, so the order of the names matters:
// ctAmrNb5900 gives 2. Case is ignored, and an unlisted name gives -1.
int32_t amrModeForName(const std::string &name) {
    static const char *const kModes[8] = {"ctAmrNb4750", "ctAmrNb5150", "ctAmrNb5900", "ctAmrNb6700",
                                          "ctAmrNb7400", "ctAmrNb7950", "ctAmrNb10200", "ctAmrNb12200"};
    for (int32_t mode = 0; mode < 8; mode++) {
        if (strcasecmp(name.c_str(), kModes[mode]) == 0) return mode;
    }
    return -1;
}

// The built-in codecs by name, tested in this order. prefixLength 0 means
// the whole name must match.
struct CodecFactory {
    const char *name;
    // When not 0, this must equal the length of name, since it is both the number of characters
    // compared and the offset where the number starts.
    size_t prefixLength;
    // The caller owns the result, which may be null when the rest of the name is not accepted.
    IEncoder *(*makeEncoder)(const std::string &name, bool dtx);
    IDecoder *(*makeDecoder)(const std::string &name);
};

// The function pointers take lambdas without captures, so what varies between codecs has to come
// from the name or from dtx.
const CodecFactory kFactories[] = {
    {"ctPcm", 0, [](const std::string &, bool) -> IEncoder * { return new PcmEncoder(); },
     [](const std::string &) -> IDecoder * { return new PcmDecoder(); }},
    {"ctG711ulaw", 0, [](const std::string &, bool) -> IEncoder * { return new G711Encoder(0); },
     [](const std::string &) -> IDecoder * { return new G711Decoder(0); }},
    {"ctG711alaw", 0, [](const std::string &, bool) -> IEncoder * { return new G711Encoder(1); },
     [](const std::string &) -> IDecoder * { return new G711Decoder(1); }},
    {"ctGsm610", 0, [](const std::string &, bool) -> IEncoder * { return new GsmEncoder(); },
     [](const std::string &) -> IDecoder * { return new GsmDecoder(); }},
    {"ctAmrNb", 7,
     [](const std::string &name, bool dtx) -> IEncoder * {
         int32_t mode = amrModeForName(name);
         // An unknown rate such as ctAmrNb1 gives no encoder, while the decoder function of this
         // row ignores the name and accepts it.
         return mode < 0 ? nullptr : new AmrNbEncoder(dtx, mode);
     },
     [](const std::string &) -> IDecoder * { return new AmrNbDecoder(); }},
    {"ctOpus", 6, [](const std::string &name, bool) -> IEncoder * { return new OpusCodecEncoder(numberAfter(name, 6)); },
     [](const std::string &) -> IDecoder * { return new OpusCodecDecoder(); }},
    {"ctSpxNb", 7,
     [](const std::string &name, bool dtx) -> IEncoder * {
         return new SpeexNbEncoder(dtx, false, numberAfter(name, 7));
     },
     [](const std::string &) -> IDecoder * { return new SpeexNbDecoder(); }},
    {"ctCvsd", 6, [](const std::string &, bool) -> IEncoder * { return new CVSDEncoder(); },
     [](const std::string &) -> IDecoder * { return new CVSDDecoder(); }},
    {"ctG729a", 0, [](const std::string &, bool) -> IEncoder * { return new G729Encoder(); },
     [](const std::string &) -> IDecoder * { return new G729Decoder(); }},
    {"ctMelpe", 7, [](const std::string &name, bool) -> IEncoder * { return new MelpeEncoder(numberAfter(name, 7)); },
     [](const std::string &name) -> IDecoder * { return new MelpeDecoder(numberAfter(name, 7)); }},
};

// Matching ignores case. ctPcm16 finds nothing, because ctPcm needs the whole name, while ctcvsd16
// finds ctCvsd by its prefix.
const CodecFactory *factoryFor(const std::string &name) {
    for (const CodecFactory &factory : kFactories) {
        if (factory.prefixLength == 0) {
            if (strcasecmp(name.c_str(), factory.name) == 0) return &factory;
        } else if (name.size() >= factory.prefixLength &&
                   strncasecmp(name.c_str(), factory.name, factory.prefixLength) == 0) {
            return &factory;
        }
    }
    return nullptr;
}

} // namespace

// A null engine is allowed and means 8000 Hz mono for new codecs. Otherwise the engine is asked
// for its format at each creation, so a later change of format does not reach codecs already made
// through this class.
RtpPayloadManager::RtpPayloadManager(IEngineAudioFormat *engine) : engine_(engine) {
    if (ILogger *log = processLog()) log->debug(kTag, "created rtp payload manager");
}

RtpPayloadManager::~RtpPayloadManager() = default;

void RtpPayloadManager::setPayloadTable(const std::vector<ConfigurationObjects::RtpMapEntry> &table) {
    codecs_.clear();
    payloadTypes_.clear();
    counter_ = 0;
    for (const ConfigurationObjects::RtpMapEntry &row : table) {
        // Counting starts at 1, which keeps 0 free for not found. Both kinds of row share the
        // counter: a third row gets id 3, or kApplicationCodecIdBase + 3 when its type is -1.
        counter_ = static_cast<uint16_t>(counter_ + 1);
        const bool application = row.tavrixType == -1;
        const uint32_t id = application ? kApplicationCodecIdBase + counter_ : counter_;
        CodecEntry entry;
        entry.tavrixType = row.tavrixType;
        entry.rtpPayloadType = row.rtpPayloadType;
        entry.name = row.name;
        // Application rows have no factory; they can be created only after registerExternalCodec
        // attaches a module under the same name.
        entry.builtIn = !application;
        codecs_[id] = entry;
        // When two rows share a payload type the later one receives it; the earlier codec can
        // still be found by type or name.
        payloadTypes_[static_cast<uint16_t>(row.rtpPayloadType)] = id;
    }
}

// A module whose name is already in the table takes over that entry, built-in ones included, and
// keeps its id, type and payload type. Only a new name uses the payload type from the module's own
// descriptor.
bool RtpPayloadManager::registerExternalCodec(IExternalCodecModule *module) {
    if (module == nullptr) return false;
    uint32_t id = codecIdForName(module->moduleName());
    CodecEntry entry;
    if (id != 0) {
        entry = codecs_[id];
    } else {
        counter_ = static_cast<uint16_t>(counter_ + 1);
        id = kApplicationCodecIdBase + counter_;
        entry.tavrixType = -1;
        entry.rtpPayloadType = module->descriptorRtpPayloadType();
        entry.name = module->moduleName();
    }
    // Clearing this sends the create methods to the module instead of the factory of that name.
    entry.builtIn = false;
    entry.module = module;
    codecs_[id] = entry;
    // The newest registration wins the payload type, even if another codec held it.
    payloadTypes_[static_cast<uint16_t>(entry.rtpPayloadType)] = id;
    return true;
}

// Entries hold the module's address, so this must run before the module is destroyed. They keep
// their ids and payload types, but creation returns null until a module registers under that name
// again; a built-in codec that was replaced does not come back, as builtIn stays false.
void RtpPayloadManager::forgetExternalCodec(const IExternalCodecModule *module) {
    if (module == nullptr) return;
    for (auto &item : codecs_) {
        if (item.second.module == module) item.second.module = nullptr;
    }
}

// Application entries share type -1, so asking for it finds just one of them; resolveCodecId
// therefore goes by name in that case.
uint32_t RtpPayloadManager::codecIdForType(int32_t tavrixType) const {
    for (const auto &item : codecs_) {
        if (item.second.tavrixType == tavrixType) return item.first;
    }
    return 0;
}

uint32_t RtpPayloadManager::codecIdForName(const std::string &name) const {
    for (const auto &item : codecs_) {
        if (strcasecmp(item.second.name.c_str(), name.c_str()) == 0) return item.first;
    }
    return 0;
}

// The type takes precedence over the name. The name decides when the type is -1 or has no entry.
uint32_t RtpPayloadManager::resolveCodecId(int32_t tavrixType, const std::string &name) const {
    if (tavrixType != -1) {
        uint32_t id = codecIdForType(tavrixType);
        if (id != 0) return id;
    }
    return codecIdForName(name);
}

// Looks only for a table entry. True does not promise that createEncoder succeeds, since the entry
// may lack a module or a matching factory.
bool RtpPayloadManager::isSupportedEncoder(int32_t tavrixType) const {
    if (codecIdForType(tavrixType) != 0) return true;
    if (ILogger *log = processLog()) {
        log->debug(kTag, "isSupportedEncoder could not find a keyed entry for encoder %d", tavrixType);
    }
    return false;
}

bool RtpPayloadManager::isKnownPayloadType(uint16_t payloadType) const {
    auto it = payloadTypes_.find(payloadType);
    return it != payloadTypes_.end() && it->second != 0;
}

// The pointer leads into codecs_ and must not be kept across setPayloadTable, which clears the
// map.
const RtpPayloadManager::CodecEntry *RtpPayloadManager::entryFor(uint32_t codecId) const {
    if (codecId == 0) return nullptr;
    auto it = codecs_.find(codecId);
    return it == codecs_.end() ? nullptr : &it->second;
}

// The payload type comes from the table entry, so a codec sends under the number configured for
// it.
void RtpPayloadManager::applyEngineFormat(IEncoder &encoder, const CodecEntry &entry) const {
    const int32_t rate = engine_ != nullptr ? engine_->engineRate() : 8000;
    const int32_t channels = engine_ != nullptr ? engine_->engineChannels() : 1;
    encoder.rtpPayloadType = static_cast<uint16_t>(entry.rtpPayloadType);
    encoder.setSamplingRate(rate);
    encoder.setChannels(channels);
    encoder.setEngineFormat(rate, channels);
}

// Uses the same source and fallback as the encoder overload, so that both directions agree on one
// PCM format.
void RtpPayloadManager::applyEngineFormat(IDecoder &decoder, const CodecEntry &entry) const {
    const int32_t rate = engine_ != nullptr ? engine_->engineRate() : 8000;
    const int32_t channels = engine_ != nullptr ? engine_->engineChannels() : 1;
    decoder.rtpPayloadType = static_cast<uint16_t>(entry.rtpPayloadType);
    decoder.setSamplingRate(rate);
    decoder.setChannels(channels);
    decoder.setEngineFormat(rate, channels);
}

// Returns null for an unknown id, an entry without its module, a name without a factory, or a
// factory function that refuses the name. dtx reaches only the ctAmrNb and ctSpxNb encoders; the
// others, external ones included, are made without it.
std::unique_ptr<IEncoder> RtpPayloadManager::createEncoder(uint32_t codecId, bool dtx) const {
    const CodecEntry *entry = entryFor(codecId);
    if (entry == nullptr) return nullptr;
    std::unique_ptr<IEncoder> encoder;
    if (!entry->builtIn) {
        if (entry->module == nullptr) return nullptr;
        encoder = std::make_unique<ExternalEncoder>(entry->module);
    } else {
        const CodecFactory *factory = factoryFor(entry->name);
        if (factory == nullptr) return nullptr;
        encoder.reset(factory->makeEncoder(entry->name, dtx));
    }
    if (encoder) applyEngineFormat(*encoder, *entry);
    return encoder;
}

// Follows the same steps as createEncoder. The module is looked at before the name, so a module
// that replaced a built-in codec serves both directions.
std::unique_ptr<IDecoder> RtpPayloadManager::createDecoder(uint32_t codecId) const {
    const CodecEntry *entry = entryFor(codecId);
    if (entry == nullptr) return nullptr;
    std::unique_ptr<IDecoder> decoder;
    if (!entry->builtIn) {
        if (entry->module == nullptr) return nullptr;
        decoder = std::make_unique<ExternalDecoder>(entry->module);
    } else {
        const CodecFactory *factory = factoryFor(entry->name);
        if (factory == nullptr) return nullptr;
        decoder.reset(factory->makeDecoder(entry->name));
    }
    if (decoder) applyEngineFormat(*decoder, *entry);
    return decoder;
}

// Goes from the number in a packet's header to an id and on to createDecoder, whose null results
// therefore apply here too.
std::unique_ptr<IDecoder> RtpPayloadManager::createDecoderForPayloadType(uint16_t payloadType) const {
    auto it = payloadTypes_.find(payloadType);
    if (it == payloadTypes_.end()) return nullptr;
    return createDecoder(it->second);
}
