// Feeds arbitrary text to the daemon's service configuration loader (through
// a file, as the daemon reads it) and to the relay override reader. Any
// crash, sanitizer report or escaping exception is a finding.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "bridge/service_configuration_loader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string path = [] {
        char pattern[] = "/tmp/svc-fuzz-XXXXXX";
        int fd = mkstemp(pattern);
        if (fd >= 0) close(fd);
        return std::string(pattern);
    }();
    const std::string text(reinterpret_cast<const char *>(data), size);
    if (FILE *file = fopen(path.c_str(), "wb")) {
        fwrite(text.data(), 1, text.size(), file);
        fclose(file);
    }
    ConfigurationObjects::BridgingServerConfiguration configuration;
    if (ServiceConfigurationLoader::loadConfiguration(path.c_str(), configuration, nullptr, nullptr, nullptr)) {
        (void)ServiceConfigurationLoader::configurationHash(configuration);
    }
    ConfigurationObjects::Zuvanpoint relay;
    (void)ServiceConfigurationLoader::parseZuvanpointOverride(relay, text);
    return 0;
}
