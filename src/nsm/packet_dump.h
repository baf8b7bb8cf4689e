#pragma once

// Debug dumps of election datagrams, switched on by ZVT_NSM_SHOW_PACKETS
// (read once per process). Lines go to the debug level under the tag "nsm".

#include <cstddef>
#include <cstdint>
#include <string>

namespace nsm {

bool showPacketsEnabled();
// direction "TX"/"RX", kind "state", "departure" or "multicast"; payload may
// be null. Does nothing unless showPacketsEnabled().
void dumpPacket(const char *direction, const char *kind, const uint8_t *wire, size_t wireLength,
                const std::string *payload);
// The first `limit` bytes as text when all are printable (tab, LF, CR,
// 32..126), else as spaced upper-case hex; "(empty)" for no bytes.
std::string truncateForLog(const uint8_t *bytes, size_t length, size_t limit);
// A decodable message as indented JSON, binary as truncateForLog, text as is.
std::string describePayload(const std::string &bytes);

}  // namespace nsm
