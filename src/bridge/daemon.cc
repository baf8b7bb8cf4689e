#include "bridge/daemon.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "bridge/bridge_server.h"
#include "bridge/command_line.h"
#include "bridge/console.h"
#include "bridge/hung_shutdown_monitor.h"
#include "bridge/process_status_writer.h"
#include "bridge/process_globals.h"
#include "bridge/service_configuration_loader.h"
#include "foundation/console_logger.h"
#include "foundation/i_logger.h"
#include "foundation/network_utils.h"
#include "foundation/process_instance_guard.h"
#include "foundation/utils_env.h"
#include "foundation/utils_files.h"
#include "foundation/utils_text.h"
#include "foundation/utils_time.h"
#include "foundation/utils_uuid.h"
#include "net/production_engine_factories.h"
#include "platform/platform.h"
#include "shared/crypto_errors.h"
#include "tavrix/api_lifecycle.h"
#include "tavrix.h"

#ifndef TAVRIX_REVISION
#define TAVRIX_REVISION "0000000"
#endif

std::atomic<bool> Daemon::quitRequested{false};
uint64_t Daemon::processStartUtcMs = 0;

namespace {

constexpr const char *kTag = "main";
constexpr const char *kPlatformName = "linux_x64";
constexpr const char *kBuildType = "[RELEASE]";
constexpr const char *kGuardPrefix = "ZVT.XBS";
constexpr const char *kDefaultConfigurationFolder = "ZuvanTek Systems/tavrixbridged";
constexpr const char *kDefaultConfigurationFile = "/tavrixbridged_conf.json";

std::atomic<bool> statusThreadStopRequested{false};

// ---- process status writer (status report owner) ----
void statusReportThreadMain(ProcessStatusWriter *writer) {
    setCurrentThreadName("main.status");
    while (!statusThreadStopRequested.load()) {
        writer->writeStatusReport(false);
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
}

void atExitHandler() { tavrixWin32LibraryDeinit(); }

// Async-signal-safe: only a lock-free store.
void onStopSignal(int) { Daemon::quitRequested.store(true); }

void installStopSignals() {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

std::string makeInstanceId() {
    std::string id = Utils::generateUuid();
    std::string out;
    for (char c : id) {
        if (c != '-' && c != '{' && c != '}') out.push_back(c);
    }
    return out.size() == 32 ? out : std::string(32, '0');
}

void printBanner(const std::string &instanceId) {
    const std::string rule(81, '-');
    printf("%s\n", rule.c_str());
    printf("Tavrix Bridge version %s %s for %s\n", CommandLine::kVersion, kBuildType, kPlatformName);
    printf("Build time: %s @ %s\n", __DATE__, __TIME__);
    printf("Revision: %s.%s.%s\n", TAVRIX_REVISION, TAVRIX_REVISION, TAVRIX_REVISION);
    printf("Instance: %s\n", instanceId.c_str());
    printf("%s\n", rule.c_str());
    fflush(stdout);
    ILogger *log = processLog();
    if (log != nullptr && log->isLoggable(kLogInfo)) {
        log->info(kTag, "ZVT XBS [%s]/%s/[%s] [%s @ %s] [%s] [%s]", CommandLine::kVersion, kBuildType, kPlatformName,
                  __DATE__, __TIME__, instanceId.c_str(), Crypto::getOpenSslVersionText().c_str());
    }
}

void applyEnvironmentLogging() {
    ILogger *log = processLog();
    const std::string level = Utils::getEnvString("TAVRIX_LOG_LEVEL");
    if (!level.empty()) {
        const int32_t value = Utils::intFromString(level.c_str(), 0);
        tavrixSetLogLevel(value);
        if (log != nullptr && value >= kLogFatal && value <= kLogDebug) log->setLevel(value);
    }
    char syslogFlag[8];
    if (Utils::getEnvToBuffer("TAVRIX_LOG_SYSLOG", syslogFlag, sizeof(syslogFlag)) && log != nullptr) {
        log->setUseSyslog(syslogFlag[0] == 'Y' || syslogFlag[0] == 'y');
    }
}

void logNicLine(const ConfigurationObjects::BridgingServerConfiguration &configuration) {
    ILogger *log = processLog();
    if (log == nullptr || !log->isLoggable(kLogInfo)) return;
    const std::string &name = configuration.enginePolicy.networking.defaultNic;
    if (name.empty()) {
        log->info(kTag, "nic: ALL");
        return;
    }
    NicInfo nic;
    if (Utils::findNetworkInterface(name.c_str(), AF_INET, nic)) {
        std::string addresses = nic.address;
        const std::string more = nic.joinAddresses();
        if (!more.empty()) addresses += (addresses.empty() ? "" : ", ") + more;
        log->info(kTag, "nic: name='%s', family=%d, addresses='%s', available=%d, loopBack=%d, supportsMulticast=%d",
                  nic.name, nic.family, addresses.c_str(), nic.available ? 1 : 0, nic.isLoopback ? 1 : 0,
                  nic.supportsMulticast ? 1 : 0);
    }
}

// Returns 1 after the early-exit clean-up.
int failEarly() {
    platformShutdown();
    return 1;
}

}  // namespace

int Daemon::main(int argc, char **argv) {
    // The daemon's engine gets this build's real groups, transports and
    // devices; without them every group would be refused.
    setEngineFactoriesProvider(productionEngineFactories);
    tavrixWin32LibraryInit();
    // Registered after the library's set-up, so that it runs before the
    // library's own static objects are destroyed at exit.
    atexit(atExitHandler);
    if (!platformStartup()) {
        printf("ERROR: Platform initialization failed!\n");
        return 1;
    }
    processStartUtcMs = Utils::utcNowMs();
    setCurrentThreadName("main");
    if (auto *console = dynamic_cast<ConsoleLogger *>(processLog())) {
        console->addSuppressedMessage("requestGroupStatsReport");
        console->addSuppressedMessage("onGroupStatsReport");
        console->addSuppressedMessage("tavrixQueryGroupStats");
    }
    applyEnvironmentLogging();

    CommandLine options;
    switch (CommandLine::parse(argc, argv, options, stdout)) {
        case CommandLine::Outcome::exitSuccess:
            fflush(stdout);
            return 0;
        case CommandLine::Outcome::exitFailure:
            fflush(stdout);
            return failEarly();
        case CommandLine::Outcome::run:
            break;
    }
    installStopSignals();

    const std::string instanceId = makeInstanceId();
    printBanner(instanceId);
    ILogger *log = processLog();
    if (!Utils::isProcessElevated() && log != nullptr && log->isLoggable(kLogWarning)) {
        log->warning(kTag, "not running with administrative privileges - your mileage may vary!");
    }

    std::string path = options.configurationPath;
    if (path.empty()) {
        path = Utils::getProgramDataPath(kDefaultConfigurationFolder) + kDefaultConfigurationFile;
        if (access(path.c_str(), R_OK) != 0) path.clear();
    }
    if (log != nullptr && log->isLoggable(kLogInfo)) {
        log->info(kTag, "loading configuration from '%s'", path.c_str());
    }
    auto &configuration = serviceConfiguration;
    if (!ServiceConfigurationLoader::loadConfiguration(
            path.c_str(), configuration, options.hasId ? options.id.c_str() : nullptr,
            options.hasCertStore ? options.certStore.c_str() : nullptr,
            options.hasCertStorePassword ? options.certStorePassword.c_str() : nullptr)) {
        if (log != nullptr && log->isLoggable(kLogFatal)) {
            log->fatal(kTag, "failed to load configuration '%s'", path.c_str());
        }
        return failEarly();
    }
    std::optional<ConfigurationObjects::Zuvanpoint> zpOverride;
    if (options.hasZpOverride &&
        !ServiceConfigurationLoader::loadZuvanpointOverrideFile(options.zpOverridePath.c_str(), zpOverride)) {
        if (log != nullptr && log->isLoggable(kLogFatal)) {
            log->fatal(kTag, "failed to load ZP override file '%s'", options.zpOverridePath.c_str());
        }
        return failEarly();
    }

    ProcessInstanceGuard guard;
    if (!options.allowMulti) {
        const std::string hash = ServiceConfigurationLoader::configurationHash(configuration);
        if (log != nullptr && log->isLoggable(kLogInfo)) {
            log->info(kTag, "configuration hash: %s", hash.c_str());
        }
        if (guard.acquire(kGuardPrefix, hash) != ProcessInstanceGuard::kAcquired) {
            if (log != nullptr && log->isLoggable(kLogFatal)) {
                log->fatal(kTag,
                           "failed to acquire process instance guard for config hash '%s'  - is another instance of "
                           "Tavrix Bridge already running with the same configuration?",
                           hash.c_str());
            }
            platformShutdown();
            guard.release();
            return 1;
        }
    }
    logNicLine(configuration);

    auto server = std::make_unique<BridgeServer>(configuration);
    server->setZuvanpointOverride(zpOverride);
    const bool bridgeCoreRunning = server->start();

    // ---- process status writer (status report owner) ----
    ProcessStatusWriter statusWriter(configuration.id, configuration.statusReport, processStartUtcMs);
    statusWriter.setBridgeServer(server.get(), bridgeCoreRunning);
    std::thread statusThread;
    if (configuration.statusReport.enabled && !configuration.statusReport.fileName.empty()) {
        statusThreadStopRequested.store(false);
        statusWriter.writeStatusReport(true);
        statusThread = std::thread(statusReportThreadMain, &statusWriter);
    }

    if (bridgeCoreRunning) {
        if (options.maxRunSeconds < 1 && options.interactive) {
            Console(quitRequested, STDIN_FILENO, stdout).run();
        } else {
            if (log != nullptr && log->isLoggable(kLogInfo)) {
                log->info(kTag, "running in non-interactive mode");
            }
            if (options.maxRunSeconds < 1) {
                // SIGTERM / SIGINT stand in for the service manager's stop.
                if (log != nullptr && log->isLoggable(kLogInfo)) {
                    log->info(kTag, "reached non-interactive running state");
                }
                waitForQuit(quitRequested);
            } else {
                // A stop signal still ends a timed run early.
                const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(options.maxRunSeconds);
                while (!quitRequested.load() && std::chrono::steady_clock::now() < end) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(Console::kPollMs));
                }
            }
        }
    }

    statusThreadStopRequested.exchange(true);
    if (statusThread.joinable()) statusThread.join();
    if (log != nullptr && log->isLoggable(kLogDebug)) log->debug(kTag, "stopping...");
    HungShutdownMonitor monitor;
    monitor.start();
    server->stop();
    server.reset();
    monitor.stop();
    if (log != nullptr && log->isLoggable(kLogDebug)) log->debug(kTag, "stopped");
    if (ILogger *l = processLog()) l->flush();
    platformShutdown();
    guard.release();
    // A server that could not start is a failed run, so that a supervisor
    // restarting on failure sees it.
    return bridgeCoreRunning ? 0 : 1;
}
