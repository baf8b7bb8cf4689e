#pragma once

// One audio input recorded into a WAVE file. The Engine reaches recordings
// only through this class and EngineFactories::makeRecording; it calls them on
// engineMainQ and destroys a recording after stopping it.
class IRecording {
public:
    virtual ~IRecording() = default;
    // Subscribes the recording to its input (Engine::subscribeToAudioInput);
    // true when it started; false leaves it unsubscribed, and the Engine then
    // destroys it without stopping it.
    virtual bool start() = 0;
    // Unsubscribes from the input (Engine::unsubscribeFromAudioInput) and
    // writes the file; false when the file could not be written.
    virtual bool stop() = 0;
};
