#include "config/status_upload_configuration.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(StatusUploadConfiguration) {
    return {
        field("baseUrl", &StatusUploadConfiguration::baseUrl),
        field("timeoutSecs", &StatusUploadConfiguration::timeoutSecs).orDefault(3),
        field("apiKey", &StatusUploadConfiguration::apiKey),
        field("tls", &StatusUploadConfiguration::tls),
    };
}

} // namespace ConfigurationObjects
