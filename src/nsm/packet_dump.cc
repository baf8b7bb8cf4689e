/*
 * Formats election datagrams for the debug log. dumpPacket prints the wire bytes through
 * truncateForLog and the payload through describePayload, which tries to decode a message and
 * falls back to the same truncated form.
 */
#include "nsm/packet_dump.h"

#include <nlohmann/json.hpp>

#include "foundation/tagged_log.h"
#include "foundation/utils_encoding.h"
#include "foundation/utils_env.h"
#include "foundation/utils_text.h"
#include "nsm/wire_message.h"

namespace nsm {

namespace {

inline constexpr char kNsmTag[] = "nsm";
using NsmLog = TaggedLog<kNsmTag>;
constexpr size_t kDumpLimit = 4096;

bool isPrintable(uint8_t c) { return c == '\t' || c == '\n' || c == '\r' || (c >= 32 && c <= 126); }

}  // namespace

bool showPacketsEnabled() {
    static const bool enabled = Utils::getEnvBool("ZVT_NSM_SHOW_PACKETS", false);
    return enabled;
}

std::string truncateForLog(const uint8_t *bytes, size_t length, size_t limit) {
    if (bytes == nullptr || length == 0) return "(empty)";
    size_t shown = length < limit ? length : limit;
    bool cut = shown < length;
    bool printable = true;
    // Only the shown bytes are judged: with a limit of 4096, a binary byte at offset 5000 does not
    // turn the text into hex. A single one within the limit does, and so does any non-ASCII UTF-8
    // character.
    for (size_t i = 0; i < shown && printable; ++i) printable = isPrintable(bytes[i]);
    if (printable) {
        // A datagram's CR and LF would forge lines of their own: escaped.
        std::string out = Utils::logSafe(reinterpret_cast<const char *>(bytes), shown, shown);
        if (cut) out += "\n... (truncated)";
        return out;
    }
    std::string out = Utils::binaryToHexDump(bytes, shown, ' ');
    if (cut) out += " ... (truncated)";
    return out;
}

std::string describePayload(const std::string &bytes) {
    if (bytes.empty()) return "(empty)";
    nlohmann::json decoded;
    // Strings a peer sent are escaped by the dump; bytes that are not UTF-8
    // are replaced rather than refused.
    if (decodeWireMessage(bytes, decoded)) return decoded.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    return truncateForLog(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), kDumpLimit);
}

void dumpPacket(const char *direction, const char *kind, const uint8_t *wire, size_t wireLength,
                const std::string *payload) {
    if (!showPacketsEnabled()) return;
    std::string wireText = truncateForLog(wire, wireLength, kDumpLimit);
    std::string payloadText;
    if (payload != nullptr) {
        payloadText = describePayload(*payload);
    } else {
        // With no separate payload the wire bytes are tried as the message. A null wire is read
        // with length 0, so nothing is dereferenced.
        payloadText = describePayload(std::string(reinterpret_cast<const char *>(wire), wire ? wireLength : 0));
        // Bytes that do not decode give the same text twice, as both sides use kDumpLimit; one
        // copy is printed then.
        if (payloadText == wireText || payloadText == "(empty)") {
            NsmLog::debug("packet %s (%s) %zu bytes:\n%s", direction, kind, wireLength, wireText.c_str());
            return;
        }
    }
    NsmLog::debug("packet %s (%s) wire %zu bytes:\n%s\npayload:\n%s", direction, kind, wireLength, wireText.c_str(),
                  payloadText.c_str());
}

}  // namespace nsm
