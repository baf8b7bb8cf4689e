#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/audio_device_doubles.h"
#include "tavrix/audio/i_recording.h"
#include "tavrix/engine/engine.h"
#include "tavrix/engine/engine_factories.h"

// Recordings for Engine tests. The Engine destroys its recordings, so what a
// test looks at is each one's trace, kept by the maker. start subscribes to
// the input as the real recording does (with startResult false it then
// unsubscribes again and gives false); stop unsubscribes. The Engine calls
// them on engineMainQ; a test reads the traces after a barrier task on that
// queue.
class RecordingDoubles {
public:
    struct Trace {
        AudioInput *input = nullptr;
        std::string fileName;
        uint32_t maxMs = 0;
        bool subscribed = false;
        int starts = 0;
        int stops = 0;
        bool destroyed = false;
    };

    void install(EngineFactories &factories) {
        factories.makeRecording = [this](Engine *engine, AudioInput *input, const std::string &fileName,
                                         uint32_t maxMs) -> std::unique_ptr<IRecording> {
            auto trace = std::make_shared<Trace>();
            trace->input = input;
            trace->fileName = fileName;
            trace->maxMs = maxMs;
            traces.push_back(trace);
            return std::make_unique<RecordingDouble>(*engine, trace, startResult, deviceEventOnStart);
        };
    }

    bool startResult = true;
    // When set, start raises it through the engine's engine-notifications
    // face, as a recording reports its input's power.
    std::string deviceEventOnStart;
    std::vector<std::shared_ptr<Trace>> traces;

private:
    class RecordingDouble : public IRecording {
    public:
        RecordingDouble(Engine &engine, std::shared_ptr<Trace> trace, bool startResult, std::string deviceEvent)
            : engine_(engine),
              trace_(std::move(trace)),
              startResult_(startResult),
              deviceEvent_(std::move(deviceEvent)) {}
        ~RecordingDouble() override { trace_->destroyed = true; }
        bool start() override {
            ++trace_->starts;
            if (!deviceEvent_.empty()) {
                static_cast<IEngineNotifications &>(engine_).onEngineAudioDeviceEvent(deviceEvent_.c_str());
            }
            trace_->subscribed = engine_.subscribeToAudioInput(trace_->input, &target_);
            if (trace_->subscribed && !startResult_) {
                engine_.unsubscribeFromAudioInput(trace_->input, &target_);
                trace_->subscribed = false;
            }
            return trace_->subscribed;
        }
        bool stop() override {
            ++trace_->stops;
            engine_.unsubscribeFromAudioInput(trace_->input, &target_);
            trace_->subscribed = false;
            return true;
        }

    private:
        Engine &engine_;
        std::shared_ptr<Trace> trace_;
        bool startResult_;
        std::string deviceEvent_;
        CaptureTargetDouble target_;
    };
};
