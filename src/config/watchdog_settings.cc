/*
 * Maps the watchdog record to and from JSON and turns it into the executor's own settings type. No
 * values are checked or corrected on the way.
 */
#include "config/watchdog_settings.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

// Each orDefault repeats the member's initializer in the class, such as 5000 for intervalMs.
// Change both together, or a record read without the key differs from one built in code.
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

// A setting added to the record must be copied here too, or the executor keeps its own default for
// it.
TaskExecutor::WatchdogSettings toExecutorWatchdogSettings(const WatchdogSettings &settings) {
    TaskExecutor::WatchdogSettings copy;
    copy.enabled = settings.enabled;
    copy.intervalMs = settings.intervalMs;
    copy.hangDetectionMs = settings.hangDetectionMs;
    copy.abortOnHang = settings.abortOnHang;
    copy.slowExecutionThresholdMs = settings.slowExecutionThresholdMs;
    return copy;
}

} // namespace ConfigurationObjects
