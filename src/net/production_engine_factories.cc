/*
 * Assembles one EngineFactories: the fill functions write into the same object in turn, then
 * makeGroup is set to return a newly allocated Group.
 */
#include "net/production_engine_factories.h"

#include "net/net_engine_factories.h"
#include "tavrix/audio_device_makers.h"
#include "tavrix/group.h"
#include "tavrix/native_audio_device_makers.h"

EngineFactories productionEngineFactories() {
    EngineFactories factories;
    fillDatagramConnectionMakers(factories);
    fillAudioDeviceMakers(factories);
    fillNativeAudioDeviceMakers(factories);
    factories.makeGroup = [] { return new Group(); };
    return factories;
}
