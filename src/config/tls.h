#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/configuration_object_base.h"

namespace ConfigurationObjects {

// A typed list of strings. The kinds are carried as numbers; nothing here
// gives them a meaning.
class StringRestrictionList : public ConfigurationObjectBase {
public:
    enum Type : int32_t {};
    enum ElementsType : int32_t {};

    Type type{};
    ElementsType elementsType{};
    std::vector<std::string> elements;

    // Empties the elements only; the kinds stay as they are.
    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(StringRestrictionList)

// How a TLS client verifies the server it connects to. The HTTP client acts
// on verifyPeers, allowSelfSignedCertificates and caCertificates; the other
// members are carried as read.
class Tls : public ConfigurationObjectBase {
public:
    bool verifyPeers = true;
    bool allowSelfSignedCertificates = false;
    std::vector<std::string> caCertificates;
    StringRestrictionList subjectRestrictions;
    StringRestrictionList issuerRestrictions;
    std::vector<std::string> crlSerials;
    bool useOsTrustStore = true;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(Tls)

} // namespace ConfigurationObjects
