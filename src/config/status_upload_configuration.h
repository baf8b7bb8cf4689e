#pragma once

#include <cstdint>
#include <string>

#include "config/configuration_object_base.h"
#include "config/tls.h"

namespace ConfigurationObjects {

// HTTP upload of a status report ("statusUpload").
class StatusUploadConfiguration : public ConfigurationObjectBase {
public:
    // Empty: no upload.
    std::string baseUrl;
    int32_t timeoutSecs = 3;
    // Carried by each upload; a secret, redacted in dumps.
    std::string apiKey;
    Tls tls;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(StatusUploadConfiguration)

} // namespace ConfigurationObjects
