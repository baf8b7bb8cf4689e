/*
 * Encodes and decodes the binary election message one byte at a time, so the result does not
 * depend on the host's byte order. A writer appends to the caller's string: the constructor lays
 * down the header and a zero count byte, entries follow, and setCount fills in the count at the
 * end. Decoding moves one position through the buffer, checks each read against what is left, and
 * builds a JSON object from it.
 */
#include "nsm/wire_message.h"

#include <nlohmann/json.hpp>

#include <cstring>

#include "foundation/utils_text.h"

namespace nsm {

const char *stateName(State state) {
    switch (state) {
    case State::NONE:
        return "NONE";
    case State::IDLE:
        return "IDLE";
    case State::GOING_ACTIVE:
        return "GOING_ACTIVE";
    case State::ACTIVE:
        return "ACTIVE";
    }
    // Reached by a State cast from a number outside the enumerators.
    return "?";
}

namespace {

constexpr char kMagic[4] = {'Z', 'V', 'N', 'S'};

}  // namespace

// Keeps a reference, so out must outlive the writer; its old content is discarded. The entry count
// only sizes the reservation.
WireMessageWriter::WireMessageWriter(std::string &out, uint8_t type, const std::string &nodeId, size_t entries)
    : out_(out) {
    out_.clear();
    out_.reserve(64 + nodeId.size() + entries * 48);
    out_.append(kMagic, sizeof(kMagic));
    out_.push_back(static_cast<char>(kWireVersion));
    out_.push_back(static_cast<char>(type));
    out_.push_back('\0');
    out_.push_back('\0');
    out_.push_back(static_cast<char>(nodeId.size()));
    out_.append(nodeId);
    // An offset stays valid when later appends reallocate the string, which a pointer would not.
    countOffset_ = out_.size();
    out_.push_back('\0');
}

void WireMessageWriter::setCount(size_t count) { out_[countOffset_] = static_cast<char>(count); }

// The token goes out high byte first: 0x01020304 becomes 01 02 03 04.
void WireMessageWriter::addStateEntry(const std::string &id, uint8_t state, uint32_t token) {
    out_.push_back(static_cast<char>(id.size()));
    out_.append(id);
    out_.push_back(static_cast<char>(state));
    out_.push_back(static_cast<char>(token >> 24));
    out_.push_back(static_cast<char>(token >> 16));
    out_.push_back(static_cast<char>(token >> 8));
    out_.push_back(static_cast<char>(token));
}

void WireMessageWriter::addDepartureEntry(const std::string &id) {
    out_.push_back(static_cast<char>(id.size()));
    out_.append(id);
}

bool isValidUtf8(const uint8_t *bytes, size_t length) {
    for (size_t i = 0; i < length;) {
        const size_t size = Utils::utf8CharacterLength(bytes + i, length - i);
        // Zero marks a bad or cut-off sequence; going on would also loop forever. Empty input is
        // valid.
        if (size == 0) return false;
        i += size;
    }
    return true;
}

namespace {

// Reads idLen and the id at `pos`; false when either runs past the end or the
// id is not UTF-8.
bool readId(const uint8_t *bytes, size_t length, size_t &pos, std::string &id) {
    if (pos >= length) return false;
    size_t idLength = bytes[pos];
    pos += 1;
    // Compared with the remainder, which cannot wrap because pos is at most length here. After a
    // failure pos may already have moved, so the caller must stop.
    if (idLength > length - pos) return false;
    if (!isValidUtf8(bytes + pos, idLength)) return false;
    id.assign(reinterpret_cast<const char *>(bytes + pos), idLength);
    pos += idLength;
    return true;
}

}  // namespace

bool decodeWireMessage(const uint8_t *bytes, size_t length, nlohmann::json &out) {
    // The fixed header takes 8 bytes, and at least the sender's length byte must follow.
    if (bytes == nullptr || length <= 8) return false;
    if (std::memcmp(bytes, kMagic, sizeof(kMagic)) != 0 || bytes[4] != kWireVersion) return false;
    uint8_t type = bytes[5];
    size_t pos = 8;
    std::string nodeId;
    if (!readId(bytes, length, pos, nodeId)) return false;
    if (type != kWireTypeState && type != kWireTypeDeparture) return false;
    if (pos >= length) return false;
    size_t count = bytes[pos];
    pos += 1;
    // From here on out is overwritten, and a bad entry leaves it partly filled, so it is usable
    // only after a true result.
    out = nlohmann::json::object();
    out["i"] = std::move(nodeId);
    if (type == kWireTypeDeparture) out["m"] = 1;
    nlohmann::json &entries = out["r"] = nlohmann::json::array();
    std::string id;
    for (size_t n = 0; n < count; ++n) {
        if (!readId(bytes, length, pos, id)) return false;
        if (type == kWireTypeDeparture) {
            entries.push_back({{"r", id}});
            continue;
        }
        // One state byte and four token bytes.
        if (length - pos < 5) return false;
        uint8_t state = bytes[pos];
        uint32_t token = (uint32_t{bytes[pos + 1]} << 24) | (uint32_t{bytes[pos + 2]} << 16) |
                         (uint32_t{bytes[pos + 3]} << 8) | uint32_t{bytes[pos + 4]};
        pos += 5;
        // The cast makes large tokens negative: 0xFFFFFFFF is stored as -1.
        entries.push_back({{"r", id}, {"s", state}, {"t", static_cast<int32_t>(token)}});
    }
    return true;
}

bool decodeWireMessage(const std::string &bytes, nlohmann::json &out) {
    return decodeWireMessage(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), out);
}

}  // namespace nsm
