#pragma once

#include <cstdint>
#include <string>

#include "config/configuration_object_base.h"
#include "config/rtp_header.h"

namespace ConfigurationObjects {

// The header of an application blob sent on or received from a group.
class BlobInfo : public ConfigurationObjectBase {
public:
    // The blob's payload kind; the group gives the values their meaning.
    enum PayloadType : int32_t { bptUndefined = 0 };

    // Payload bytes.
    uint64_t size = 0;
    // Sending node id.
    std::string source;
    // Receiving node id; empty for every node.
    std::string target;
    PayloadType payloadType = bptUndefined;
    // Unset (pt -1) unless the blob travelled as RTP.
    RtpHeader rtpHeader;
    std::string txnId;
    int32_t txnTimeoutSecs = 0;

    void clear();
    // An empty record with the sample RTP header; leaves the example flag
    // alone.
    void fillExample() override;
    std::string serialize(int indent = -1) const;
    // Never throws: false for null, empty or non-JSON text (record
    // untouched); ill-typed keys keep their defaults.
    bool deserialize(const char *text);
};
TAVRIX_DECLARE_RECORD_JSON(BlobInfo)

} // namespace ConfigurationObjects
