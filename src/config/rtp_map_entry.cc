#include "config/rtp_map_entry.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(RtpMapEntry) {
    return {
        field("name", &RtpMapEntry::name).orDefault(""),
        field("tavrixType", &RtpMapEntry::tavrixType).orDefault(-1),
        field("rtpPayloadType", &RtpMapEntry::rtpPayloadType).orDefault(-1),
    };
}

// The numbers in the names are bit rates: AMR-NB at its eight modes, Opus
// 6000 to 24000, Speex narrowband at eight rates, MELPe at 600/1200/2400.
const char kBuiltInRtpMapJson[] = "["
    R"({"tavrixType":1,"rtpPayloadType":0,"name":"ctG711ulaw"},)"
    R"({"tavrixType":2,"rtpPayloadType":8,"name":"ctG711alaw"},)"
    R"({"tavrixType":3,"rtpPayloadType":3,"name":"ctGsm610"},)"
    R"({"tavrixType":4,"rtpPayloadType":18,"name":"ctG729a"},)"
    R"({"tavrixType":5,"rtpPayloadType":99,"name":"ctPcm"},)"
    R"({"tavrixType":10,"rtpPayloadType":122,"name":"ctAmrNb4750"},)"
    R"({"tavrixType":11,"rtpPayloadType":122,"name":"ctAmrNb5150"},)"
    R"({"tavrixType":12,"rtpPayloadType":122,"name":"ctAmrNb5900"},)"
    R"({"tavrixType":13,"rtpPayloadType":122,"name":"ctAmrNb6700"},)"
    R"({"tavrixType":14,"rtpPayloadType":122,"name":"ctAmrNb7400"},)"
    R"({"tavrixType":15,"rtpPayloadType":122,"name":"ctAmrNb7950"},)"
    R"({"tavrixType":16,"rtpPayloadType":122,"name":"ctAmrNb10200"},)"
    R"({"tavrixType":17,"rtpPayloadType":122,"name":"ctAmrNb12200"},)"
    R"({"tavrixType":20,"rtpPayloadType":118,"name":"ctOpus6000"},)"
    R"({"tavrixType":21,"rtpPayloadType":118,"name":"ctOpus8000"},)"
    R"({"tavrixType":22,"rtpPayloadType":118,"name":"ctOpus10000"},)"
    R"({"tavrixType":23,"rtpPayloadType":118,"name":"ctOpus12000"},)"
    R"({"tavrixType":24,"rtpPayloadType":118,"name":"ctOpus14000"},)"
    R"({"tavrixType":25,"rtpPayloadType":118,"name":"ctOpus16000"},)"
    R"({"tavrixType":26,"rtpPayloadType":118,"name":"ctOpus18000"},)"
    R"({"tavrixType":27,"rtpPayloadType":118,"name":"ctOpus20000"},)"
    R"({"tavrixType":28,"rtpPayloadType":118,"name":"ctOpus22000"},)"
    R"({"tavrixType":29,"rtpPayloadType":118,"name":"ctOpus24000"},)"
    R"({"tavrixType":30,"rtpPayloadType":97,"name":"ctSpxNb2150"},)"
    R"({"tavrixType":31,"rtpPayloadType":97,"name":"ctSpxNb3950"},)"
    R"({"tavrixType":32,"rtpPayloadType":97,"name":"ctSpxNb5950"},)"
    R"({"tavrixType":33,"rtpPayloadType":97,"name":"ctSpxNb8000"},)"
    R"({"tavrixType":34,"rtpPayloadType":97,"name":"ctSpxNb11000"},)"
    R"({"tavrixType":35,"rtpPayloadType":97,"name":"ctSpxNb15000"},)"
    R"({"tavrixType":36,"rtpPayloadType":97,"name":"ctSpxNb18200"},)"
    R"({"tavrixType":37,"rtpPayloadType":97,"name":"ctSpxNb24600"},)"
    R"({"tavrixType":50,"rtpPayloadType":79,"name":"ctMelpe600"},)"
    R"({"tavrixType":51,"rtpPayloadType":78,"name":"ctMelpe1200"},)"
    R"({"tavrixType":52,"rtpPayloadType":77,"name":"ctMelpe2400"},)"
    R"({"tavrixType":60,"rtpPayloadType":98,"name":"ctCvsd"})"
    "]";

std::vector<RtpMapEntry> builtInRtpMap() {
    static const std::vector<RtpMapEntry> entries = [] {
        std::vector<RtpMapEntry> read;
        Json json;
        if (parseJsonText(kBuiltInRtpMapJson, json)) {
            binding::convert(json, read);
        }
        return read;
    }();
    return entries;
}

} // namespace ConfigurationObjects
