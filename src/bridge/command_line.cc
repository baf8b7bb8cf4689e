/*
 * Walks the arguments once, from left to right, filling the options record and telling the caller
 * whether to run or to exit. Logging options and service actions take effect the moment they are
 * met, so they stand even if a later argument ends the parse. The texts are stored for the caller
 * to use after the parse.
 */
#include "bridge/command_line.h"

#include <cstring>

#include "foundation/i_logger.h"
#include "foundation/product_version.h"
#include "foundation/utils_text.h"
#include "platform/service_control.h"
#include "tavrix.h"

namespace {

// The value of a prefix option, or null when arg does not start with prefix.
const char *valueOf(const char *arg, const char *prefix) {
    // The result points into arg and is not a copy. "-id:7" with the prefix "-id:" gives "7"; a
    // bare "-id:" gives an empty text, not null, and so still counts as given.
    const size_t length = std::strlen(prefix);
    return std::strncmp(arg, prefix, length) == 0 ? arg + length : nullptr;
}

void applyLogLevel(int32_t level) {
    tavrixSetLogLevel(level);
    ILogger *log = processLog();
    // The library above gets the number as it is; the logger keeps its present level when the
    // number is outside its own range.
    if (log != nullptr && level >= kLogFatal && level <= kLogDebug) {
        log->setLevel(level);
    }
}

}  // namespace

void CommandLine::printUsage(FILE *out) {
    fprintf(out,
            "usage: tavrixbridged [-id:<id>] [-cfg:<config_file>] [-zp:<zp_override_file>] [-cs:<cert_store>] "
            "[-csp:<cert_store_pwd_hex>] [-fips] [-interactive] [-loglevel:<level>] [-mrs:<max_run_secs>] "
            "[-nosyslog] [-allowmulti]\n");
}

CommandLine::Outcome CommandLine::parse(int argc, char **argv, CommandLine &c, FILE *out, ServiceControl &service) {
    for (int i = 1; i < argc; ++i) {
        char *arg = argv[i];
        const char *value = nullptr;
        // Answers at once: arguments after this one are not looked at.
        if (std::strcmp(arg, "--version") == 0) {
            fprintf(out, "%s\n", productVersion());
            return Outcome::exitSuccess;
        } else if ((value = valueOf(arg, "-cfg:")) != nullptr) {
            c.configurationPath = value;
        } else if ((value = valueOf(arg, "-cs:")) != nullptr) {
            c.hasCertStore = true;
            c.certStore = value;
        } else if ((value = valueOf(arg, "-csp:")) != nullptr) {
            c.hasCertStorePassword = true;
            // The copy has to be made before the wipe below, because value points at the very
            // bytes being zeroed. The 5 there is the length of "-csp:".
            c.certStorePassword = value;
            // The password stays out of the process list from here on.
            std::memset(arg + 5, 0, std::strlen(arg + 5));
        } else if ((value = valueOf(arg, "-id:")) != nullptr) {
            c.hasId = true;
            c.id = value;
        } else if (std::strcmp(arg, "-interactive") == 0) {
            c.interactive = true;
        } else if (std::strcmp(arg, "-allowmulti") == 0) {
            c.allowMulti = true;
        } else if ((value = valueOf(arg, "-mrs:")) != nullptr) {
            // Values below 1 set no time limit; Daemon::main makes that test.
            c.maxRunSeconds = Utils::intFromString(value, 0);
        } else if ((value = valueOf(arg, "-loglevel:")) != nullptr || (value = valueOf(arg, "-ll:")) != nullptr) {
            // Two spellings share one setting, so the last one on the line wins whichever form it
            // has.
            c.hasLogLevel = true;
            c.logLevel = Utils::intFromString(value, 0);
            applyLogLevel(c.logLevel);
        } else if ((value = valueOf(arg, "-logfd:")) != nullptr) {
            c.hasLogFd = true;
            c.logFd = Utils::intFromString(value, 0);
            if (ILogger *log = processLog()) log->setOutputFd(c.logFd);
        } else if (std::strcmp(arg, "-nosyslog") == 0) {
            c.noSyslog = true;
            if (ILogger *log = processLog()) log->forceSyslogOff();
        } else if ((value = valueOf(arg, "-zp:")) != nullptr) {
            c.hasZpOverride = true;
            c.zpOverridePath = value;
        } else if (std::strcmp(arg, "-svcinstall") == 0) {
            // Installing never runs the daemon, and ends with 1 either way.
            const bool installed = service.install(kServiceName, kServiceDisplayName, kServiceDescription,
                                                   kServiceRestartDelaySeconds);
            fprintf(out, installed ? "installed!\n" : "failed to install\n");
            return Outcome::exitFailure;
        } else if (std::strcmp(arg, "-svcremove") == 0) {
            fprintf(out, service.remove(kServiceName) ? "removed!\n" : "failed to remove\n");
        } else {
            // An unknown argument ends the parse, so a mistyped option cannot start the daemon
            // with a setting silently left out.
            printUsage(out);
            return Outcome::exitFailure;
        }
    }
    return Outcome::run;
}
