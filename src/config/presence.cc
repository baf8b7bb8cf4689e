#include "config/presence.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(Presence) {
    return {
        field("format", &Presence::format).orDefault(Presence::pfTavrix).inert(),
        field("intervalSecs", &Presence::intervalSecs).orDefault(30),
        field("listenOnly", &Presence::listenOnly).orDefault(false),
        field("minIntervalSecs", &Presence::minIntervalSecs).orDefault(5),
        field("reduceImmediacy", &Presence::reduceImmediacy).orDefault(false),
    };
}

} // namespace ConfigurationObjects
