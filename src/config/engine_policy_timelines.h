#pragma once

#include <cstdint>
#include <string>

#include "config/configuration_object_base.h"
#include "config/security_certificate.h"

namespace ConfigurationObjects {

// Recording of timeline events ("timelines" of the engine policy): storage,
// budgets in megabytes, grooming and signing.
class EnginePolicyTimelines : public ConfigurationObjectBase {
public:
    bool enabled = true;
    // Empty: the engine's data directory with "/timelines" appended.
    std::string storageRoot;
    // Read only: the default of the memory and disk budgets. It is never
    // written; a written section carries the three budgets instead.
    int32_t maxStorageMb = 1024;
    int32_t maxMemMb = 1024;
    int32_t maxAudioEventMemMb = 1024;
    int32_t maxDiskMb = 1024;
    int32_t maxEventAgeSecs = 2592000;
    int32_t maxEvents = 1000;
    int32_t groomingIntervalSecs = 1800;
    // Certificate with which timeline events are signed.
    SecurityCertificate security;
    int32_t autosaveIntervalSecs = 5;
    bool disableSigningAndVerification = false;
    // Not kept beyond the run.
    bool ephemeral = false;
    // Bounds on a host's raw SQL query of a timeline; zero or less keeps the
    // built-in bound. A written section holds them only when set, so that
    // documents that do not use them stay as they were, while a policy that
    // is read and written again on its way to the engine (the C interface,
    // the daemon) keeps them.
    int32_t rawQueryBudgetMs = 0;
    int32_t rawQueryMaxRows = 0;
    int32_t rawQueryMaxResultBytes = 0;
    int32_t rawQueryMemoryCeilingBytes = 0;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(EnginePolicyTimelines)

} // namespace ConfigurationObjects
