/*
 * Binds a whole election node to JSON, nesting the records for its state machine, scripts, checks
 * and reports. Entries are read in table order, and the fallback for the election domain relies on
 * that: it looks at what the "domainId" entry has already stored in the record.
 */
#include "config/nsm_node.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

namespace {

// The older key of the election domain, consulted only when "domainId" gave
// no non-empty text; never written.
FieldEntry<NsmNode> domainNameEntry() {
    // Filled in by hand instead of through field(), with just a key, a shape and a reader; no
    // writer is set.
    FieldEntry<NsmNode> entry;
    entry.key = "domainName";
    entry.shape = fieldShape<std::string>();
    entry.read = [](NsmNode &record, const Json &json) {
        // Needs the "domainId" entry ahead of it in the table. With "domainId": "a" and
        // "domainName": "b" the node gets "a"; with "domainId": "" it gets "b".
        if (record.domainId.empty()) {
            getOptional("domainName", record.domainId, json);
        }
        // Succeeds also when neither key gave a domain; domainId then stays empty.
        return true;
    };
    return entry;
}

} // namespace

// Table order is the reading order.
TAVRIX_RECORD_TABLE(NsmNode) {
    using C = NsmNode;
    return {
        field("fipsCrypto", &C::fipsCrypto).inert(),
        field("watchdog", &C::watchdog).inert(),
        field("id", &C::id),
        field("name", &C::name).inert(),
        field("domainId", &C::domainId),
        domainNameEntry(),
        field("multicastInterfaceName", &C::multicastInterfaceName),
        field("stateMachine", &C::stateMachine),
        field("defaultPriority", &C::defaultPriority).orDefault(0),
        field("fixedToken", &C::fixedToken).orDefault(-1),
        field("dashboardToken", &C::dashboardToken).orDefault(false).inert(),
        field("scripts", &C::scripts),
        field("logging", &C::logging).inert(),
        field("cot", &C::cot),
        field("periodics", &C::periodics),
        field("electionGate", &C::electionGate),
        field("activeHealthCheck", &C::activeHealthCheck),
        field("statusReport", &C::statusReport),
        field("statusUpload", &C::statusUpload),
        field("configurationCheckSignalName", &C::configurationCheckSignalName).orDefault("zvt.7b392d1.${id}").inert(),
        field("rxCapture", &C::rxCapture).inert(),
        field("txCapture", &C::txCapture).inert(),
        field("tuning", &C::tuning).inert(),
        field("ipFamily", &C::ipFamily).orDefault(C::ipfIpv4).inert(),
    };
}

} // namespace ConfigurationObjects
