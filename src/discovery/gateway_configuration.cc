/*
 * Turns fetched configuration documents into talk-group assets and puts these into the discovery
 * manager's asset table. A Vennoril document already holds group records, which are read one by
 * one and given the device's id as owner. A Trellisware radio needs two documents: channels come
 * from the first, addresses and ports from the second, and the consistent ones become audio
 * groups. Parsing works on local data without the manager's mutex, which is taken just to store
 * the finished assets.
 */
#include "discovery/gateway_configuration.h"

#include <nlohmann/json.hpp>

#include "config/configuration_object_base.h"
#include "discovery/discovery_log.h"
#include "discovery/discovery_manager.h"
#include "foundation/utils_text.h"
#include "shared/crypto_digest.h"

namespace {

using Json = nlohmann::json;

// Elements of an array, members of an object, 1 for any other value, 0 for
// null or absent.
size_t elementCount(const Json *value) {
    if (value == nullptr || value->is_null()) return 0;
    if (value->is_array() || value->is_object()) return value->size();
    return 1;
}

// The result points into the given object and is good as long as that object lives unchanged. A
// value that is not an object gives null, so lookups can be chained on unchecked input.
const Json *member(const Json &object, const char *key) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// On false the output keeps its former value, and a number or null under the key counts as absent.
bool textAt(const Json &object, const char *key, std::string &out) {
    const Json *value = member(object, key);
    if (value == nullptr || !value->is_string()) return false;
    out = value->get<std::string>();
    return true;
}

// "enable", "address" and "port" of one side; false when any is missing or
// ill-typed.
bool readSide(const Json &element, const char *key, bool &enable, std::string &address, int32_t &port) {
    // The outputs are written after the last check, so a side with one bad member changes none of
    // them.
    const Json *side = member(element, key);
    if (side == nullptr) return false;
    const Json *enableValue = member(*side, "enable");
    const Json *portValue = member(*side, "port");
    std::string addressText;
    if (enableValue == nullptr || !enableValue->is_boolean() || portValue == nullptr ||
        !portValue->is_number_integer() || !textAt(*side, "address", addressText)) {
        return false;
    }
    const int64_t number = portValue->get<int64_t>();
    // Checked in 64 bits before narrowing: 3000000000 is refused here, where a plain cast would
    // give some other number.
    if (number < INT32_MIN || number > INT32_MAX) return false;
    enable = enableValue->get<bool>();
    address = addressText;
    port = static_cast<int32_t>(number);
    return true;
}

// Carries no data: it leaves the try block in parse() for the handler that logs and returns null.
struct ParseFailure {};

}  // namespace

// False means unreadable JSON or no talk groups. True can still come with an empty list, for
// instance when the device gives no id or no element could be read.
bool parseVennorilConfiguration(std::vector<ConfigurationObjects::TalkgroupAsset> &assets, const std::string &text) {
    assets.clear();
    Json document;
    if (text.empty() || !ConfigurationObjects::parseJsonText(text.data(), text.size(), document)) return false;
    const Json *talkGroups = member(document, "talkGroups");
    const size_t count = elementCount(talkGroups);
    if (count == 0) {
        VennorilParserLog::errorRepeated("no talk group elements found");
        return false;
    }
    std::string owner;
    const Json *thingInfo = member(document, "thingInfo");
    // The owner ties the assets to their device. Without a textual "thingInfo" id no group is
    // taken over, though the document still counts as parsed.
    const bool haveOwner = thingInfo != nullptr && textAt(*thingInfo, "id", owner);
    if (!talkGroups->is_array() || !haveOwner) return true;
    size_t captureDropped = 0;
    for (const Json &element : *talkGroups) {
        ConfigurationObjects::TalkgroupAsset asset;
        asset.owner = owner;
        // A bad element is passed over and the others are still used.
        if (!element.is_object() || !ConfigurationObjects::readRecord(element, asset.group)) continue;
        // A device on the network never makes this node write capture files.
        if (asset.group.rxCapture.enabled || asset.group.txCapture.enabled) ++captureDropped;
        asset.group.rxCapture.clear();
        asset.group.txCapture.clear();
        assets.push_back(asset);
    }
    if (captureDropped != 0) {
        VennorilParserLog::warningRepeated("device %s asked for packet capture on %zu talk group(s) - capture dropped",
                                           Utils::logSafe(owner).c_str(), captureDropped);
    }
    return true;
}

std::unique_ptr<TrelliswareConfiguration> TrelliswareConfiguration::parse(const std::string &first,
                                                                          const std::string &second) {
    auto configuration = std::make_unique<TrelliswareConfiguration>();
    try {
        Json radio, gateway;
        // Throwing from the steps below sends each failure, and exceptions of the JSON library
        // too, through the one handler at the end.
        if (!ConfigurationObjects::parseJsonText(first.data(), first.size(), radio)) throw ParseFailure();
        if (radio.is_array()) {
            if (radio.empty()) throw ParseFailure();
            // The first element is copied out before the assignment, because it belongs to the
            // array that the assignment replaces.
            Json head = radio[0];
            radio = std::move(head);
        }
        std::string codec;
        // The text must match exactly; a missing codec is handled like an unsupported one.
        if (!textAt(radio, "voice_codec", codec) || codec != "GSM-AMR 5.9") {
            TrelliswareParserLog::errorRepeated("internalParse Unsupported voice codec");
            throw ParseFailure();
        }
        const Json *voiceChannels = member(radio, "voice_channels");
        const size_t count = elementCount(voiceChannels);
        if (!ConfigurationObjects::parseJsonText(second.data(), second.size(), gateway)) throw ParseFailure();
        const size_t count2 = elementCount(&gateway);
        // Both counts must be above zero. An empty array gives 0, but a single object counts its
        // members, so the array checks further down are still needed.
        if (count == 0 || count2 == 0) {
            TrelliswareParserLog::errorRepeated("internalParse No channels or voice gateway elements found");
            throw ParseFailure();
        }
        if (voiceChannels->is_array()) {
            for (const Json &element : *voiceChannels) {
                auto channel = std::make_unique<TrelliswareChannel>();
                // A channel needs both texts to be kept. They may be empty here; an empty name is
                // turned down in the final checks.
                if (!textAt(element, "name", channel->name) || !textAt(element, "comsec_key", channel->comsecKey)) {
                    continue;
                }
                configuration->channels.push_back(std::move(channel));
            }
        }
        if (configuration->channels.empty()) {
            TrelliswareParserLog::errorRepeated("internalParse No channels found");
            throw ParseFailure();
        }
        // Channels and gateway elements are matched by position up to the shorter list. With 3
        // channels and 2 elements, the third channel keeps its defaults, both sides disabled, and
        // ends up not valid.
        const size_t paired = std::min(configuration->channels.size(), count2);
        for (size_t j = 0; j < paired && gateway.is_array(); ++j) {
            TrelliswareChannel &channel = *configuration->channels[j];
            // Both sides are read into a copy that replaces the channel when both succeed; a good
            // "ingress" with a bad "egress" leaves the channel untouched.
            TrelliswareChannel read = channel;
            if (readSide(gateway[j], "ingress", read.ingressEnable, read.ingressAddress, read.ingressPort) &&
                readSide(gateway[j], "egress", read.egressEnable, read.egressAddress, read.egressPort)) {
                channel = read;
            }
        }
    } catch (...) {
        TrelliswareParserLog::errorRepeated("internalParse some kind of exception");
        return nullptr;
    }
    // Decides which channels may become assets. Those that fail stay in the list with valid false
    // and an empty id, and one bad channel does not affect the others.
    for (auto &owned : configuration->channels) {
        TrelliswareChannel &channel = *owned;
        if (channel.name.empty()) {
            TrelliswareParserLog::errorRepeated("internalParse no channel name");
        } else if (channel.ingressEnable && channel.egressEnable && !channel.ingressAddress.empty() &&
                   !channel.egressAddress.empty() && channel.ingressPort > 0 && channel.egressPort > 0) {
            if (channel.ingressAddress != channel.egressAddress) {
                TrelliswareParserLog::errorRepeated("internalParse ingress and egress addresses do not match");
            } else if (channel.ingressPort != channel.egressPort) {
                TrelliswareParserLog::errorRepeated("internalParse ingress and egress ports do not match");
            } else {
                // The id is derived from the content, so the same channel gets the same id on the
                // next interrogation. For name "A", key "K" and address x the hashed text is
                // "A|K|x|x". The port is not part of it, so a changed port keeps the id.
                const std::string idText = channel.name + "|" + channel.comsecKey + "|" + channel.ingressAddress +
                                           "|" + channel.egressAddress;
                channel.id = Crypto::md5Hex(idText.data(), idText.size());
                channel.valid = true;
            }
        } else {
            TrelliswareParserLog::errorRepeated("internalParse top-level checks for ingress and egress failed");
        }
    }
    return configuration;
}

bool TrelliswareConfiguration::buildAssets(std::vector<ConfigurationObjects::TalkgroupAsset> &assets,
                                           const std::string &first, const std::string &second) {
    assets.clear();
    std::unique_ptr<TrelliswareConfiguration> configuration = parse(first, second);
    if (!configuration) return false;
    for (const auto &channel : configuration->channels) {
        if (!channel->valid) continue;
        ConfigurationObjects::TalkgroupAsset asset;
        // Owner and group id are both the channel's hash; processTrelliswareQueryResult() uses the
        // owner as asset key.
        asset.owner = channel->id;
        auto &group = asset.group;
        group.type = ConfigurationObjects::Group::gtAudio;
        group.id = channel->id;
        group.name = channel->name;
        group.source = "com.zuvantek.tavrix.vennoril.trellisware";
        // The directions are seen from the gateway: what leaves it is what the group receives, and
        // what enters it is what the group transmits.
        group.rx.address = channel->egressAddress;
        group.rx.port = channel->egressPort;
        group.tx.address = channel->ingressAddress;
        group.tx.port = channel->ingressPort;
        // parse() does not set codec or framing, so these are the defaults of TrelliswareChannel.
        group.txAudio.encoder = static_cast<ConfigurationObjects::TxAudio::TxCodec>(channel->codec);
        group.txAudio.framingMs = channel->framingMs;
        assets.push_back(asset);
    }
    return true;
}

void DiscoveryManager::processVennorilQueryResult(const std::string &json) {
    std::vector<ConfigurationObjects::TalkgroupAsset> assets;
    if (!parseVennorilConfiguration(assets, json)) {
        DiscoveryLog::errorRepeated("failed to parse vennoril configuration");
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Keyed by the group's own id, unlike the Trellisware assets. A document that parsed without
    // usable groups stores nothing and logs no error.
    for (const auto &asset : assets) putAsset(AssetSource::vennoril, asset.group.id, asset, -1);
}

void DiscoveryManager::processTrelliswareQueryResult(const std::string &json1, const std::string &json2) {
    std::vector<ConfigurationObjects::TalkgroupAsset> assets;
    if (!TrelliswareConfiguration::buildAssets(assets, json1, json2)) {
        DiscoveryLog::errorRepeated("failed to parse trellisware configuration");
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (const auto &asset : assets) putAsset(AssetSource::trellisware, asset.owner, asset, -1);
}
