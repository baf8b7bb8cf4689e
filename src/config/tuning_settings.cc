#include "config/tuning_settings.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(TuningSettings) {
    return {
        field("maxPooledRtpMb", &TuningSettings::maxPooledRtpMb).orDefault(0),
        field("maxPooledRtpObjects", &TuningSettings::maxPooledRtpObjects).orDefault(0).inert(),
        field("maxActiveRtpObjects", &TuningSettings::maxActiveRtpObjects).orDefault(0),
        field("maxPooledBlobMb", &TuningSettings::maxPooledBlobMb).orDefault(0),
        field("maxPooledBlobObjects", &TuningSettings::maxPooledBlobObjects).orDefault(0).inert(),
        field("maxActiveBlobObjects", &TuningSettings::maxActiveBlobObjects).orDefault(0),
        field("maxPooledBufferMb", &TuningSettings::maxPooledBufferMb).orDefault(0),
        field("maxPooledBufferObjects", &TuningSettings::maxPooledBufferObjects).orDefault(0).inert(),
        field("maxActiveBufferObjects", &TuningSettings::maxActiveBufferObjects).orDefault(0),
        field("maxActiveRtpProcessors", &TuningSettings::maxActiveRtpProcessors)
            .orDefault(TuningSettings::kDefaultMaxActiveRtpProcessors),
    };
}

void TuningSettings::fillExample() {
    clear();
}

} // namespace ConfigurationObjects
