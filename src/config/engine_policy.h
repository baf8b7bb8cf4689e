#pragma once

#include <string>
#include <vector>

#include "config/configuration_object_base.h"
#include "config/discovery_configuration.h"
#include "config/engine_policy_audio.h"
#include "config/engine_policy_database.h"
#include "config/engine_policy_internals.h"
#include "config/engine_policy_logging.h"
#include "config/engine_policy_named_audio_devices.h"
#include "config/engine_policy_networking.h"
#include "config/engine_policy_security.h"
#include "config/engine_policy_timelines.h"
#include "config/engine_status_report_configuration.h"
#include "config/external_module.h"
#include "config/rtp_map_entry.h"

namespace ConfigurationObjects {

// The whole configuration of the engine, handed to it as JSON at
// initialisation. Reading a policy first returns every field to its default,
// so a second read keeps nothing its text does not name. No ranges are
// checked here; the engine corrects the few values it cannot use.
class EnginePolicy : public ConfigurationObjectBase {
public:
    // Root data directory; "${node_id}" and "$@{VAR}" references are
    // resolved by the engine, empty means the temporary directory.
    std::string dataDirectory;
    EnginePolicySecurity security;
    EnginePolicyNetworking networking;
    EnginePolicyAudio audio;
    DiscoveryConfiguration discovery;
    EnginePolicyLogging logging;
    EnginePolicyInternals internals;
    EnginePolicyTimelines timelines;
    EnginePolicyDatabase database;
    EnginePolicyNamedAudioDevices namedAudioDevices;
    std::vector<ExternalModule> externalCodecs;
    // Empty: the engine takes builtInRtpMap().
    std::vector<RtpMapEntry> rtpMap;
    EngineStatusReportConfiguration statusReport;

    void clear();
    std::string serialize(int indent = -1) const;
    // False for null, empty or unparsable text (policy untouched).
    bool deserialize(const char *text);
};
TAVRIX_DECLARE_RECORD_JSON(EnginePolicy)

} // namespace ConfigurationObjects
