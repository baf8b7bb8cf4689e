#pragma once

#include <cstdint>
#include <string>

#include "config/configuration_object_base.h"

namespace ConfigurationObjects {

// Encoder, framing and RTP header-extension behaviour of a group's
// transmissions (the group's "txAudio").
class TxAudio : public ConfigurationObjectBase {
public:
    // Codec type numbers of the engine's codec table. The reader carries any
    // number; 0 names no codec.
    enum TxCodec : int32_t {
        ctUnknown = 0,
        ctG711ulaw = 1,
        ctG711alaw = 2,
        ctGsm610 = 3,
        ctG729a = 4,
        ctPcm = 5,
        ctAmrNb4750 = 10,
        ctAmrNb5150 = 11,
        ctAmrNb5900 = 12,
        ctAmrNb6700 = 13,
        ctAmrNb7400 = 14,
        ctAmrNb7950 = 15,
        ctAmrNb10200 = 16,
        ctAmrNb12200 = 17,
        ctOpus6000 = 20,
        ctOpus8000 = 21,
        ctOpus10000 = 22,
        ctOpus12000 = 23,
        ctOpus14000 = 24,
        ctOpus16000 = 25,
        ctOpus18000 = 26,
        ctOpus20000 = 27,
        ctOpus22000 = 28,
        ctOpus24000 = 29,
        ctSpxNb2150 = 30,
        ctSpxNb3950 = 31,
        ctSpxNb5950 = 32,
        ctSpxNb8000 = 33,
        ctSpxNb11000 = 34,
        ctSpxNb15000 = 35,
        ctSpxNb18200 = 36,
        ctSpxNb24600 = 37,
        ctMelpe600 = 50,
        ctMelpe1200 = 51,
        ctMelpe2400 = 52,
        ctCvsd = 60,
    };

    // The kind of header extension sent; 0 is the group's standard one, any
    // other number is carried for the group to interpret.
    enum HeaderExtensionType : int32_t {
        hetStandard = 0,
    };

    bool enabled = true;
    // 0 when constructed or cleared, but 21 (ctOpus8000) when a "txAudio"
    // object is read without a usable "encoder".
    TxCodec encoder = ctUnknown;
    // Resolved by the engine together with `encoder` into resolvedCodecId.
    std::string encoderName;
    int32_t framingMs = 60;
    int32_t blockCount = 0;
    bool fdx = false;
    bool noHdrExt = false;
    HeaderExtensionType hdrExtType = hetStandard;
    int32_t maxTxSecs = 0;
    int32_t extensionSendInterval = 10;
    int32_t initialHeaderBurst = 5;
    int32_t trailingHeaderBurst = 5;
    int32_t startTxNotifications = 5;
    // -1: packets carry the encoder's own payload type.
    int32_t customRtpPayloadType = -1;
    // Filled in by the engine when it creates an audio group; no key.
    int32_t resolvedCodecId = 0;
    bool resetRtpOnTx = true;
    bool enableSmoothing = true;
    bool dtx = false;
    int32_t smoothedHangTimeMs = 0;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(TxAudio)

} // namespace ConfigurationObjects
