#include "config/traffic_counter.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(TrafficCounter) {
    return {
        field("packets", &TrafficCounter::packets),
        field("bytes", &TrafficCounter::bytes),
        field("errors", &TrafficCounter::errors),
    };
}

} // namespace ConfigurationObjects
