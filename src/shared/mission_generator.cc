/*
 * Builds a mission as JSON text from a pass phrase, a group count and PEM texts. generate hashes
 * the phrase with an attempt number into a seed, has a byte pool derived from it, and cuts ids,
 * passwords, addresses and a starting port out of that pool through draw. If the values clash,
 * they are dropped and the next attempt number gives a new seed. Pool, read position, past draws
 * and last port live in the object and are rewritten during generation, so calls on one object
 * must not overlap. A failure gives an empty string.
 */
#include "shared/mission_generator.h"

#include <algorithm>
#include <cstring>
#include <set>

#include <nlohmann/json.hpp>

#include "foundation/i_logger.h"
#include "foundation/stopwatch.h"
#include "foundation/utils_encoding.h"
#include "foundation/utils_time.h"
#include "foundation/utils_uuid.h"
#include "shared/crypto_password.h"
#include "shared/digester.h"

namespace {

constexpr const char *kTag = "MissionGenerator";

using Json = nlohmann::json;


std::string idText(const std::vector<uint8_t> &bytes) {
    std::string text;
    Utils::uuidToString(bytes.data(), text);
    return text;
}

// "239.a.b.c"; a byte of 0 or 255 becomes its position plus one, so no
// address is a network or broadcast address.
std::string addressText(const std::vector<uint8_t> &bytes) {
    unsigned parts[3];
    for (unsigned i = 0; i < 3; ++i) {
        parts[i] = bytes[i];
        if (parts[i] == 0 || parts[i] == 255) parts[i] = i + 1;
    }
    return "239." + std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
}

Json relayList(const std::string &relayHost) {
    Json relay;
    relay["allowSelfSignedCertificate"] = false;
    relay["host"] = {{"address", relayHost}, {"port", 7443}};
    relay["verifyPeer"] = true;
    // Json::array is spelled out because plain braces around a single Json value may copy it
    // instead of wrapping it in a list.
    return Json::array({relay});
}

// Creation time: the wall clock's whole seconds.
std::string createdText() { return Utils::isoUtcTimestamp(Utils::utcNowMs() * 10000); }

// One group as drawn; the document is built from these once accepted.
struct DrawnGroup {
    std::string id;
    std::string cryptoPassword;
    std::string address;
    uint16_t port = 0;
};

// Ids, passwords, addresses and ports must be distinct across groups, and no
// group may share the mission's id.
bool acceptable(const std::string &missionId, const std::vector<DrawnGroup> &groups) {
    std::set<std::string> ids, passwords, addresses;
    std::set<uint16_t> ports;
    for (const DrawnGroup &group : groups) {
        if (group.id == missionId) return false;
        if (!ids.insert(group.id).second || !passwords.insert(group.cryptoPassword).second ||
            !addresses.insert(group.address).second || !ports.insert(group.port).second) {
            return false;
        }
    }
    return true;
}

}  // namespace

MissionGenerator::~MissionGenerator() { reset(); }

// Clearing draws_ and cursor_ with the pool lets the next attempt start at byte 0 with nothing
// counted as a duplicate. With poolSize_ at 0, draw fails without touching the null pool.
void MissionGenerator::reset() {
    pool_.reset();
    poolSize_ = 0;
    cursor_ = 0;
    draws_.clear();
}

// Takes n consecutive bytes from the pool, treated as a ring: in a pool of 10 bytes, a draw of 3
// from position 9 reads 9, 0 and 1 and leaves the cursor at 2. False means that no start position
// gave unused bytes; the cursor and draws_ are then unchanged, but out holds the last bytes tried.
bool MissionGenerator::draw(size_t n, std::vector<uint8_t> &out) {
    out.assign(n, 0);
    uint64_t start = cursor_;
    for (uint64_t tried = 0; tried < poolSize_; ++tried) {
        uint64_t index = start;
        for (size_t i = 0; i < n; ++i) {
            out[i] = pool_[index];
            if (++index == poolSize_) index = 0;
        }
        // Draws differ in length, so only the shorter length is compared: a draw that begins with
        // an earlier 2-byte draw counts as a duplicate of it.
        bool duplicate = std::any_of(draws_.begin(), draws_.end(), [&](const std::vector<uint8_t> &earlier) {
            return std::memcmp(earlier.data(), out.data(), std::min(earlier.size(), out.size())) == 0;
        });
        if (!duplicate) {
            cursor_ = index;
            draws_.push_back(out);
            return true;
        }
        // A duplicate moves the window on by one byte, not by n, so each position of the ring is
        // tried once at most.
        if (++start == poolSize_) start = 0;
    }
    return false;
}

// Gives Mission Control an odd port and audio groups even ones, counting up from lastPort_. From
// 7000 the results are 7001 for Mission Control, then 7002 and 7004 for the first two audio
// groups.
uint16_t MissionGenerator::nextPort(bool presence) {
    uint16_t port = static_cast<uint16_t>(lastPort_ + 1);
    // The cast above wraps 65535 to 0, which also lands here. An audio group that follows port
    // 60000 restarts at 13333 and is moved on to 13334.
    if (port < 7000 || port > 60000) port = 13333;
    bool odd = (port % 2) != 0;
    if (presence != odd) ++port;
    lastPort_ = port;
    return port;
}

std::string MissionGenerator::generate(const char *passphrase, int32_t count, const char *relayHost,
                                       const char *missionName, const char *certificatePem,
                                       const char *privateKeyPem) {
    Utils::Stopwatch stopwatch;
    const std::string phrase = passphrase != nullptr ? passphrase : "";
    const std::string relay = relayHost != nullptr ? relayHost : "";
    const std::string name = missionName != nullptr && missionName[0] != '\0' ? missionName : "Sample Generated Mission";
    // A negative count is taken as 0, which still yields a mission holding the Mission Control
    // group alone.
    const int32_t audioGroups = std::max(count, 0);
    if (audioGroups > kMaxGroups) {
        if (ILogger *logger = processLog())
            logger->error(kTag, "cannot generate a mission of %d groups - at most %d are allowed", count, kMaxGroups);
        return "";
    }

    // Hashing the attempt number into the seed is what makes a retry useful: the phrase alone
    // would give the same seed each time.
    for (uint64_t attempt = 1; attempt <= kMaxAttempts; ++attempt) {
        // Seed of this attempt: SHA-256 of the pass phrase and the counter
        // (8 bytes, little-endian), as upper-case hex.
        uint8_t counter[8];
        for (int i = 0; i < 8; ++i) counter[i] = static_cast<uint8_t>(attempt >> (8 * i));
        Crypto::Digester digester;
        if (!digester.init() || !digester.update(phrase.data(), phrase.size()) ||
            !digester.update(counter, sizeof(counter)) || !digester.finish()) {
            if (ILogger *logger = processLog()) logger->error(kTag, "cannot digest the mission pass phrase");
            return "";
        }
        const std::string seed = digester.getHexDigest();

        reset();
        if (!Crypto::createRandomBytesFromPassphrase(seed.data(), seed.size(), kPoolSize, pool_, certificatePem,
                                                     privateKeyPem) ||
            pool_ == nullptr) {
            if (ILogger *logger = processLog())
                logger->error(kTag, "cannot derive the mission pool from the pass phrase and identity");
            reset();
            return "";
        }
        // Set only after the derivation succeeded, since draw trusts poolSize_ as the bound of
        // pool_.
        poolSize_ = kPoolSize;

        std::vector<uint8_t> bytes;
        bool drawn = draw(2, bytes);
        // The first byte is the low one: 0x58, 0x1B gives 0x1B58, which is 7000. reset leaves
        // lastPort_ alone, so this assignment is what detaches the ports from the previous
        // attempt.
        if (drawn) lastPort_ = static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
        std::string missionId;
        if (drawn && (drawn = draw(16, bytes))) missionId = idText(bytes);

        // Mission Control first, then the audio groups, each drawn in the
        // order id, password, port, address.
        std::vector<DrawnGroup> groups;
        // Runs audioGroups + 1 times. The draw order is part of the result: each draw starts where
        // the last one ended, so moving, adding or resizing one shifts the values after it.
        // nextPort takes no pool bytes.
        for (int32_t k = 0; drawn && k <= audioGroups; ++k) {
            DrawnGroup group;
            if (!(drawn = draw(16, bytes))) break;
            group.id = idText(bytes);
            if (!(drawn = draw(32, bytes))) break;
            group.cryptoPassword = Utils::binaryToHex(bytes.data(), bytes.size());
            group.port = nextPort(k == 0);
            if (!(drawn = draw(3, bytes))) break;
            group.address = addressText(bytes);
            groups.push_back(std::move(group));
        }
        if (!drawn || !acceptable(missionId, groups)) continue;

        // Json sorts object keys, so the order of these assignments does not show in the text; the
        // order of the groups array does.
        Json mission;
        mission["description"] = "Generated by the Tavrix Mission Generator";
        mission["id"] = missionId;
        mission["meta"] = {{"created", createdText()}, {"version", 1u}};
        mission["name"] = name;
        Json list = Json::array();
        for (size_t k = 0; k < groups.size(); ++k) {
            const DrawnGroup &drawnGroup = groups[k];
            const bool presence = k == 0;
            Json group;
            group["blockAdvertising"] = true;
            group["cryptoPassword"] = drawnGroup.cryptoPassword;
            group["id"] = drawnGroup.id;
            group["name"] = presence ? std::string("Mission Control") : "Group " + std::to_string(k);
            Json endpoint = {{"address", drawnGroup.address}, {"port", static_cast<unsigned>(drawnGroup.port)}};
            group["rx"] = endpoint;
            group["tx"] = endpoint;
            if (presence) {
                group["type"] = 2;
            } else {
                group["timeline"] = {{"enabled", true}, {"maxAudioTimeMs", 60000}};
                group["txAudio"] = {{"encoder", 25}, {"fdx", false}, {"framingMs", 60}, {"maxTxSecs", 30}};
                group["type"] = 1;
            }
            if (!relay.empty()) group["zuvanpoints"] = relayList(relay);
            list.push_back(std::move(group));
        }
        mission["groups"] = std::move(list);

        // The hash covers the whole pool, including bytes that no draw used.
        Crypto::Digester poolDigest;
        if (!poolDigest.init() || !poolDigest.update(pool_.get(), poolSize_) || !poolDigest.finish()) {
            if (ILogger *logger = processLog()) logger->error(kTag, "cannot digest the mission pool");
            return "";
        }
        // execMs counts from the start of generate, refused attempts included. Like the creation
        // time, it can differ between runs with equal input.
        mission["generator"] = {{"execMs", stopwatch.elapsedMs()}, {"fieldHash", poolDigest.getHexDigest()}};
        try {
            // The strict handler throws on invalid UTF-8 instead of replacing it, and the catch
            // turns that into a logged failure.
            return mission.dump(3, ' ', false, Json::error_handler_t::strict);
        } catch (const std::exception &) {
            if (ILogger *logger = processLog())
                logger->error(kTag, "cannot write the mission: its name or relay host is not valid UTF-8");
            return "";
        }
    }
    if (ILogger *logger = processLog())
        logger->error(kTag, "no acceptable mission after %llu attempts", static_cast<unsigned long long>(kMaxAttempts));
    return "";
}
