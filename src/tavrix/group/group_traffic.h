#pragma once

#include "config/traffic_counter.h"

// A group's traffic counters, in the group or where its owner keeps them
// (Group::setTrafficStorage).
struct GroupTraffic {
    ConfigurationObjects::TrafficCounter rx;
    ConfigurationObjects::TrafficCounter tx;
};
