#include "config/engine_policy_audio.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(Aec) {
    return {
        field("enabled", &Aec::enabled).orDefault(false),
        field("mode", &Aec::mode).orDefault(Aec::aecmDefault),
        field("speakerTailMs", &Aec::speakerTailMs).orDefault(60),
        field("cng", &Aec::cng).orDefault(true),
    };
}

TAVRIX_RECORD_TABLE(Vad) {
    return {
        field("enabled", &Vad::enabled).orDefault(false),
        field("mode", &Vad::mode).orDefault(Vad::vamQuality),
    };
}

TAVRIX_RECORD_TABLE(AndroidAudio) {
    using C = AndroidAudio;
    return {
        field("api", &C::api).orDefault(0),
        field("sharingMode", &C::sharingMode).orDefault(0),
        field("performanceMode", &C::performanceMode).orDefault(12),
        field("usage", &C::usage).orDefault(2),
        field("contentType", &C::contentType).orDefault(1),
        field("inputPreset", &C::inputPreset).orDefault(7),
        field("sessionId", &C::sessionId).orDefault(-9999),
        field("engineMode", &C::engineMode).orDefault(0),
    };
}

TAVRIX_RECORD_TABLE(Agc) {
    return {
        field("enabled", &Agc::enabled).orDefault(false),
        field("minLevel", &Agc::minLevel).orDefault(0),
        field("maxLevel", &Agc::maxLevel).orDefault(255),
        field("compressionGainDb", &Agc::compressionGainDb).orDefault(25),
        field("enableLimiter", &Agc::enableLimiter).orDefault(false),
        field("targetLevelDb", &Agc::targetLevelDb).orDefault(3),
    };
}

TAVRIX_RECORD_TABLE(Denoiser) {
    return {
        field("mix", &Denoiser::mix).orDefault(1.0f),
        field("model", &Denoiser::model).orDefault(""),
        field("vadGate", &Denoiser::vadGate).orDefault(0.0f),
    };
}

TAVRIX_RECORD_TABLE(EnginePolicyAudio) {
    using C = EnginePolicyAudio;
    return {
        field("enabled", &C::enabled).orDefault(true),
        field("hardwareEnabled", &C::hardwareEnabled).orDefault(true),
        field("internalRate", &C::internalRate).orDefault(16000),
        field("internalChannels", &C::internalChannels).orDefault(2),
        field("muteTxOnTx", &C::muteTxOnTx).orDefault(false),
        field("aec", &C::aec).inert(),
        field("vad", &C::vad).inert(),
        field("android", &C::android).inert(),
        field("inputAgc", &C::inputAgc),
        field("outputAgc", &C::outputAgc),
        field("denoiseInput", &C::denoiseInput).orDefault(false),
        field("denoiseOutput", &C::denoiseOutput).orDefault(false),
        field("denoiser", &C::denoiser),
        field("saveInputPcm", &C::saveInputPcm).orDefault(false),
        field("saveOutputPcm", &C::saveOutputPcm).orDefault(false),
        field("registry", &C::registry),
    };
}

} // namespace ConfigurationObjects
