// Group send core and the application sends (blobs, RTP, raw payloads,
// presence announcements).
//
// Until the send core lands every send is refused; the caller's bytes are
// still freed as promised.

#include "config/rtp_header.h"
#include "tavrix/group.h"
#include "tavrix/i_pooled_object.h"
#include "tavrix/i_pooled_packet.h"

bool Group::sendBlob(uint8_t *bytes, size_t, const std::string &, bool releaseBytes, bool) {
    if (releaseBytes) delete[] bytes;
    return false;
}

bool Group::sendRaw(uint8_t *bytes, size_t, const std::string &, bool releaseBytes, bool) {
    if (releaseBytes) delete[] bytes;
    return false;
}

bool Group::sendRtp(uint8_t *bytes, size_t, const std::string &, bool releaseBytes) {
    if (releaseBytes) delete[] bytes;
    return false;
}

bool Group::sendPacket(IPooledPacket *packet, bool, bool) {
    if (packet != nullptr) packet->pooledObject()->release();
    return false;
}

void Group::sendPresence() {}

bool Group::isValidRtpDatagram(const uint8_t *, size_t) { return false; }

bool Group::deserializeRtpHeader(const std::string &, ConfigurationObjects::RtpHeader &) { return false; }

std::string Group::buildEventParamsJson(const std::string &) { return "{\"params\":null}"; }
