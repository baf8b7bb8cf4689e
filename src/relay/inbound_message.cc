/*
 * Decodes the JSON payload of a received relay frame and hands out its values with type and range
 * checks. parse() holds the length claimed by the header against the bytes that arrived and keeps
 * the document only when the text is valid. The getters look a key up in that document, so they
 * return false until parse() has succeeded. A failed parse() also discards the document of an
 * earlier one.
 */
#include "relay/inbound_message.h"

#include <cmath>
#include <limits>

#include "config/json_text_reader.h"
#include "media/referenced_buffer.h"

namespace ProtocolUtils {

namespace {

// The value as a T when it is a number inside T's range.
template <typename T>
bool numberAs(const nlohmann::json &value, T &out) {
    // is_number_integer() is true for unsigned values too, so this test must come first: a number
    // above the int64_t maximum would otherwise be read as negative.
    if (value.is_number_unsigned()) {
        uint64_t number = value.get<uint64_t>();
        if (number > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
        out = static_cast<T>(number);
        return true;
    }
    if (value.is_number_integer()) {
        int64_t number = value.get<int64_t>();
        if (number < 0) {
            if (!std::numeric_limits<T>::is_signed || number < static_cast<int64_t>(std::numeric_limits<T>::min())) {
                return false;
            }
        } else if (static_cast<uint64_t>(number) > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
            return false;
        }
        out = static_cast<T>(number);
        return true;
    }
    if (value.is_number_float()) {
        // Truncating before the range test lets 65535.9 pass as 65535 for a uint16_t, while
        // 65536.0 equals the upper bound and fails.
        double number = std::trunc(value.get<double>());
        // The upper bound as a double is exclusive: max() + 1 is a power of two.
        double upper = static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
        double lower = static_cast<double>(std::numeric_limits<T>::min());
        if (!(number >= lower && number < upper)) return false;  // NaN fails too
        out = static_cast<T>(number);
        return true;
    }
    return false;
}

}  // namespace

InboundMessage::InboundMessage(ReferencedBuffer *frame) : frame_(frame) {}

MessageHeader InboundMessage::header() const {
    if (frame_ == nullptr || frame_->length() < kMessageHeaderBytes) {
        return MessageHeader{0, 0, 0, 0, 0};
    }
    return readHeader(frame_->data());
}

bool InboundMessage::parse() {
    document_ = nlohmann::json();
    if (frame_ == nullptr || frame_->length() < kMessageHeaderBytes) {
        return false;
    }
    const MessageHeader head = readHeader(frame_->data());
    // Bytes beyond the claimed length are ignored; a claim beyond the buffer would make the parser
    // read past its end.
    if (head.length == 0 || kMessageHeaderBytes + head.length > frame_->length()) {
        return false;
    }
    const unsigned char *begin = frame_->data() + kMessageHeaderBytes;
    nlohmann::json parsed;
    if (!ConfigurationObjects::parseJsonText(reinterpret_cast<const char *>(begin), head.length, parsed)) {
        return false;
    }
    document_ = std::move(parsed);
    return true;
}

const nlohmann::json *InboundMessage::find(const char *key) const {
    // Valid JSON may still be an array or a bare number, which has no keys to look up.
    if (key == nullptr || !document_.is_object()) {
        return nullptr;
    }
    auto found = document_.find(key);
    return found == document_.end() ? nullptr : &*found;
}

bool InboundMessage::getUint16(const char *key, uint16_t &out) const {
    const nlohmann::json *value = find(key);
    return value != nullptr && numberAs(*value, out);
}

bool InboundMessage::getInt(const char *key, int32_t &out) const {
    const nlohmann::json *value = find(key);
    return value != nullptr && numberAs(*value, out);
}

bool InboundMessage::getUint64(const char *key, uint64_t &out) const {
    const nlohmann::json *value = find(key);
    return value != nullptr && numberAs(*value, out);
}

bool InboundMessage::getString(const char *key, std::string &out) const {
    const nlohmann::json *value = find(key);
    if (value == nullptr || !value->is_string()) {
        return false;
    }
    out = value->get<std::string>();
    return true;
}

}  // namespace ProtocolUtils
