// Cistech gateway announcements (multicast DNS naming gv1._roip._tcp.local).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "discovery/discovery_log.h"
#include "discovery/discovery_manager.h"
#include "foundation/utils_text.h"
#include "shared/crypto_digest.h"

namespace {

// Byte positions in the datagram: the signature starts at 13 and the text fields at 46.
constexpr size_t kSignatureOffset = 13;
constexpr size_t kFieldsOffset = 46;
// The 20 signature bytes end before offset 13 + 20 = 33, so this bound keeps the comparison inside
// the datagram. A packet of 34 to 46 bytes can still pass, but all its fields are empty.
constexpr size_t kMinimumLength = 34;
constexpr uint8_t kSignature[] = {0x67, 0x76, 0x31, 0x05, 0x5F, 0x72, 0x6F, 0x69, 0x70, 0x04,
                                  0x5F, 0x74, 0x63, 0x70, 0x05, 0x6C, 0x6F, 0x63, 0x61, 0x6C};

}  // namespace

// Checks the signature, cuts out three text fields, and makes an audio group from them and the
// sender's address. A packet that fails a check is logged and dropped before the asset table is
// touched.
void DiscoveryManager::processCistechDatagram(const uint8_t *bytes, size_t length, const uint8_t *senderAddress,
                                              size_t senderAddressLength) {
    void *self = this;
    DiscoveryLog::debugRepeated("{%p} packet receiver processing cistech packet", self);
    if (bytes == nullptr || length < kMinimumLength ||
        memcmp(bytes + kSignatureOffset, kSignature, sizeof(kSignature)) != 0) {
        DiscoveryLog::debugRepeated("{%p} packet does not contain cistech gv1 signature", self);
        return;
    }
    // Channel name, multicast address, port; each ends at "-", a quotation
    // mark, NUL or the end. Longer fields are cut to their room.
    std::string fields[3];
    size_t position = kFieldsOffset;
    // The terminator is consumed, so the next field starts right after it: "Ops-A-5000" gives
    // "Ops", "A" and "5000". Characters beyond a field's room are consumed as well, which keeps
    // the later fields in step.
    for (std::string &field : fields) {
        while (position < length) {
            const char c = static_cast<char>(bytes[position++]);
            if (c == '-' || c == '"' || c == '\0') break;
            if (field.size() < kMaxCistechFieldChars) field += c;
        }
    }
    if (senderAddress == nullptr || senderAddressLength <= 16) {
        DiscoveryLog::errorRepeated("{%p} no source ip address information", self);
        return;
    }
    // The copy gives an aligned, zero-filled structure to read from, and the minimum keeps it
    // within bounds.
    sockaddr_storage source{};
    memcpy(&source, senderAddress, std::min(senderAddressLength, sizeof(source)));
    char sender[INET_ADDRSTRLEN] = {0};
    // Only AF_INET passes, so an IPv4 address mapped into IPv6 is refused as well.
    if (source.ss_family != AF_INET ||
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(source).sin_addr, sender, sizeof(sender)) ==
            nullptr) {
        DiscoveryLog::errorRepeated("{%p} source ip address could not be determined", self);
        return;
    }
    // The same announcement from the same sender gives the same id and so refreshes its asset. A
    // change of name, address, port or sender makes a new asset, and the old one ages out.
    const std::string idText = fields[0] + "|" + fields[1] + "|" + fields[2] + "@" + sender;
    const std::string id = Crypto::md5Hex(idText.data(), idText.size());

    uint32_t portValue = 0;
    // A port that is not a number or is too large, such as 70000, becomes 0; the asset is still
    // made.
    const bool portRead = Utils::parseUnsigned(fields[2].c_str(), portValue) && portValue <= 65535;
    const int32_t port = portRead ? static_cast<int32_t>(portValue) : 0;
    ConfigurationObjects::TalkgroupAsset asset;
    asset.owner = id;
    auto &group = asset.group;
    group.type = ConfigurationObjects::Group::gtAudio;
    group.id = id;
    group.name = fields[0];
    group.source = "com.zuvantek.tavrix.vennoril.cistech";
    group.rx.address = fields[1];
    group.rx.port = port;
    group.tx = group.rx;
    group.rtcpPresenceRx.address = fields[1];
    // RTCP uses the port after the audio port, 5001 for 5000. Port 65535 has no successor and an
    // unread port has no meaning, so both give 0.
    group.rtcpPresenceRx.port = portRead && port < 65535 ? port + 1 : 0;
    group.txAudio.encoder = ConfigurationObjects::TxAudio::ctG711ulaw;
    group.txAudio.framingMs = 20;

    std::lock_guard<std::recursive_mutex> lock(mutex_);
    putAsset(AssetSource::cistech, id, asset, nowMs() + configuration_.cistech.ageTimeoutMs);
}
