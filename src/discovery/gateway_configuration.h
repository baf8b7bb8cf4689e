#pragma once

// Translation of gateway configuration documents into talk-group assets:
// a Vennoril device's document (complete group configurations) and the two
// documents of a Trellisware radio's voice gateway (one audio group per valid
// voice channel). Outside input: a bad document or element is logged and
// skipped, never thrown out of here.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/discovered_records.h"

// Fills `assets` from a Vennoril document; false (and `assets` empty) for a
// document without talk groups or that is not JSON.
bool parseVennorilConfiguration(std::vector<ConfigurationObjects::TalkgroupAsset> &assets, const std::string &text);

struct TrelliswareChannel {
    std::string id;
    std::string name;
    std::string comsecKey;
    int32_t codec = 12;
    int32_t framingMs = 20;
    bool ingressEnable = false;
    std::string ingressAddress;
    int32_t ingressPort = 0;
    bool egressEnable = false;
    std::string egressAddress;
    int32_t egressPort = 0;
    bool valid = false;
};

class TrelliswareConfiguration {
public:
    virtual ~TrelliswareConfiguration() = default;

    // The channels of the radio's configuration ("/raw/tww/configuration")
    // and voice gateway ("/raw/voice_gateway/configuration"); null when the
    // documents cannot be read.
    static std::unique_ptr<TrelliswareConfiguration> parse(const std::string &first, const std::string &second);
    // One asset per valid channel; false (and `assets` empty) when parse fails.
    static bool buildAssets(std::vector<ConfigurationObjects::TalkgroupAsset> &assets, const std::string &first,
                            const std::string &second);

    std::vector<std::unique_ptr<TrelliswareChannel>> channels;
};
