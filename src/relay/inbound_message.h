#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "relay/message_header.h"

class ReferencedBuffer;

namespace ProtocolUtils {

// A received relay-link frame whose header has been checked and turned to
// host order. Does not release the buffer (the dispatcher does) and never
// reads past it, whatever the header claims. Used on "leafQ" only.
class InboundMessage {
public:
    explicit InboundMessage(ReferencedBuffer *frame);
    virtual ~InboundMessage() = default;

    // The header, or an all-zero one when the buffer is shorter than a header.
    MessageHeader header() const;
    // True when the payload is one JSON text; false for an empty payload, a
    // length beyond the bytes that arrived, or text that is not JSON.
    bool parse();
    const nlohmann::json &document() const { return document_; }

    // True when the key exists and its value fits the type (numbers may be
    // signed, unsigned or floating, floating values truncated); on false the
    // output keeps what the caller put there.
    bool getUint16(const char *key, uint16_t &out) const;
    bool getInt(const char *key, int32_t &out) const;
    bool getString(const char *key, std::string &out) const;
    bool getUint64(const char *key, uint64_t &out) const;

private:
    const nlohmann::json *find(const char *key) const;

    ReferencedBuffer *frame_;
    nlohmann::json document_;
};

}  // namespace ProtocolUtils
