#include "tavrix/engine/production_engine_factories.h"

#include "tavrix/engine/audio_device_makers.h"
#include "tavrix/engine/native_audio_device_makers.h"
#include "tavrix/engine/net_engine_factories.h"
#include "tavrix/group/group.h"

EngineFactories productionEngineFactories() {
    EngineFactories factories;
    fillDatagramConnectionMakers(factories);
    fillRelayLinkMaker(factories);
    fillAudioDeviceMakers(factories);
    fillNativeAudioDeviceMakers(factories);
    factories.makeGroup = [] { return new Group(); };
    return factories;
}
