#include "config/blob_info.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(BlobInfo) {
    using C = BlobInfo;
    // An unset header is written as null and reads back as unset: a present
    // "rtpHeader" of any type resets the header before its keys are read.
    FieldEntry<C> header = field("rtpHeader", &C::rtpHeader);
    header.write = [](const C &record, Json &object) {
        if (record.rtpHeader.isSet()) {
            to_json(object["rtpHeader"], record.rtpHeader);
        } else {
            object["rtpHeader"] = nullptr;
        }
    };
    return {
        // 64 bits: numbers only, a fraction cut, booleans refused.
        field("size", &C::size),
        field("source", &C::source),
        field("target", &C::target),
        header,
        // An enumeration: numbers only.
        field("payloadType", &C::payloadType),
        field("txnId", &C::txnId),
        field("txnTimeoutSecs", &C::txnTimeoutSecs),
    };
}

void BlobInfo::fillExample() {
    clear();
    rtpHeader.fillExample();
}

std::string BlobInfo::serialize(int indent) const { return serializeRecord(*this, indent); }

bool BlobInfo::deserialize(const char *text) { return deserializeRecord(text, *this); }

} // namespace ConfigurationObjects
