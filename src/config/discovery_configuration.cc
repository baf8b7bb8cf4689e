#include "config/discovery_configuration.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

namespace {

// Reads "address" and then fills in what it left empty or not positive.
template <class R>
FieldEntry<R> addressWithFallback(NetworkAddress R::*member, const char *fallbackAddress, int32_t fallbackPort) {
    FieldEntry<R> entry = field("address", member);
    entry.read = [member, fallbackAddress, fallbackPort](R &record, const Json &json) {
        NetworkAddress &address = record.*member;
        getOptional("address", address, json);
        if (address.address.empty()) {
            address.address = fallbackAddress;
        }
        if (address.port <= 0) {
            address.port = fallbackPort;
        }
        return true;
    };
    return entry;
}

} // namespace

TAVRIX_RECORD_TABLE(Advertising) {
    return {
        field("enabled", &Advertising::enabled).orDefault(false),
        field("intervalMs", &Advertising::intervalMs).orDefault(20000),
        field("alwaysAdvertise", &Advertising::alwaysAdvertise).orDefault(false),
    };
}

TAVRIX_RECORD_TABLE(DiscoveryVennoril) {
    using C = DiscoveryVennoril;
    return {
        field("enabled", &C::enabled).orDefault(false),
        field("tls", &C::tls),
        field("security", &C::security),
        field("interfaceName", &C::interfaceName).orDefault(""),
    };
}

TAVRIX_RECORD_TABLE(DiscoverySsdp) {
    using C = DiscoverySsdp;
    return {
        field("enabled", &C::enabled).orDefault(false),
        field("interfaceName", &C::interfaceName),
        addressWithFallback(&C::address, "255.255.255.255", 1900),
        field("searchTerms", &C::searchTerms).inert(),
        // Services age by the "max-age" of their own notices.
        field("ageTimeoutMs", &C::ageTimeoutMs).orDefault(30000).inert(),
        field("advertising", &C::advertising),
    };
}

TAVRIX_RECORD_TABLE(DiscoverySap) {
    using C = DiscoverySap;
    return {
        field("enabled", &C::enabled).orDefault(false),
        field("interfaceName", &C::interfaceName),
        addressWithFallback(&C::address, "224.2.127.254", 9875),
        field("ageTimeoutMs", &C::ageTimeoutMs).orDefault(30000),
        field("advertising", &C::advertising),
        field("digestMarker", &C::digestMarker),
    };
}

TAVRIX_RECORD_TABLE(DiscoveryCistech) {
    using C = DiscoveryCistech;
    return {
        field("enabled", &C::enabled).orDefault(false),
        field("interfaceName", &C::interfaceName),
        field("address", &C::address),
        field("ageTimeoutMs", &C::ageTimeoutMs).orDefault(30000),
    };
}

TAVRIX_RECORD_TABLE(DiscoveryTrellisware) {
    return {
        field("enabled", &DiscoveryTrellisware::enabled).orDefault(false),
        field("security", &DiscoveryTrellisware::security),
    };
}

TAVRIX_RECORD_TABLE(DiscoveryConfiguration) {
    using C = DiscoveryConfiguration;
    return {
        field("vennoril", &C::vennoril),
        field("ssdp", &C::ssdp),
        field("sap", &C::sap),
        field("cistech", &C::cistech),
        field("trellisware", &C::trellisware),
    };
}

} // namespace ConfigurationObjects
