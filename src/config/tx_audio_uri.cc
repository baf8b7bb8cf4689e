#include "config/tx_audio_uri.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(TxAudioUri) {
    return {
        field("uri", &TxAudioUri::uri),
        field("repeatCount", &TxAudioUri::repeatCount),
    };
}

void TxAudioUri::fillExample() {}

} // namespace ConfigurationObjects
