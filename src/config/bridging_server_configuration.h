#pragma once

#include <cstdint>
#include <string>

#include "config/bridging_server_internals.h"
#include "config/bridging_server_status_report_configuration.h"
#include "config/configuration_object_base.h"
#include "config/engine_policy.h"
#include "config/external_health_check_responder.h"
#include "config/fips_crypto_settings.h"
#include "config/nsm_settings.h"
#include "config/status_upload_configuration.h"

namespace ConfigurationObjects {

// The daemon's service configuration file.
//
// Reading fails (from_json throws RecordReadError, deserialize gives false)
// only when the root is not an object or has no "enginePolicy"; the fields
// before "enginePolicy" have been read by then. Every other key falls back to
// its default.
//
// The written text holds the certificate-store password, the upload API key,
// private keys and election passwords as they were read: dump it for people
// only through serializeRedacted.
class BridgingServerConfiguration : public ConfigurationObjectBase {
public:
    // 0 turns every group into a raw group; 1 and 2 require audio groups and
    // become their bridge output mode; any other number leaves groups alone.
    enum Mode : int32_t {
        modeRaw = 0,
        modeMultistream = 1,
        modeMixedStream = 2,
    };

    // Put in place of "${id}" in texts such as configurationCheckSignalName.
    std::string id;
    Mode mode = modeRaw;
    // Period at which the service configuration file is checked for changes.
    int32_t serviceConfigurationFileCheckSecs = 60;
    std::string bridgingConfigurationFileName;
    // Used only when the file name is empty; its output is the configuration.
    std::string bridgingConfigurationFileCommand;
    int32_t bridgingConfigurationFileCheckSecs = 60;
    BridgingServerStatusReportConfiguration statusReport;
    ExternalHealthCheckResponder externalHealthCheckResponder;
    BridgingServerInternals internals;
    std::string certStoreFileName;
    // Password of the certificate store, as hexadecimal text; a secret.
    std::string certStorePasswordHex;
    EnginePolicy enginePolicy;
    // Stored unexpanded; the service replaces "${id}".
    std::string configurationCheckSignalName = "zvt.6cc0651.${id}";
    FipsCryptoSettings fipsCrypto;
    StatusUploadConfiguration statusUpload;
    NsmSettings nsm;

    void clear();
    std::string serialize(int indent = -1) const;
    // False for null, empty or unparsable text (record untouched), and for a
    // text that is not an object or lacks "enginePolicy".
    bool deserialize(const char *text);
};
TAVRIX_DECLARE_RECORD_JSON(BridgingServerConfiguration)

} // namespace ConfigurationObjects
