#pragma once

#include <cstdint>
#include <string>

#include "config/certificate_descriptor.h"
#include "config/configuration_object_base.h"

namespace ConfigurationObjects {

// What was found in a signed RIFF/WAVE file.
class RiffDescriptor : public ConfigurationObjectBase {
public:
    // The path the caller gave.
    std::string file;
    bool verified = false;
    int32_t channels = 0;
    int32_t sampleCount = 0;
    // The file's JSON metadata text.
    std::string meta;
    // The signing certificate, PEM.
    std::string certPem;
    CertificateDescriptor certDescriptor;
    std::string signature;

    void clear();
    std::string serialize(int indent = -1) const;
};
TAVRIX_DECLARE_RECORD_JSON(RiffDescriptor)

} // namespace ConfigurationObjects
