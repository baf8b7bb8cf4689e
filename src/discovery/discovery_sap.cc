// SAP adverts of the node's own groups and the reader of other nodes' adverts.

#include <arpa/inet.h>

#include <cctype>
#include <cstring>

#include "discovery/discovery_log.h"
#include "discovery/discovery_manager.h"
#include "foundation/utils_encoding.h"
#include "foundation/utils_text.h"
#include "media/i_pooled_packet.h"
#include "media/pool_shortage_log.h"
#include "net/i_datagram_socket_connection.h"
#include "net/udp_socket_connection.h"
#include "shared/crypto_random.h"
#include "shared/digester.h"

namespace {

// The writer and the reader below share these prefixes, so they are the wire format: a node that
// uses other spellings has its lines reported as not understood and skipped.
constexpr char kGroupPrefix[] = "a=tavrixgroup:";
constexpr char kNodePrefix[] = "a=tavrixnode:";
constexpr char kToolPrefix[] = "a=tool:";
constexpr char kDigestPrefix[] = "a=tavrixdigest:";
// id, type, receive address and port, transmit address and port.
constexpr int32_t kGroupTokens = 6;

// A text shorter than the prefix compares unequal, so short lines give false without a length
// check.
bool startsWith(const std::string &text, const char *prefix) {
    return text.compare(0, strlen(prefix), prefix) == 0;
}

// Applied to ids read from adverts, so spellings that differ only in case meet in one table entry.
// The cast matters: toupper is undefined for the negative values a plain char may hold with
// outside bytes.
std::string upperCased(std::string text) {
    for (char &c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return text;
}

// Text that does not parse and values above 65535 both become 0. For the transmit port, 0 makes
// the reader use the receive side instead.
int32_t portToken(const std::string &token) {
    uint32_t value = 0;
    return Utils::parseUnsigned(token.c_str(), value) && value <= 65535 ? static_cast<int32_t>(value) : 0;
}

}  // namespace

// Spreads adverts over the upper half of the interval so that nodes with the same setting do not
// send in step. For 5000 the half is 2500 and the result lies between 2500 and 4999, so the full
// interval is never reached.
uint64_t DiscoveryManager::randomizedAdvertisingInterval(uint64_t intervalMs) {
    // Below 2 ms the half would be 0 and the modulus undefined.
    const uint64_t interval = intervalMs < 2 ? 2 : intervalMs;
    const uint64_t half = interval / 2;
    const uint64_t result = half + Crypto::random64() % half;
    // Also drawn for each advert heard that names one of our groups.
    DiscoveryLog::debugRepeated("randomizedAdvertisingInterval %llu results in %llu",
                                static_cast<unsigned long long>(intervalMs), static_cast<unsigned long long>(result));
    return result;
}

std::string DiscoveryManager::groupLine(const std::string &id, int32_t type, const std::string &rxAddress,
                                        int32_t rxPort, const std::string &txAddress, int32_t txPort) {
    std::string line = kGroupPrefix + id + " " + std::to_string(type) + " " + rxAddress + " " + std::to_string(rxPort);
    if (txAddress != rxAddress || txPort != rxPort) line += " " + txAddress + " " + std::to_string(txPort);
    if (line.size() > kMaxGroupLineChars) line.resize(kMaxGroupLineChars);
    return line;
}

// Only records the group and its first advert times; nothing is sent from here. The times come
// from the configuration as it stands at this call.
void DiscoveryManager::advertiseGroup(const std::string &groupId, int32_t groupType, const std::string &rxAddress,
                                      int32_t rxPort, const std::string &txAddress, int32_t txPort) {
    void *self = this;
    // Discovered groups are advertised too: their ids are outside text.
    const std::string safeId = Utils::logSafe(groupId);
    DiscoveryLog::debug("{%p} advertiseGroup %s", self, safeId.c_str());
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The first registration wins: a repeated call changes neither addresses nor times. To
    // advertise a group with other addresses, call unadvertiseGroup first.
    if (advertisedGroups_.count(groupId) != 0) return;
    DiscoveryLog::debug("{%p} advertiseGroup adding %s", self, safeId.c_str());
    AdvertRecord record;
    record.type = groupType;
    record.rxAddress = rxAddress;
    record.rxPort = rxPort;
    record.txAddress = txAddress;
    record.txPort = txPort;
    const int64_t now = nowMs();
    const auto &ssdp = configuration_.ssdp.advertising;
    // An interval left at 0 in the record marks this kind of advert as off for the group. The SAP
    // reader relies on the same mark when it decides whether there is an advert to postpone.
    if (configuration_.ssdp.enabled && ssdp.enabled && ssdp.intervalMs > 0) {
        record.ssdpIntervalMs = ssdp.intervalMs;
        record.nextSsdpAdvertMs = now + static_cast<int64_t>(randomizedAdvertisingInterval(ssdp.intervalMs));
    }
    const auto &sap = configuration_.sap.advertising;
    if (configuration_.sap.enabled && sap.enabled && sap.intervalMs > 0) {
        record.sapIntervalMs = sap.intervalMs;
        record.nextSapAdvertMs = now + static_cast<int64_t>(randomizedAdvertisingInterval(sap.intervalMs));
    }
    advertisedGroups_.emplace(groupId, record);
}

// Removes the record and sends no withdrawal. Nodes that use the reader below keep the group until
// its age timeout runs out. An unknown id is simply ignored.
void DiscoveryManager::unadvertiseGroup(const std::string &groupId) {
    const std::string safeId = Utils::logSafe(groupId);
    DiscoveryLog::debug("{%p} unadvertiseGroup %s", static_cast<void *>(this), safeId.c_str());
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (advertisedGroups_.erase(groupId) != 0) {
        DiscoveryLog::debug("{%p} unadvertiseGroup removed %s", static_cast<void *>(this), safeId.c_str());
    }
}

// The digest runs over the marker and then each line without its line end, in the order written.
// The reader repeats exactly that, so the order of the lines and what is hashed must change on
// both sides together.
std::string DiscoveryManager::buildSdpText(const std::vector<std::string> &groupLines, const std::string &nodeId,
                                           const std::string &toolName, const std::string &digestMarker) {
    std::vector<std::string> lines = groupLines;
    lines.push_back("t=0 0");
    if (!nodeId.empty()) lines.push_back(kNodePrefix + nodeId);
    if (!toolName.empty()) lines.push_back(kToolPrefix + toolName);
    Crypto::Digester digester;
    bool digesting = digester.init() && digester.update(digestMarker.data(), digestMarker.size());
    if (!digesting) DiscoveryLog::error("could not setup digester for sap/sdp advert");
    std::string text;
    for (const std::string &line : lines) {
        if (digesting) digesting = digester.update(line.data(), line.size());
        text += line;
        text += "\r\n";
    }
    // The digest line is added last and is not part of its own digest. If the digester fails at
    // any step, the text goes out without this line.
    if (digesting && digester.finish()) text += kDigestPrefix + digester.getHexDigest() + "\r\n";
    return text;
}

// Layout as the reader expects it: flags in byte 0, the hash in bytes 3 and 4 with the high byte
// first, the origin in bytes 5 to 8, the payload type from byte 9, the text from byte 38. The
// payload type takes 28 characters and its closing zero, and 9 + 29 gives kSapHeaderBytes; a
// longer type would need a larger header.
std::vector<uint8_t> DiscoveryManager::buildSapPacket(const std::string &sdpText, const std::string &originAddress) {
    std::vector<uint8_t> packet(kSapHeaderBytes + sdpText.size());
    packet[0] = 0x20;
    packet[1] = 0;
    packet[2] = 0;
    const uint16_t hash = Utils::crc16Ccitt(sdpText.data(), sdpText.size());
    packet[3] = static_cast<uint8_t>(hash >> 8);
    packet[4] = static_cast<uint8_t>(hash & 0xFF);
    in_addr origin{};
    // An address that is not dotted IPv4 leaves the four origin bytes at zero, as the vector was
    // created.
    if (inet_pton(AF_INET, originAddress.c_str(), &origin) == 1) memcpy(&packet[5], &origin, 4);
    memcpy(&packet[9], kSapPayloadType, strlen(kSapPayloadType) + 1);
    // Pointer arithmetic instead of &packet[38], because with an empty text index 38 would be past
    // the end of the vector.
    memcpy(packet.data() + kSapHeaderBytes, sdpText.data(), sdpText.size());
    return packet;
}

std::vector<std::string> DiscoveryManager::buildSdpTexts(const std::vector<std::string> &groupLines,
                                                        const std::string &nodeId, const std::string &toolName,
                                                        const std::string &digestMarker) {
    // Everything after the group lines has the same length in every advert
    // (the digest is always 64 characters), so the room is known up front.
    const size_t trailerBytes = buildSdpText({}, nodeId, toolName, digestMarker).size();
    const size_t fixedBytes = kSapHeaderBytes + trailerBytes;
    // With a 36-character node id and no tool name the trailer is 7 + 51 + 81 = 139 bytes, so 177
    // bytes are fixed and 3919 remain. A group line of full length takes 129 bytes with its line
    // end, so 30 of them (3870 bytes) fit and the 31st opens a new text.
    const size_t room = kMaxSapDatagramBytes > fixedBytes ? kMaxSapDatagramBytes - fixedBytes : 0;
    std::vector<std::string> texts;
    std::vector<std::string> batch;
    size_t used = 0;
    for (const std::string &line : groupLines) {
        const size_t lineBytes = line.size() + 2;
        // The test for an empty batch keeps a line that does not fit from producing a text without
        // groups; even with a room of 0, each line gets a text of its own.
        if (!batch.empty() && used + lineBytes > room) {
            texts.push_back(buildSdpText(batch, nodeId, toolName, digestMarker));
            batch.clear();
            used = 0;
        }
        batch.push_back(line);
        used += lineBytes;
    }
    // Sends the last, partly filled batch. An empty list of groups gives no text, and so no
    // packet.
    if (!batch.empty()) texts.push_back(buildSdpText(batch, nodeId, toolName, digestMarker));
    return texts;
}

// Copies the two names under the lock and does the hashing, packing and queueing on the copies,
// without taking the lock for that work.
void DiscoveryManager::sendSapAdvert(const std::vector<std::string> &groupLines) {
    std::string nodeId, toolName;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        nodeId = nodeId_;
        toolName = toolName_;
    }
    for (const std::string &sdp : buildSdpTexts(groupLines, nodeId, toolName, configuration_.sap.digestMarker)) {
        const std::vector<uint8_t> packet = buildSapPacket(sdp, configuration_.sap.address.address);
        IPooledPacket *blob =
            packetAllocator_ != nullptr ? packetAllocator_->allocatePacket(IPooledPacket::kBlob) : nullptr;
        if (blob == nullptr) {
            logPoolShortage(kLogError, DiscoveryLog::kTag, PoolCap::kBlobPackets,
                            "could not allocate a packet for sap/sdp advert");
            // Gives up on the remaining texts as well; packets already queued for this call stay
            // queued.
            return;
        }
        blob->setBytes(packet.data(), packet.size());
        DiscoveryLog::debug("sending sap/sdp advert \n%s", Utils::logSafe(sdp, kMaxSapDatagramBytes).c_str());
        if (sapSocket_) {
            sapSocket_->enqueue(blob);
        } else {
            // Without a socket nobody else takes the packet, so it is given back here. After
            // enqueue this method no longer touches it.
            IPooledPacket::release(blob);
        }
    }
}

// Works in two stages. The header and every line are read into local variables first, and the
// table and the listener are touched only after the digest check, because the digest normally
// arrives as the last line.
void DiscoveryManager::processSapDatagram(const uint8_t *bytes, size_t size) {
    void *self = this;
    static const struct {
        uint8_t bit;
        const char *message;
    } kFlagChecks[] = {
        {0x04, "{%p} inbound sap packet has an invalid or unsupported address type"},
        {0x02, "{%p} inbound sap packet has an invalid or unsupported 'reserved' field"},
        {0x01, "{%p} inbound sap packet has an invalid or unsupported 'messageType' field"},
        {0x10, "{%p} inbound sap packet has an invalid or unsupported 'encrypted' field"},
        {0x08, "{%p} inbound sap packet has an invalid or unsupported 'compressed' field"},
    };
    // Every line below is written per datagram from anyone on the segment:
    // each goes through the repeated-line throttle, and outside text through
    // logSafe.
    if (bytes == nullptr || size < 9) {
        DiscoveryLog::warningRepeated("{%p} inbound sap packet is too small", self);
        return;
    }
    if ((bytes[0] & 0xE0) != 0x20) {
        DiscoveryLog::warningRepeated("{%p} inbound sap packet has an invalid or unsupported version", self);
        return;
    }
    // Together the five bits cover everything below the version, so 0x20 is the only first byte
    // that gets through, the one buildSapPacket writes.
    for (const auto &check : kFlagChecks) {
        if ((bytes[0] & check.bit) != 0) {
            DiscoveryLog::warningRepeated(check.message, self);
            return;
        }
    }
    if (bytes[2] != 0) {
        DiscoveryLog::warningRepeated("{%p} inbound sap packet has an invalid or unsupported 'auth_len' field", self);
        return;
    }
    if (bytes[3] == 0 && bytes[4] == 0) {
        DiscoveryLog::warningRepeated("{%p} inbound sap packet has an invalid or unsupported 'hash' field", self);
        return;
    }
    if (size < kSapHeaderBytes + 1) {
        DiscoveryLog::warningRepeated("{%p} inbound sap packet failed size check #1", self);
        return;
    }
    // The closing zero is compared too, so a longer type that merely begins the same is refused.
    if (memcmp(bytes + 9, kSapPayloadType, strlen(kSapPayloadType) + 1) != 0) {
        DiscoveryLog::warningRepeated("{%p} inbound sap packet has an invalid or unsupported payload mime type",
                                      self);
        return;
    }
    const char *sdp = reinterpret_cast<const char *>(bytes + kSapHeaderBytes);
    // The text ends at the first zero byte or at the end of the datagram, whichever comes first;
    // it need not be terminated.
    const size_t sdpLength = strnlen(sdp, size - kSapHeaderBytes);

    const std::string &marker = configuration_.sap.digestMarker;
    Crypto::Digester digester;
    bool digesting = digester.init() && digester.update(marker.data(), marker.size());
    if (!digesting) DiscoveryLog::errorRepeated("could not setup digester for sap/sdp advert");

    std::vector<ConfigurationObjects::TavrixDiscoveredGroup> groups;
    std::string senderNodeId, receivedDigest;
    size_t begin = 0;
    while (begin < sdpLength) {
        size_t end = begin;
        while (end < sdpLength && sdp[end] != '\r' && sdp[end] != '\n') ++end;
        // Each line-end character is skipped by itself, so CR LF, a lone LF and blank lines all
        // work, and none of them enters the digest.
        if (end == begin) {
            ++begin;
            continue;
        }
        const std::string line(sdp + begin, end - begin);
        begin = end;
        // Must come before the line is sorted out: lines ignored below, such as the time and the
        // tool, and lines not understood were hashed by the sender as well.
        if (digesting && !startsWith(line, kDigestPrefix)) digester.update(line.data(), line.size());
        if (startsWith(line, "t=") || startsWith(line, kToolPrefix)) continue;
        if (startsWith(line, kNodePrefix)) {
            senderNodeId = upperCased(line.substr(strlen(kNodePrefix)));
        } else if (startsWith(line, kDigestPrefix)) {
            receivedDigest = line.substr(strlen(kDigestPrefix));
        } else if (startsWith(line, kGroupPrefix)) {
            ConfigurationObjects::TavrixDiscoveredGroup group;
            const std::string rest = line.substr(strlen(kGroupPrefix));
            size_t position = 0;
            // Takes up to six tokens separated by single spaces. The loop also ends at the first
            // empty token, so a double space cuts the line short there and the fields after it
            // keep their defaults.
            for (int32_t index = 0;; ++index) {
                if (index == kGroupTokens) {
                    // What follows is not read: one line per advert line,
                    // not one per token.
                    if (position < rest.size() && rest[position] != ' ') {
                        DiscoveryLog::warningRepeated("{%p} sap group advert extended beyond understood tokens [%s]",
                                                      self, Utils::logSafe(line).c_str());
                    }
                    break;
                }
                const size_t space = rest.find(' ', position);
                const std::string token =
                    rest.substr(position, space == std::string::npos ? std::string::npos : space - position);
                if (token.empty()) break;
                switch (index) {
                case 0:
                    group.id = upperCased(token);
                    break;
                case 1:
                    if (!Utils::parseInt(token.c_str(), group.type)) group.type = 0;
                    break;
                case 2:
                    group.rx.address = token;
                    break;
                case 3:
                    group.rx.port = portToken(token);
                    break;
                case 4:
                    group.tx.address = token;
                    break;
                case 5:
                    group.tx.port = portToken(token);
                    break;
                }
                if (space == std::string::npos) break;
                position = space + 1;
            }
            // A transmit address without a usable port is dropped along with the port: both are
            // taken from the receive side, never mixed.
            if (group.tx.address.empty() || group.tx.port == 0) group.tx = group.rx;
            groups.push_back(group);
        } else {
            DiscoveryLog::warningRepeated("{%p} cannot understand sap/sdp [%s]", self, Utils::logSafe(line).c_str());
        }
    }
    // An advert that names no node is dropped without a log line, whatever groups it carries.
    if (senderNodeId.empty()) return;
    // The order inside the condition matters: finish has to complete the digest before
    // getHexDigest is read. A missing digest line leaves the received value empty, which cannot
    // match.
    if (digesting && (!digester.finish() || digester.getHexDigest() != receivedDigest)) {
        DiscoveryLog::warningRepeated("{%p} digest does not check out", self);
        return;
    }

    const int64_t now = nowMs();
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (const ConfigurationObjects::TavrixDiscoveredGroup &group : groups) {
        auto found = discoveredGroups_.find(group.id);
        const bool isNew = found == discoveredGroups_.end();
        if (isNew) {
            if (!roomFor(discoveredGroups_.size(), kMaxDiscoveredGroups, "discovered group", lastGroupsFullMs_, now)) {
                // Goes on instead of stopping, since later groups of the same advert may already
                // be in the full table and still need their expiry renewed.
                continue;
            }
            found = discoveredGroups_.emplace(group.id, DiscoveredGroupEntry()).first;
        }
        DiscoveredGroupEntry &entry = found->second;
        entry.group.id = group.id;
        entry.group.type = group.type;
        entry.group.rx = group.rx;
        entry.group.tx = group.tx;
        entry.json = entry.group.serialize(-1);
        // Each hearing moves the expiry forward: with a timeout of 30000, a group heard at 100000
        // lasts until 130000 unless it is heard again. The entry is complete before the listener
        // is called with its JSON.
        entry.expiresAtMs = now + configuration_.sap.ageTimeoutMs;
        if (isNew) {
            DiscoveryLog::debugRepeated("{%p} discovered group [%s]", self, Utils::logSafe(group.id).c_str());
            if (listener_ != nullptr) listener_->onGroupDiscovered(group.id.c_str(), entry.json.c_str());
        } else {
            DiscoveryLog::debugRepeated("{%p} rediscovered group [%s]", self, Utils::logSafe(group.id).c_str());
            if (listener_ != nullptr) listener_->onGroupRediscovered(group.id.c_str(), entry.json.c_str());
        }
        // Another node has just announced this group, so our next advert moves to a fresh random
        // time counted from now. With an interval of 5000 that is 2500 to 4999 ms away, and while
        // others keep announcing the group sooner than that, ours keeps being put off. The
        // alwaysAdvertise setting turns this off.
        if (!configuration_.sap.advertising.alwaysAdvertise) {
            auto advert = advertisedGroups_.find(group.id);
            if (advert != advertisedGroups_.end() && advert->second.sapIntervalMs != 0) {
                DiscoveryLog::debugRepeated(
                    "{%p} advertised group %s is advertised by another - optimizing our own advertisement", self,
                    Utils::logSafe(group.id).c_str());
                advert->second.nextSapAdvertMs =
                    now + static_cast<int64_t>(randomizedAdvertisingInterval(
                              static_cast<uint64_t>(advert->second.sapIntervalMs)));
            }
        }
    }
}
