/*
 * Builds the set of makers in two passes: four helpers are handed it first, then the assignments
 * below set groups, discovery, timelines and recordings. No object is made here; each lambda runs
 * only when its maker is called, and none captures anything, so the returned set does not depend
 * on this call.
 */
#include "tavrix/engine/production_engine_factories.h"

#include "discovery/discovery_manager.h"
#include "tavrix/engine/audio_device_makers.h"
#include "tavrix/engine/native_audio_device_makers.h"
#include "tavrix/engine/net_engine_factories.h"
#include "tavrix/engine/production_timeline_manager.h"
#include "tavrix/engine/recording.h"
#include "tavrix/group/group.h"

EngineFactories productionEngineFactories() {
    EngineFactories factories;
    fillDatagramConnectionMakers(factories);
    fillRelayLinkMaker(factories);
    fillAudioDeviceMakers(factories);
    fillNativeAudioDeviceMakers(factories);
    factories.makeGroup = [] { return new Group(); };
    factories.makeDiscoveryManager = []() -> IDiscoveryManager * { return new DiscoveryManager(); };
    factories.makeTimelineManager = [] { return makeProductionTimelineManager(); };
    factories.makeRecording = [](Engine *engine, AudioInput *input, const std::string &fileName,
                                 uint32_t maxMs) -> std::unique_ptr<IRecording> {
        // The caller owns the recording, which does nothing until its start() is called.
        return std::make_unique<Recording>(engine, input, fileName, maxMs);
    };
    return factories;
}
