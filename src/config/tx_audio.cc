#include "config/tx_audio.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(TxAudio) {
    // resolvedCodecId has no key: it is only reset, so that a re-read group
    // resolves its codec afresh.
    FieldEntry<TxAudio> resolved;
    resolved.reset = [](TxAudio &record, const TxAudio &proto) { record.resolvedCodecId = proto.resolvedCodecId; };
    return {
        field("enabled", &TxAudio::enabled).orDefault(true),
        field("encoder", &TxAudio::encoder).orDefault(TxAudio::ctOpus8000),
        field("encoderName", &TxAudio::encoderName).orDefault(""),
        field("framingMs", &TxAudio::framingMs).orDefault(60),
        field("blockCount", &TxAudio::blockCount).orDefault(0),
        field("fdx", &TxAudio::fdx).orDefault(false),
        field("noHdrExt", &TxAudio::noHdrExt).orDefault(false),
        field("maxTxSecs", &TxAudio::maxTxSecs).orDefault(0),
        field("extensionSendInterval", &TxAudio::extensionSendInterval).orDefault(10),
        field("initialHeaderBurst", &TxAudio::initialHeaderBurst).orDefault(5),
        field("trailingHeaderBurst", &TxAudio::trailingHeaderBurst).orDefault(5),
        field("startTxNotifications", &TxAudio::startTxNotifications).orDefault(5),
        field("customRtpPayloadType", &TxAudio::customRtpPayloadType).orDefault(-1),
        field("resetRtpOnTx", &TxAudio::resetRtpOnTx).orDefault(true),
        field("enableSmoothing", &TxAudio::enableSmoothing).orDefault(true),
        field("dtx", &TxAudio::dtx).orDefault(false),
        field("smoothedHangTimeMs", &TxAudio::smoothedHangTimeMs).orDefault(0).inert(),
        field("hdrExtType", &TxAudio::hdrExtType).orDefault(TxAudio::hetStandard).inert(),
        resolved,
    };
}

} // namespace ConfigurationObjects
