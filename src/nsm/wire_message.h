#pragma once

// The election's binary message: a state message (every claimed resource with
// its state and token) and a departure message (resources given up). Peers of
// every version read these bytes, so the layout never changes:
//
//   "ZVNS" | version 1 | type (1 state, 2 departure) | 0 | 0 |
//   nodeIdLen | nodeId | count | entries...
//   state entry:     idLen | id | state | token (4 bytes, big-endian)
//   departure entry: idLen | id
//
// Stateless; callable from any thread.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace nsm {

enum class State : uint8_t {
    NONE = 0,
    IDLE = 1,
    GOING_ACTIVE = 2,
    ACTIVE = 3,
};

// "NONE", "IDLE", "GOING_ACTIVE", "ACTIVE", "?" for anything else.
const char *stateName(State state);

constexpr uint8_t kWireVersion = 1;
constexpr uint8_t kWireTypeState = 1;
constexpr uint8_t kWireTypeDeparture = 2;
// Longest node or resource id and most entries one message carries.
constexpr size_t kWireMaxIdBytes = 255;
constexpr size_t kWireMaxEntries = 255;

// Writes one message in place. Callers check id lengths and the entry count
// against the limits above before adding; the writer does not.
class WireMessageWriter {
public:
    // Starts a message of `type` with room reserved for `entries` entries.
    WireMessageWriter(std::string &out, uint8_t type, const std::string &nodeId, size_t entries);
    // The count byte; written once all entries are known.
    void setCount(size_t count);
    void addStateEntry(const std::string &id, uint8_t state, uint32_t token);
    void addDepartureEntry(const std::string &id);

private:
    std::string &out_;
    size_t countOffset_;
};

// True when bytes..bytes+length is one complete message; fills `out` with
// {"i": sender, "r": [{"r": id, "s": state, "t": token}...]} for a state
// message or {"i": sender, "m": 1, "r": [{"r": id}...]} for a departure.
// Tokens read as signed 32-bit values. Ids must be valid UTF-8.
bool decodeWireMessage(const uint8_t *bytes, size_t length, nlohmann::json &out);
bool decodeWireMessage(const std::string &bytes, nlohmann::json &out);

// RFC 3629 UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool isValidUtf8(const uint8_t *bytes, size_t length);

}  // namespace nsm
