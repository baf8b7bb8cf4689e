#pragma once

#include <cstdint>

#include "config/configuration_object_base.h"
#include "foundation/task_executor.h"

namespace ConfigurationObjects {

// An executor watchdog's settings ("watchdog"); the watchdog copies them when
// it starts and corrects poor combinations itself.
class WatchdogSettings : public ConfigurationObjectBase {
public:
    bool enabled = true;
    int32_t intervalMs = 5000;
    // How long the probe task may wait before the worker counts as hung.
    int32_t hangDetectionMs = 2000;
    bool abortOnHang = true;
    int32_t slowExecutionThresholdMs = 100;

    void clear();
    // Restores the defaults; leaves the example flag clear.
    void fillExample() override;
};
TAVRIX_DECLARE_RECORD_JSON(WatchdogSettings)

// The values an executor's startWatchdog takes, copied from the record.
TaskExecutor::WatchdogSettings toExecutorWatchdogSettings(const WatchdogSettings &settings);

} // namespace ConfigurationObjects
