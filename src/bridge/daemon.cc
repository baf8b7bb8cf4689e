/*
 * Runs the daemon from process start to exit code. main prepares descriptors, library and
 * platform, applies environment and command line, loads the configuration, takes the instance lock
 * and starts the bridge server with its status writer. It then waits in the console, in the
 * service layer or for a set time, and takes things down in an order that keeps the server alive
 * while others use it. The ways to stop meet in quitRequested: signals, the service stop and the
 * console's "q" set it, and the waits return on it.
 */
#include "bridge/daemon.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "bridge/bridge_server.h"
#include "bridge/command_line.h"
#include "bridge/console.h"
#include "bridge/hung_shutdown_monitor.h"
#include "bridge/process_globals.h"
#include "bridge/process_status_writer.h"
#include "bridge/service_configuration_loader.h"
#include "foundation/console_logger.h"
#include "foundation/i_logger.h"
#include "foundation/network_utils.h"
#include "foundation/process_instance_guard.h"
#include "foundation/product_version.h"
#include "foundation/utils_env.h"
#include "foundation/utils_files.h"
#include "foundation/utils_text.h"
#include "foundation/utils_time.h"
#include "foundation/utils_uuid.h"
#include "http/status_report_poster.h"
#include "platform/platform.h"
#include "platform/thread_start.h"
#include "platform/service_control.h"
#include "shared/crypto_errors.h"
#include "tavrix.h"

#ifndef TAVRIX_REVISION
// Stands in when the build does not define a revision.
#define TAVRIX_REVISION "0000000"
#endif

StopRequest Daemon::quitRequested;
uint64_t Daemon::processStartUtcMs = 0;

namespace {

constexpr const char *kTag = "main";
constexpr const char *kPlatformName = "linux_x64";
constexpr const char *kBuildType = "[RELEASE]";
constexpr const char *kGuardPrefix = "ZVT.XBS";
constexpr const char *kDefaultConfigurationFolder = "ZuvanTek Systems/tavrixbridged";
constexpr const char *kDefaultConfigurationFile = "/tavrixbridged_conf.json";

// Set by main, polled by the status thread, and cleared just before that thread starts. Atomic
// because the two share it without a lock.
std::atomic<bool> statusThreadStopRequested{false};

// ---- process status writer (status report owner) ----
void statusReportThreadMain(ProcessStatusWriter *writer) {
    // The flag is looked at between reports, so main's join can take the rest of a one-second
    // sleep plus a report under way.
    while (!statusThreadStopRequested.load()) {
        writer->writeStatusReport(false);
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
}

void atExitHandler() { tavrixWin32LibraryDeinit(); }

constexpr const char *kServiceTag = "W32Svc";

// The service layer of this run; read by runNonInteractive.
ServiceControl *serviceControl = nullptr;

ServiceControl::Settings serviceSettings() {
    ServiceControl::Settings settings;
    // The logger is looked up when a line arrives and not captured here, so the callback follows
    // whatever logger the process has by then.
    settings.errorLog = [](const std::string &line) {
        ILogger *log = processLog();
        if (log != nullptr && log->isLoggable(kLogError)) log->error(kServiceTag, "%s", line.c_str());
    };
    return settings;
}

// A daemon started with a standard descriptor closed would hand that number
// to the first file or socket it opens, and the console would then read from
// it, or the log write into it. /dev/null takes the place first.
void fillClosedStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        // F_GETFD fails with EBADF for a closed descriptor; one that is open is left as it is.
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        // open gives the lowest free number and the loop goes upwards, so the result is normally
        // fd itself and simply stays open: with 0 open and 1 closed it is 1. A different number is
        // moved into place by dup2 and the extra descriptor closed.
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}

std::string makeInstanceId() {
    std::string id = Utils::generateUuid();
    std::string out;
    for (char c : id) {
        if (c != '-' && c != '{' && c != '}') out.push_back(c);
    }
    // A 36-character UUID without its four dashes leaves 32 characters. Any other length is
    // replaced by 32 zeros, so the id has a fixed length in either case.
    return out.size() == 32 ? out : std::string(32, '0');
}

void printBanner(const std::string &instanceId) {
    const std::string rule(81, '-');
    printf("%s\n", rule.c_str());
    printf("Tavrix Bridge version %s %s for %s\n", productVersion(), kBuildType, kPlatformName);
    printf("Build time: %s @ %s\n", __DATE__, __TIME__);
    printf("Revision: %s.%s.%s\n", TAVRIX_REVISION, TAVRIX_REVISION, TAVRIX_REVISION);
    printf("Instance: %s\n", instanceId.c_str());
    printf("%s\n", rule.c_str());
    fflush(stdout);
    ILogger *log = processLog();
    if (log != nullptr && log->isLoggable(kLogInfo)) {
        log->info(kTag, "ZVT XBS [%s]/%s/[%s] [%s @ %s] [%s] [%s]", productVersion(), kBuildType, kPlatformName,
                  __DATE__, __TIME__, instanceId.c_str(), Crypto::getOpenSslVersionText().c_str());
    }
}

// main calls this before the command line is parsed, so that "-loglevel:" has the last word over
// the environment.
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
        // The first character decides: "Y" and "yes" turn syslog on, while a value such as "1"
        // turns it off and does not leave it as it was.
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
    // The lookup is for IPv4. A name it does not find writes no line, and the start goes on.
    if (Utils::findNetworkInterface(name.c_str(), AF_INET, nic)) {
        std::string addresses = nic.address;
        const std::string more = nic.joinAddresses();
        // The separator goes in when there is a first address: A and then B give "A, B", but B
        // alone stays "B".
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

// Passed to service.run as a plain function, so it finds the service layer through serviceControl
// and not through a parameter. It blocks without a time limit until a stop is requested.
void Daemon::runNonInteractive() {
    ILogger *log = processLog();
    if (log != nullptr && log->isLoggable(kLogInfo)) {
        log->info(kTag, "%s",
                  serviceControl != nullptr && serviceControl->isService()
                      ? "reached non-interactive running state as a systemd service"
                      : "reached non-interactive running state");
    }
    quitRequested.waitFor(-1);
}

// Leaves the clean-up to main, which goes on to it once its own wait returns.
void Daemon::onServiceStop() { quitRequested.request(); }

int Daemon::main(int argc, char **argv) {
    // Has to precede the calls below, which may open descriptors of their own.
    fillClosedStandardDescriptors();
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
    // The cast gives null for another kind of logger, or for none, and the suppressions are then
    // skipped.
    if (auto *console = dynamic_cast<ConsoleLogger *>(processLog())) {
        console->addSuppressedMessage("requestGroupStatsReport");
        console->addSuppressedMessage("onGroupStatsReport");
        console->addSuppressedMessage("tavrixQueryGroupStats");
    }
    applyEnvironmentLogging();

    ServiceControl service(serviceSettings());
    // Points at a local of main, which outlives service.run and with it the use in
    // runNonInteractive.
    serviceControl = &service;
    CommandLine options;
    switch (CommandLine::parse(argc, argv, options, stdout, service)) {
        case CommandLine::Outcome::exitSuccess:
            fflush(stdout);
            return 0;
        case CommandLine::Outcome::exitFailure:
            fflush(stdout);
            return failEarly();
        case CommandLine::Outcome::run:
            break;
    }
    // SIGTERM (systemd's stop) and SIGINT end every run mode through the
    // normal shutdown.
    StopRequest::routeStopSignals(&quitRequested);

    const std::string instanceId = makeInstanceId();
    printBanner(instanceId);
    ILogger *log = processLog();
    // Missing privileges are reported but do not end the start.
    if (!Utils::isProcessElevated() && log != nullptr && log->isLoggable(kLogWarning)) {
        log->warning(kTag, "not running with administrative privileges - your mileage may vary!");
    }

    const std::string path = ServiceConfigurationLoader::chooseConfigurationPath(
        options.configurationPath, Utils::getProgramDataPath(kDefaultConfigurationFolder) + kDefaultConfigurationFile);
    if (log != nullptr && log->isLoggable(kLogInfo)) {
        log->info(kTag, "loading configuration from '%s'", path.c_str());
    }
    // A reference to the process-wide record, which the load fills in place and from which the
    // server and the status writer are then built.
    auto &configuration = serviceConfiguration;
    // The instance lock's hash is made from the writing of the record the
    // load makes anyway: a large configuration is written out once, not twice.
    std::string hash;
    // Null stands for "not given", which is why the flags are tested and not the texts: a bare
    // "-id:" hands over an empty id. With "-allowmulti" no hash is asked for, since the guard that
    // needs it is skipped.
    if (!ServiceConfigurationLoader::loadConfiguration(
            path.c_str(), configuration, options.hasId ? options.id.c_str() : nullptr,
            options.hasCertStore ? options.certStore.c_str() : nullptr,
            options.hasCertStorePassword ? options.certStorePassword.c_str() : nullptr,
            options.allowMulti ? nullptr : &hash)) {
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
    // The lock is keyed by the configuration's hash, so daemons with different configurations can
    // run side by side while a second one with the same configuration is turned away.
    if (!options.allowMulti) {
        if (log != nullptr && log->isLoggable(kLogInfo)) {
            log->info(kTag, "configuration hash: %s", hash.c_str());
        }
        // A mark that cannot be made has had its cause logged by the guard.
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

    // The status writer and the console views below borrow this server by raw pointer, so both
    // must be finished before reset destroys it.
    auto server = std::make_unique<BridgeServer>(configuration);
    server->setZuvanpointOverride(zpOverride);
    // A failed start does not return here. The status writer is still set up and told of the
    // failure, the waiting is skipped, and the shutdown below runs before the exit code becomes 1.
    const bool bridgeCoreRunning = server->start();

    // ---- process status writer (status report owner) ----
    ProcessStatusWriter statusWriter(configuration.id, configuration.statusReport, processStartUtcMs);
    statusWriter.setBridgeServer(server.get(), bridgeCoreRunning);
    std::thread statusThread;
    if (configuration.statusReport.enabled && !configuration.statusReport.fileName.empty()) {
        statusThreadStopRequested.store(false);
        // The first report is written on this thread before the writer thread exists, so the file
        // is there early and the two do not write at the same time.
        statusWriter.writeStatusReport(true);
        std::string why;
        // A failure costs the periodic report, not the run; the shutdown tests joinable before it
        // joins.
        if (!startThread(statusThread, ThreadClass::normal, "main.status",
                         [&statusWriter] { statusReportThreadMain(&statusWriter); }, &why) &&
            log != nullptr) {
            log->error(kTag, "cannot start the status report writer (%s): the status file is not kept up", why.c_str());
        }
    }

    if (bridgeCoreRunning) {
        // A run time outranks the console: "-interactive -mrs:60" waits up to 60 * 1000 ms for a
        // stop and shows no prompt.
        if (options.maxRunSeconds < 1 && options.interactive) {
            ConsoleViews views;
            BridgeServer *bridgeServer = server.get();
            views.showConfiguration = [bridgeServer](FILE *out) { bridgeServer->showConfiguration(out); };
            views.showStats = [bridgeServer](FILE *out) { bridgeServer->showStats(out); };
            views.showBridges = [bridgeServer](FILE *out) { bridgeServer->showBridges(out); };
            // The console is a temporary that ends with this statement, and the views holding the
            // server pointer end with it.
            Console(quitRequested, STDIN_FILENO, stdout, std::move(views)).run();
        } else {
            if (log != nullptr && log->isLoggable(kLogInfo)) {
                log->info(kTag, "running in non-interactive mode");
            }
            if (options.maxRunSeconds < 1) {
                service.run(runNonInteractive);
            } else {
                // A stop signal still ends a timed run early, through the
                // same shutdown.
                quitRequested.waitFor(options.maxRunSeconds * 1000);
            }
        }
    }

    // This comes first because the writer thread uses the server: it has to be joined before the
    // server is stopped and destroyed.
    statusThreadStopRequested.exchange(true);
    if (statusThread.joinable()) statusThread.join();
    if (log != nullptr && log->isLoggable(kLogDebug)) log->debug(kTag, "stopping...");
    // The watch spans both the server's stop and its destruction, so a hang in either falls under
    // it.
    HungShutdownMonitor monitor;
    monitor.start();
    server->stop();
    server.reset();
    monitor.stop();
    // The library's shutdown silences the logger; the daemon's own closing
    // line still tells the operator the stop was orderly.
    if (log != nullptr) log->enable();
    // Queued uploads are dropped; one in flight ends within its own time-out
    // (outside the hung-shutdown budget), and its outcome is still logged.
    StatusReportPoster::stop();
    if (log != nullptr && log->isLoggable(kLogDebug)) log->debug(kTag, "stopped");
    // Comes after the run's closing line and before the platform is shut down, so that line is not
    // left in a buffer.
    if (ILogger *l = processLog()) l->flush();
    platformShutdown();
    // Kept until the server is gone, so a second daemon with the same configuration cannot take
    // the lock while this one is still shutting down.
    guard.release();
    // A server that could not start is a failed run, so that a supervisor
    // restarting on failure sees it.
    return bridgeCoreRunning ? 0 : 1;
}
