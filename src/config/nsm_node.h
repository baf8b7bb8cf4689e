#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/configuration_object_base.h"
#include "config/fips_crypto_settings.h"
#include "config/nsm_configuration.h"
#include "config/nsm_node_active_health_check_settings.h"
#include "config/nsm_node_cot_settings.h"
#include "config/nsm_node_election_gate_settings.h"
#include "config/nsm_node_logging.h"
#include "config/nsm_node_periodic.h"
#include "config/nsm_node_scripts.h"
#include "config/nsm_node_status_report_configuration.h"
#include "config/packet_capturer.h"
#include "config/status_upload_configuration.h"
#include "config/tuning_settings.h"
#include "config/watchdog_settings.h"

namespace ConfigurationObjects {

// One participant in the NSM resource election; the daemon runs one election
// state machine per node. Written with 23 keys, never "domainName".
class NsmNode : public ConfigurationObjectBase {
public:
    enum IpFamily : int32_t {
        ipfIpv4 = 4,
        ipfIpv6 = 6,
    };

    FipsCryptoSettings fipsCrypto;
    WatchdogSettings watchdog;
    // Empty: the service configuration's id, filled in when the service loads.
    std::string id;
    std::string name;
    // Election domain; also read from "domainName" when "domainId" gives
    // none. With several nodes each needs its own.
    std::string domainId;
    IpFamily ipFamily = ipfIpv4;
    std::string multicastInterfaceName;
    NsmConfiguration stateMachine;
    // Local priority with which the daemon registers each bridge resource.
    int32_t defaultPriority = 0;
    // Negative: drawn from the token range.
    int32_t fixedToken = -1;
    bool dashboardToken = false;
    NsmNodeScripts scripts;
    NsmNodeLogging logging;
    NsmNodeCotSettings cot;
    std::vector<NsmNodePeriodic> periodics;
    NsmNodeElectionGateSettings electionGate;
    NsmNodeActiveHealthCheckSettings activeHealthCheck;
    NsmNodeStatusReportConfiguration statusReport;
    StatusUploadConfiguration statusUpload;
    // Kept unexpanded, "${id}" included.
    std::string configurationCheckSignalName = "zvt.7b392d1.${id}";
    PacketCapturer rxCapture;
    PacketCapturer txCapture;
    TuningSettings tuning;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(NsmNode)

} // namespace ConfigurationObjects
