#pragma once

#include <cstdint>
#include <string>

#include "config/configuration_object_base.h"

namespace ConfigurationObjects {

// Which engine database the engine opens ("database" of the engine policy).
class EnginePolicyDatabase : public ConfigurationObjectBase {
public:
    // Any number other than 1 and 2 (0 included) means an in-memory database
    // (shared by the process's connections); 1 a temporary file in the data
    // directory, removed at close.
    enum DatabaseType : int32_t {
        dbtStandardMemory = 0,
        dbtPagedMemory = 1,
        dbtFixedFile = 2,
    };

    DatabaseType type = dbtStandardMemory;
    // The file for dbtFixedFile; empty: "tavrix-engine.sqlite". A bare name
    // goes into the engine's data directory.
    std::string fixedFileName;
    // Run maintenance as if the previous run had not ended cleanly.
    bool forceMaintenance = false;
    bool reclaimSpace = false;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(EnginePolicyDatabase)

} // namespace ConfigurationObjects
