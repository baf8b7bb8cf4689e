#include "config/rtp_header.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

// Numbers and booleans are taken modulo the field's width.
TAVRIX_RECORD_TABLE(RtpHeader) {
    return {
        field("pt", &RtpHeader::pt),
        field("marker", &RtpHeader::marker),
        field("seq", &RtpHeader::seq),
        field("ssrc", &RtpHeader::ssrc),
        field("ts", &RtpHeader::ts),
    };
}

void RtpHeader::fillExample() {
    clear();
    pt = 0;
    marker = false;
    seq = 123;
    ssrc = 12345678;
    ts = 87654321;
}

std::string RtpHeader::serialize(int indent) const { return serializeRecord(*this, indent); }

} // namespace ConfigurationObjects
