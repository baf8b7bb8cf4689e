#include "config/watchdog_settings.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(WatchdogSettings) {
    return {
        field("enabled", &WatchdogSettings::enabled).orDefault(true),
        field("intervalMs", &WatchdogSettings::intervalMs).orDefault(5000),
        field("hangDetectionMs", &WatchdogSettings::hangDetectionMs).orDefault(2000),
        field("abortOnHang", &WatchdogSettings::abortOnHang).orDefault(true),
        field("slowExecutionThresholdMs", &WatchdogSettings::slowExecutionThresholdMs).orDefault(100),
    };
}

void WatchdogSettings::fillExample() {
    clear();
}

} // namespace ConfigurationObjects
