#include "config/transport_impairment.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(TransportImpairment) {
    return {
        field("jitterMs", &TransportImpairment::jitterMs).orDefault(0),
        field("lossPercentage", &TransportImpairment::lossPercentage).orDefault(0),
        field("errorPercentage", &TransportImpairment::errorPercentage).orDefault(0),
    };
}

} // namespace ConfigurationObjects
