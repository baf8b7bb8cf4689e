#pragma once

#include <cstdint>
#include <string>

#include "config/audio_registry.h"
#include "config/configuration_object_base.h"

namespace ConfigurationObjects {

// Echo cancellation ("aec").
class Aec : public ConfigurationObjectBase {
public:
    // The echo canceller's mode; any number is carried.
    enum Mode : int32_t {
        aecmDefault = 0,
    };

    bool enabled = false;
    Mode mode = aecmDefault;
    int32_t speakerTailMs = 60;
    // Comfort noise.
    bool cng = true;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(Aec)

// Voice-activity detection of captured audio ("vad").
class Vad : public ConfigurationObjectBase {
public:
    // The detector's aggressiveness, passed on unchanged.
    enum Mode : int32_t {
        vamQuality = 0,
        vamLowBitRate = 1,
        vamAggressive = 2,
        vamVeryAggressive = 3,
    };

    bool enabled = false;
    Mode mode = vamQuality;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(Vad)

// Audio-stream attributes for a mobile platform ("android"); the numbers are
// those of the platform's stream attributes of the same names.
class AndroidAudio : public ConfigurationObjectBase {
public:
    int32_t api = 0;
    int32_t sharingMode = 0;     // exclusive
    int32_t performanceMode = 12; // low latency
    int32_t usage = 2;           // voice communication
    int32_t contentType = 1;     // speech
    int32_t inputPreset = 7;     // voice communication
    // -9999: none.
    int32_t sessionId = -9999;
    int32_t engineMode = 0;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(AndroidAudio)

// Automatic gain control ("inputAgc", "outputAgc").
class Agc : public ConfigurationObjectBase {
public:
    bool enabled = false;
    int32_t minLevel = 0;
    int32_t maxLevel = 255;
    int32_t compressionGainDb = 25;
    bool enableLimiter = false;
    // Target level in dB below full scale.
    int32_t targetLevelDb = 3;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(Agc)

// Noise suppressor settings ("denoiser"). The suppressor clamps both shares
// to 0.0..1.0; the record keeps what it read.
class Denoiser : public ConfigurationObjectBase {
public:
    // Share of the denoised signal in the result; 1.0: denoised only.
    float mix = 1.0f;
    // Model file; empty or unreadable: the built-in model.
    std::string model;
    // Voice-probability gate; 0.0: off.
    float vadGate = 0.0f;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(Denoiser)

// The engine's audio ("audio" of the engine policy).
class EnginePolicyAudio : public ConfigurationObjectBase {
public:
    bool enabled = true;
    // Use the operating system's audio devices.
    bool hardwareEnabled = true;
    // Hz; the engine takes 8000 or 16000 and turns anything else into 16000.
    int32_t internalRate = 16000;
    // The engine takes 1 or 2 and turns anything else into 2.
    int32_t internalChannels = 2;
    // Muted flag of a transmission begun from a priority and flags alone.
    bool muteTxOnTx = false;
    Aec aec;
    Vad vad;
    AndroidAudio android;
    Agc inputAgc;
    Agc outputAgc;
    bool denoiseInput = false;
    bool denoiseOutput = false;
    Denoiser denoiser;
    bool saveInputPcm = false;
    bool saveOutputPcm = false;
    AudioRegistry registry;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(EnginePolicyAudio)

} // namespace ConfigurationObjects
