/*
 * Keeps one bridge's settings; a second call simply replaces the stored copy.
 */
#include "tavrix/group/bridge.h"

Bridge::Bridge() = default;

Bridge::~Bridge() = default;

bool Bridge::setConfiguration(const ConfigurationObjects::Bridge &configuration, int32_t &reasonCode) {
    configuration_ = configuration;
    reasonCode = 0;
    return true;
}
