#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/configuration_object_base.h"
#include "config/network_address.h"
#include "config/security_certificate.h"
#include "config/tls.h"

namespace ConfigurationObjects {

// How and how often the engine's groups are advertised.
class Advertising : public ConfigurationObjectBase {
public:
    bool enabled = false;
    // The discovery manager randomizes each wait around it.
    int32_t intervalMs = 20000;
    // Advertise even when another node is heard advertising the group.
    bool alwaysAdvertise = false;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(Advertising)

// The system's own discovery protocol; found devices are interrogated over
// TLS with a client certificate.
class DiscoveryVennoril : public ConfigurationObjectBase {
public:
    bool enabled = false;
    std::string interfaceName;
    SecurityCertificate security;
    Tls tls;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(DiscoveryVennoril)

// SSDP discovery and advertising. The address defaults exist only in the
// reader: an empty address reads as "255.255.255.255", a port of 0 or less
// as 1900; a record that was never read holds "" and 0.
class DiscoverySsdp : public ConfigurationObjectBase {
public:
    bool enabled = false;
    std::string interfaceName;
    NetworkAddress address;
    std::vector<std::string> searchTerms;
    // A discovered entry not seen again for this long is dropped.
    int32_t ageTimeoutMs = 30000;
    Advertising advertising;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(DiscoverySsdp)

// SAP/SDP group adverts, received and sent. As for SSDP, only the reader
// fills in "224.2.127.254" and 9875.
class DiscoverySap : public ConfigurationObjectBase {
public:
    // Fed first to the digest of every advert, so that adverts of this
    // system can be told from other SAP traffic. It marks; it authenticates
    // nothing (every node has the same text).
    static constexpr const char *kDefaultDigestMarker = "{6B1E4F0A-93C2-4D57-A8E1-2F7C5D9B3E40}";

    bool enabled = false;
    std::string interfaceName;
    NetworkAddress address;
    int32_t ageTimeoutMs = 30000;
    Advertising advertising;
    std::string digestMarker = kDefaultDigestMarker;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(DiscoverySap)

// Cistech gateways; no default address is filled in.
class DiscoveryCistech : public ConfigurationObjectBase {
public:
    bool enabled = false;
    std::string interfaceName;
    NetworkAddress address;
    int32_t ageTimeoutMs = 30000;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(DiscoveryCistech)

// Trellisware radios, interrogated with a client certificate.
class DiscoveryTrellisware : public ConfigurationObjectBase {
public:
    bool enabled = false;
    SecurityCertificate security;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(DiscoveryTrellisware)

// Discovery of groups, assets and services ("discovery" of the engine
// policy). Every protocol is off unless its "enabled" is true.
class DiscoveryConfiguration : public ConfigurationObjectBase {
public:
    DiscoveryVennoril vennoril;
    DiscoverySsdp ssdp;
    DiscoverySap sap;
    DiscoveryCistech cistech;
    DiscoveryTrellisware trellisware;

    // Resets all five protocols, so a re-read keeps nothing its text no
    // longer holds.
    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(DiscoveryConfiguration)

} // namespace ConfigurationObjects
