#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

class ServiceControl;

// The daemon's options, parsed from first to last; a later occurrence of an
// option replaces an earlier one.
struct CommandLine {
    enum class Outcome : int32_t {
        run,          // start the daemon
        exitSuccess,  // "--version" was answered
        exitFailure,  // usage printed, or a service action that ends the run
    };

    std::string configurationPath;  // "-cfg:"; empty: the default file
    bool hasId = false;
    std::string id;  // "-id:"
    bool hasCertStore = false;
    std::string certStore;  // "-cs:"
    bool hasCertStorePassword = false;
    std::string certStorePassword;  // "-csp:"; wiped from argv once read
    bool hasZpOverride = false;
    std::string zpOverridePath;  // "-zp:"
    bool interactive = false;
    int64_t maxRunSeconds = 0;  // "-mrs:"
    bool allowMulti = false;
    bool hasLogLevel = false;
    int32_t logLevel = 0;  // "-loglevel:" / "-ll:"
    bool hasLogFd = false;
    int32_t logFd = 0;  // "-logfd:"
    bool noSyslog = false;

    // Parses argv[1..], printing "--version", the usage line and service
    // answers to out. Log level, log output and syslog options take effect on
    // the process logger (and the library) as they are read; "-svcinstall"
    // and "-svcremove" act through service at once.
    static Outcome parse(int argc, char **argv, CommandLine &commandLine, FILE *out, ServiceControl &service);
    static void printUsage(FILE *out);

    static constexpr const char *kServiceName = "ZVTXBS";
    static constexpr const char *kServiceDisplayName = "ZVT Tavrix Bridging Service";
    static constexpr const char *kServiceDescription = "ZuvanTek Systems' Tavrix Bridging Service";
    static constexpr int32_t kServiceRestartDelaySeconds = 5;
};
