// The lifecycle exports: tavrixInitialize, tavrixStart, tavrixStop,
// tavrixShutdown and tavrixEnableWatchdog, which need the engine.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "config/document_reader.h"
#include "config/engine_policy.h"
#include "config/identity.h"
#include "foundation/i_logger.h"
#include "foundation/product_version.h"
#include "foundation/task_executor.h"
#include "foundation/utils_env.h"
#include "foundation/utils_time.h"
#include "platform/platform.h"
#include "shared/crypto_errors.h"
#include "shared/crypto_setup.h"
#include "tavrix.h"
#include "tavrix/capi/api_call_pacer.h"
#include "tavrix/capi/api_lifecycle.h"
#include "tavrix/capi/library_frame.h"
#include "tavrix/capi/notification_adapters.h"
#include "tavrix/engine/engine.h"
#include "tavrix/engine/production_engine_factories.h"

#ifndef TAVRIX_BUILD_HOST
// Used when the build passes no host name of its own. The value appears only in the version line
// that initialize writes.
#define TAVRIX_BUILD_HOST "linux"
#endif

namespace {

constexpr const char *kTag = LibraryFrame::kTag;
LibraryFrame &frame() { return LibraryFrame::instance(); }

// Guards the two replaceable sources below. It is held only while one is copied or replaced, not
// while one is called.
std::mutex sourcesMutex;
std::function<std::vector<NicInfo>()> nicSource;
std::function<EngineFactories()> factoriesProvider;

// The source is copied under the lock and called after it is released. A source that itself
// replaces the source would otherwise lock the same mutex twice, and a slow listing would hold up
// the setters.
std::vector<NicInfo> listInterfaces() {
    std::function<std::vector<NicInfo>()> source;
    {
        std::lock_guard<std::mutex> lock(sourcesMutex);
        source = nicSource;
    }
    return source ? source() : Utils::enumerateNetworkInterfaces();
}

EngineFactories engineFactories() {
    std::function<EngineFactories()> provider;
    {
        std::lock_guard<std::mutex> lock(sourcesMutex);
        provider = factoriesProvider;
    }
    // Without a test's doubles every host, the daemon included, gets this
    // build's real groups, transports and devices.
    EngineFactories factories = provider ? provider() : productionEngineFactories();
    // Discovery's service browse goes to the platform hooks of this
    // interface (which, on this platform, only log).
    if (!factories.beginServiceBrowse) {
        // Fills a gap only: a provider that brings its own browse functions keeps them. Begin and
        // end are tested separately, so a provider may supply just one of the two.
        factories.beginServiceBrowse = [](const char *type) { PlatformRequestBeginServiceDiscovery(type, 0); };
    }
    if (!factories.endServiceBrowse) {
        factories.endServiceBrowse = [](const char *type) { PlatformRequestEndServiceDiscovery(type, 0); };
    }
    return factories;
}

// Three settings rank here: a forced-off logger is left alone, then the environment variable wins,
// then the policy. With the policy on and the variable set to "no", syslog ends up off; with the
// variable unset it stays on. A variable that is set but empty also turns it off.
void applySyslogSetting(ILogger &logger, bool policyWantsSyslog) {
    if (!logger.isSyslogForcedOff()) {
        logger.setUseSyslog(policyWantsSyslog);
        const char *variable = std::getenv("TAVRIX_LOG_SYSLOG");
        if (variable != nullptr) logger.setUseSyslog(variable[0] == 'Y' || variable[0] == 'y');
    }
}

// The first available, non-loopback IPv4 interface (multicast-capable when
// required), or false after the fatal lines naming every interface.
bool chooseDefaultNic(ILogger *logger, bool requireMulticast, std::string &chosen) {
    // The list is read once, so the fatal lines below show the very interfaces that were judged
    // and not a later state.
    const std::vector<NicInfo> interfaces = listInterfaces();
    for (const NicInfo &nic : interfaces) {
        // The first match in list order wins, with no ranking among several. Given a loopback, an
        // IPv6 entry and then two usable IPv4 entries, the third is taken.
        if (nic.family != AF_INET || !nic.available || nic.isLoopback) continue;
        if (requireMulticast && !nic.supportsMulticast) continue;
        if (logger != nullptr) {
            logger->info(kTag,
                         "nic: name='%s' (%s), description=%s, family=%d, addresses='%s', available=%d, loopBack=%d, "
                         "supportsMulticast=%d",
                         nic.name, nic.friendlyName, nic.description, nic.family, nic.joinAddresses().c_str(),
                         nic.available ? 1 : 0, nic.isLoopback ? 1 : 0, nic.supportsMulticast ? 1 : 0);
        }
        // The output is written only on success; after a false return it still holds what the
        // caller put there.
        chosen = nic.name;
        return true;
    }
    if (logger != nullptr) {
        logger->fatal(kTag, "no viable nics found - following nics are present:");
        for (const NicInfo &nic : interfaces) {
            logger->fatal(kTag,
                          "name='%s' (%s), description=%s, family=%d, addresses='%s', available=%d, loopBack=%d, "
                          "supportsMulticast=%d",
                          nic.name, nic.friendlyName, nic.description, nic.family, nic.joinAddresses().c_str(),
                          nic.available ? 1 : 0, nic.isLoopback ? 1 : 0, nic.supportsMulticast ? 1 : 0);
        }
    }
    return false;
}

// Runs on apiCallQ: builds the engine; the result cell stays -4 on any failure.
void initializationTask(const std::string &policyText, const std::string &identityText,
                        const std::string &initializationText, int32_t &result) {
    try {
        auto *engine = new Engine(engineFactories());
        // The engine enters the frame before it is initialized. If a later step fails it stays
        // there, and shutdown is what stops and deletes it; the failed result keeps start from
        // using it meanwhile.
        frame().engine.store(engine);
        engine->setEngineStoppedHandler(&notifyEngineStopped);
        engine->setApiArgumentLogger([](const char *signature, const char *className, const char *text) {
            frame().logApiArguments(signature, className, text);
        });
        // On failure the task ends before the subscribers, the identity and the policy are set,
        // and the caller's -4 stands.
        if (!engine->performInitialization()) {
            if (ILogger *logger = frame().logger()) {
                logger->error(kTag, "engine initialization failed: %s", "its queues cannot get their threads");
            }
            return;
        }
        // The engine gets a bare pointer, while the frame's globals keep the ownership. The
        // certificate store must therefore outlive the engine's use of it.
        engine->setCertStore(frame().globals() != nullptr ? frame().globals()->certStore.get() : nullptr);
        engine->setEngineNotificationSubscriber(&myEngineNotifications);
        engine->setGroupNotificationSubscriber(&myGroupNotifications);
        engine->setBridgeNotificationSubscriber(&myBridgeNotifications);
        engine->setZuvanpointNotificationSubscriber(&myZuvanpointNotifications);
        engine->setInitializationText(initializationText.c_str());
        engine->setUserIdentity(identityText.c_str());
        // The policy comes last, when subscribers, initialization text and identity are in place.
        // A refused policy leaves the result untouched, so the 0 below is reached only when no
        // step has failed.
        if (!engine->setPolicy(policyText.c_str())) return;
        result = 0;
    } catch (const std::exception &e) {
        if (ILogger *logger = frame().logger()) logger->error(kTag, "engine initialization failed: %s", e.what());
    } catch (...) {
        if (ILogger *logger = frame().logger()) logger->error(kTag, "engine initialization failed");
    }
}

// All checks of the host's input come before the queues are created. A call refused for a bad
// policy, a bad identity or a missing interface thus leaves no queues behind, and the host can
// call again without a shutdown. A failure inside the queued task differs: the queues then exist,
// and a shutdown has to come first.
int32_t initialize(const char *policyArg, const char *identityArg, const char *thirdArg) {
    LibraryFrame &f = frame();
    if (!f.ensureSetUp()) return -1;
    ILogger *logger = f.logger();
    if (logger != nullptr) {
        // Shutdown disables the logger, so a second initialization in the same process has to
        // switch it on again before the first line.
        logger->enable();
        logger->debug(kTag, "tavrixInitialize");
    }
    int32_t major = 0, minor = 0, patch = 0;
    Utils::getOsVersion(major, minor, patch);
    if (!Crypto::isInitialized()) {
        if (logger != nullptr) logger->error(kTag, "crypto module initialization failed");
        return -8;
    }
    // Room for a path of 260 characters and its terminator. With a longer one getcwd returns null
    // and the version line shows "./" instead.
    char cwdBuffer[261] = {};
    std::string cwd = getcwd(cwdBuffer, sizeof(cwdBuffer)) != nullptr ? cwdBuffer : "./";
    // An early answer for the usual repeated call, before any text is parsed. Two calls at the
    // same moment can both pass it; the queue creation below settles which of them goes on.
    if (f.hasApiQueues()) {
        if (logger != nullptr) logger->error(kTag, "already initialized");
        return -3;
    }
    if (logger != nullptr) {
        logger->info(kTag,
                     "Tavrix Engine version %s %s for %s v%d.%d.%d, build time %s @ %s, bh='%s', cpu=%d, mdf=%d, "
                     "pid=%d, cwd='%s', crypto='%s'",
                     productVersion(), "[RELEASE]", "linux_x64", major, minor, patch, __DATE__, __TIME__,
                     TAVRIX_BUILD_HOST, Utils::hardwareConcurrency(), Utils::maxFileDescriptors(), static_cast<int>(getpid()),
                     cwd.c_str(), Crypto::getOpenSslVersionText().c_str());
    }

    const std::string policyText = policyArg != nullptr ? policyArg : "";
    const std::string identityText = identityArg != nullptr ? identityArg : "";
    const std::string thirdText = thirdArg != nullptr ? thirdArg : "";
    f.noteTooDeepJson("tavrixInitialize", "enginePolicyJson", policyText.c_str());
    f.noteTooDeepJson("tavrixInitialize", "userIdentityJson", identityText.c_str());

    ConfigurationObjects::EnginePolicy policy;
    // The host's mistakes (unknown keys, values of the wrong type) are named
    // in warning lines; what the policy reader accepts is unchanged.
    const std::string refusal = ConfigurationObjects::readDocument(policyText, policy, kTag, "engine policy");
    if (!refusal.empty()) {
        // The text may hold secrets and did not parse, so only its size is
        // shown; the reason names a place or a key, never a value.
        if (logger != nullptr) {
            const std::string shown = "<" + std::to_string(policyText.size()) + " characters>";
            logger->error(kTag, "cannot deserialize engine policy '%s': %s", shown.c_str(), refusal.c_str());
        }
        return -1;
    }
    // Applied as soon as the policy is readable, so the lines from the identity check onward
    // already follow the new setting.
    if (logger != nullptr) applySyslogSetting(*logger, policy.logging.enableSyslog);

    ConfigurationObjects::Identity identity;
    if (!identity.deserialize(identityText.c_str())) {
        if (logger != nullptr) logger->error(kTag, "cannot deserialize user identity '%s'", identityText.c_str());
        return -1;
    }

    // Only an empty name is filled in; an interface named by the host is taken as it stands and
    // not checked against the list here.
    if (policy.networking.defaultNic.empty()) {
        std::string chosen;
        if (!chooseDefaultNic(logger, policy.networking.requireMulticast, chosen)) return -4;
        policy.networking.defaultNic = chosen;
    }

    if (f.refuseWaitOnQueueThread("tavrixInitialize", LibraryFrame::kApiCallQueue | LibraryFrame::kEngineQueues)) {
        return -1;
    }
    std::shared_ptr<TaskExecutor> apiCallQ = f.createApiCallQ();
    // Null means that the queue could not be created anew, which is reported like the earlier
    // check, with -3.
    if (apiCallQ == nullptr) {
        if (logger != nullptr) logger->error(kTag, "already initialized");
        return -3;
    }
    // The pacer is given its executor and its intervals before the engine is built, so that it is
    // ready by the time the host may send topology requests.
    ApiCallPacer::instance().setExecutor(apiCallQ);
    ApiCallPacer::instance().configure(policy.internals.apiCallPacing);
    f.createApiNotificationQ();
    f.flushPendingLogLines();

    // The engine gets the policy as it was read, written back to text, and not the host's
    // original. That is how the interface chosen above reaches it. The third text is passed on
    // unchanged.
    const std::string appliedPolicy = policy.serialize(-1);
    const std::string appliedIdentity = identity.serialize(-1);
    // Starts as a failure, so -4 is also the answer when the task does not run at all or ends
    // early.
    int32_t result = -4;
    // The lambda refers to locals of this function, which is sound only because the call waits for
    // the task to end.
    apiCallQ->submitAndWait("tavrixInitialize",
                            [&] { initializationTask(appliedPolicy, appliedIdentity, thirdText, result); });
    // Remembered in the frame so that start can refuse with -4. Shutdown clears it.
    f.initializationFailed = result != 0;
    return result;
}

int32_t start() {
    LibraryFrame &f = frame();
    if (!f.guardInitialized("tavrixStart")) return -2;
    ILogger *logger = f.logger();
    int32_t state = f.runState();
    if (state == rsStarting || state == rsStarted) {
        if (logger != nullptr) logger->warning(kTag, "already started or starting in %s", "tavrixStart");
        return -6;
    }
    // The start waits for apiCallQ, which waits for the engine's queue.
    if (f.refuseWaitOnQueueThread("tavrixStart", LibraryFrame::kApiCallQueue | LibraryFrame::kEngineQueues)) return -1;
    if (f.initializationFailed.load() || f.engine.load() == nullptr) {
        // Nothing configured to start; the host shuts down and initialises again.
        if (logger != nullptr) logger->error(kTag, "initialization failed - cannot start in %s", "tavrixStart");
        return -4;
    }
    // Set before the task is submitted, so that another start arriving during the wait gets -6 and
    // does not queue a second one.
    f.setRunState(rsStarting);
    if (logger != nullptr) logger->debug(kTag, "tavrixStart");
    std::shared_ptr<TaskExecutor> apiCallQ = f.apiCallQ();
    bool started = false;
    // Two flags keep two failures apart: ran is false when the queue is missing or does not run
    // the task, and started is false when the engine is absent or refuses. Both return the state
    // to rsStopped, without which later starts would get -6.
    bool ran = apiCallQ != nullptr && apiCallQ->submitAndWait("tavrixStart", [&started] {
        if (Engine *engine = frame().engine.load()) started = engine->start();
    });
    if (!ran) {
        f.setRunState(rsStopped);
        if (logger != nullptr) logger->error(kTag, "cannot submit the start in %s", "tavrixStart");
        return -1;
    }
    if (!started) {
        // The engine said why; nothing was started, and the host may try
        // again.
        f.setRunState(rsStopped);
        return -1;
    }
    // The state changes before the notification goes out, so code reacting to the notification
    // finds the library started.
    f.setRunState(rsStarted);
    myEngineNotifications.onEngineStarted("");
    return 0;
}

int32_t stop() {
    LibraryFrame &f = frame();
    if (!f.guardInitialized("tavrixStop")) return -2;
    ILogger *logger = f.logger();
    if (logger != nullptr) logger->debug(kTag, "tavrixStop");
    int32_t state = f.runState();
    if (state == rsStopped || state == rsStopping) {
        if (logger != nullptr) logger->warning(kTag, "already stopped or stopping in %s", "tavrixStop");
        return -5;
    }
    // Does not wait: a 0 means that the stop is under way, and the state reads rsStopping until
    // the queued task has finished.
    return internalTavrixStop(false);
}

// Needs only an initialized library, not a started one, so it also clears up after a failed
// initialization. The order is stop, pacer, engine, queues: the pacer feeds apiCallQ, and the
// engine is meant to be taken down on that queue while it still exists.
int32_t shutdown() {
    LibraryFrame &f = frame();
    if (!f.isInitialized()) return -2;
    ILogger *logger = f.logger();
    if (logger != nullptr) logger->debug(kTag, "tavrixShutdown");
    if (f.inProcessHook.load()) return -1;
    // Shutting down waits for both API queues and the engine's, then stops
    // them: from their own threads that would never end.
    if (f.refuseWaitOnQueueThread("tavrixShutdown", LibraryFrame::kAllQueues)) return -1;
    // The result is ignored on purpose of the flow: a -5 merely says that the engine was already
    // stopped or stopping, and the rest must happen in either case.
    internalTavrixStop(true);
    ApiCallPacer::instance().shutdown();
    if (std::shared_ptr<TaskExecutor> apiCallQ = f.apiCallQ()) {
        apiCallQ->submitAndWait("tavrixShutdown", [] {
            // The exchange hands the pointer to one taker and leaves null for everybody else.
            // Whichever of the two clean-up places comes first deletes the engine, the other finds
            // nothing, and request tasks that run later do nothing.
            Engine *engine = frame().engine.exchange(nullptr);
            if (engine == nullptr) return;
            // Called again although a stop was requested above, because that one may have been
            // refused or may have run out of time. Cleanup and deletion follow only after it.
            engine->stop();
            engine->performCleanup();
            delete engine;
        });
    }
    // Normally the shutdown task above has done this; it may not have run.
    if (Engine *engine = f.engine.exchange(nullptr)) {
        engine->stop();
        engine->performCleanup();
        delete engine;
    }
    f.destroyApiQueues();
    // Reset so that the next initialization starts without the old verdict.
    f.initializationFailed = false;
    if (logger != nullptr) logger->disable();
    return 0;
}

}  // namespace

// Takes effect at the next listing. Passing an empty function brings back the real enumeration.
void setNetworkInterfaceSource(std::function<std::vector<NicInfo>()> source) {
    std::lock_guard<std::mutex> lock(sourcesMutex);
    nicSource = std::move(source);
}

// Asked when the next engine is built; an engine that already exists keeps the factories it was
// made with. An empty function restores the production ones.
void setEngineFactoriesProvider(std::function<EngineFactories()> provider) {
    std::lock_guard<std::mutex> lock(sourcesMutex);
    factoriesProvider = std::move(provider);
}

// Repeats the state checks of stop because shutdown calls it directly. With wait set it blocks
// until the state is rsStopped or the limit has passed; without it, it returns once the task is
// queued.
int32_t internalTavrixStop(bool wait) {
    LibraryFrame &f = frame();
    ILogger *logger = f.logger();
    if (logger != nullptr) logger->debug(kTag, "_internal_tavrixStop");
    if (!f.isInitialized()) return -2;
    int32_t state = f.runState();
    if (state == rsStopped || state == rsStopping) return -5;
    // Marks the stop before the task is queued, so a second stop in the meantime returns -5
    // instead of queuing another.
    f.setRunState(rsStopping);
    std::shared_ptr<TaskExecutor> apiCallQ = f.apiCallQ();
    bool submitted = apiCallQ != nullptr && apiCallQ->submit("_internal_tavrixStop", [] {
        if (Engine *engine = frame().engine.load()) engine->stop();
        endApplicationTimerRegistration();
        // Set here even when there is no engine to call the stopped handler, so a waiting caller
        // is released in that case too.
        frame().setRunState(rsStopped);
    });
    // With no queue to run the task, its closing steps are done on the spot: the timer
    // registration ends and the state becomes rsStopped. Otherwise the state would stay at
    // rsStopping and block a later stop.
    if (!submitted) {
        endApplicationTimerRegistration();
        f.setRunState(rsStopped);
        return 0;
    }
    if (!wait) return 0;
    // The deadline is fixed once before the loop, so the sleeps and log lines count against the
    // limit instead of extending it.
    const int64_t deadline = Utils::steadyNowMs() + kStopWaitLimitMs;
    while (f.runState() != rsStopped) {
        // Running out of time is logged but not reported: the function still returns 0, and the
        // state is left as it is.
        if (Utils::steadyNowMs() >= deadline) {
            if (logger != nullptr) logger->error(kTag, "engine did not stop within %lld ms", static_cast<long long>(kStopWaitLimitMs));
            break;
        }
        if (logger != nullptr) logger->debug(kTag, "_internal_tavrixStop waiting for stopped state");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

// The engine calls this through the stopped handler set during initialization. The notification
// goes first and the state follows; the stop task may set the same state as well, which changes
// nothing.
void notifyEngineStopped() {
    myEngineNotifications.onEngineStopped("");
    frame().setRunState(rsStopped);
}

extern "C" {

// An exception that escapes gives -4 here, the same code as a failed engine set-up, while the
// other exports in this group give -1.
TAVRIX_API int32_t tavrixInitialize(const char *enginePolicyJson, const char *userIdentityJson,
                                    const char *initializationText) {
    return runExport("tavrixInitialize", -4, [&] { return initialize(enginePolicyJson, userIdentityJson, initializationText); });
}

TAVRIX_API int32_t tavrixStart(void) { return runExport("tavrixStart", -1, [] { return start(); }); }

TAVRIX_API int32_t tavrixStop(void) { return runExport("tavrixStop", -1, [] { return stop(); }); }

TAVRIX_API int32_t tavrixShutdown(void) { return runExport("tavrixShutdown", -1, [] { return shutdown(); }); }

TAVRIX_API int32_t tavrixEnableWatchdog(int32_t enable) {
    return runExport("tavrixEnableWatchdog", -1, [enable] {
        LibraryFrame &f = frame();
        if (!f.guardInitialized("tavrixEnableWatchdog")) return -2;
        if (ILogger *logger = f.logger()) logger->debug(kTag, "tavrixEnableWatchdog(%d)", enable);
        if (std::shared_ptr<TaskExecutor> apiCallQ = f.apiCallQ()) {
            // The outcome of the submission is not looked at, so the export returns 0 even when
            // the switch could not be queued.
            apiCallQ->submit(
                "tavrixEnableWatchdog",
                [enable] {
                    // Nothing to switch when the initialization made no engine.
                    if (Engine *engine = frame().engine.load()) {
                        // Any non-zero argument turns the watchdog on, so 1 and -1 mean the same.
                        // Both engine queues get the same setting.
                        engine->engineMainQ().setWatchdogEnabled(enable != 0);
                        engine->slowIo().setWatchdogEnabled(enable != 0);
                    }
                },
                TaskExecutor::kFlagFront);
        }
        return 0;
    });
}

}  // extern "C"
