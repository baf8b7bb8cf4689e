// Operator commands that steer the election: state and decision hooks, the
// election gate, the active health check, the location poll and periodic
// commands. Every command runs through the project's command runner (system
// shell, standard error in the output, 5000 ms, process group killed on
// time-out) and never under the resource-table lock.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

#include "config/json_text_reader.h"
#include "foundation/i_logger.h"
#include "foundation/tagged_log.h"
#include "foundation/utils_command.h"
#include "foundation/utils_text.h"
#include "nsm/state_machine.h"
#include "platform/platform.h"
#include "platform/thread_start.h"

namespace nsm {

namespace {

// A named array, because a template argument cannot be a string literal; the same tag is also
// passed to the command runner for its log lines.
inline constexpr char kNsmTag[] = "nsm";
using NsmLog = TaggedLog<kNsmTag>;
// Bounds one command, so it also bounds how long a worker can stay busy in a single run before it
// looks at its stop flag again.
constexpr uint64_t kCommandTimeoutMs = 5000;

const char *yesNo(bool value) { return value ? "true" : "false"; }

}  // namespace

// Returns the command's output whatever its exit status, which is not asked for here; callers
// judge the text alone. An empty command runs nothing and gives an empty string, which a caller
// cannot tell from a command that printed nothing.
std::string StateMachine::runCommandHook(const std::string &command) {
    if (command.empty()) return std::string();
    NsmLog::debug("running hook: %s", command.c_str());
    std::string output = Utils::runCommand(logger_, kNsmTag, command.c_str(), kCommandTimeoutMs);
    if (config_.logCommandOutput) NsmLog::debug("after %s: output: %s", command.c_str(), output.c_str());
    return output;
}

std::string StateMachine::runHook(const std::string &command, const std::string &id) {
    if (command.empty()) return std::string();
    // The id comes from the bridging document: one quoted word, never shell syntax.
    return runCommandHook(command + " " + Utils::shellQuote(id));
}

// Call without the resource-table lock, since each hook may take the full time-out. Hooks run in
// the order they were queued. The entries hold pointers into the settings, so the settings must
// stay in place until this returns; clearing the vector lets the tick reuse its storage.
void StateMachine::runPendingHooks(std::vector<PendingHook> &hooks) {
    for (const PendingHook &hook : hooks) runHook(*hook.command, hook.id);
    hooks.clear();
}

// Tries three sources in order: the range last stored by a periodic command, the beforeGoingActive
// script, then the configured tokenStart and tokenEnd. A source whose text does not parse falls
// through to the next, so a bad script answer does not stop the election.
TokenRange StateMachine::selectTokenRange(const std::string &id) {
    TokenRange range;
    {
        // This scope ends before the script below runs. Otherwise a periodic command storing a new
        // range would wait for up to the script's whole time-out.
        std::lock_guard<std::mutex> lock(externalRangeMutex_);
        if (!externalTokenRange_.empty() && parseTokenRange(externalTokenRange_, range)) {
            NsmLog::debug("using external token range from periodic: %s", externalTokenRange_.c_str());
            return range;
        }
    }
    if (!node_.scripts.beforeGoingActive.empty()) {
        std::string output = runHook(node_.scripts.beforeGoingActive, id);
        if (parseTokenRange(output, range)) {
            NsmLog::debug("using external token range from command: %s", output.c_str());
            return range;
        }
    }
    // Both ends are overwritten, so nothing a failed parse may have left in range survives.
    range.low = config_.tokenStart;
    range.high = config_.tokenEnd;
    NsmLog::debug("using default token range: %d-%d", range.low, range.high);
    return range;
}

// Without a beforeActive script the answer is yes. With one, this blocks for up to the command
// time-out, so it must be called without the resource-table lock.
bool StateMachine::mayGoActive(const std::string &id) {
    if (node_.scripts.beforeActive.empty()) return true;
    return outputAllows(runHook(node_.scripts.beforeActive, id));
}

// Sleeps in steps of 100 ms so that a stop request is noticed quickly: 2 seconds become 20 steps,
// with the flag read before each. Returns false once a stop is requested, which ends the worker
// loops that use it as their condition.
bool StateMachine::sleepWorker(std::atomic<bool> &stopFlag, int32_t seconds) {
    for (int32_t step = 0; step < seconds * 10; ++step) {
        if (stopFlag.load()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return !stopFlag.load();
}

// Starts a thread only for a feature that is enabled and has a command. When one thread cannot be
// had, those started before it keep running until stopWorkers is called.
bool StateMachine::startWorkers() {
    std::string why;
    const auto &gate = node_.electionGate;
    if (gate.enabled && !gate.runCmd.empty()) {
        // Cleared before the thread starts: a flag still set by an earlier stopWorkers would make
        // the new loop end after its first pass.
        gateStop_.store(false);
        if (!startThread(gateThread_, ThreadClass::normal, "NsmElectionGate", [this] { electionGateThreadMain(); },
                         &why)) {
            NsmLog::error("cannot start the election gate (%s)", why.c_str());
            return false;
        }
        // The fallback interval shown here is repeated in the thread's main function, as it is for
        // the other two workers; change both together or the log will state a wrong period.
        NsmLog::info("election gate enabled; polling \"%s\" every %d sec(s)", gate.runCmd.c_str(),
                     gate.intervalSecs > 0 ? gate.intervalSecs : 2);
    }
    const auto &poll = node_.cot.locationPoll;
    if (node_.cot.useCot && poll.enabled && !poll.runCmd.empty()) {
        locationStop_.store(false);
        if (!startThread(locationThread_, ThreadClass::normal, "NsmCotLocation",
                         [this] { cotLocationPollThreadMain(); }, &why)) {
            NsmLog::error("cannot start the CoT location poll (%s)", why.c_str());
            return false;
        }
        NsmLog::info("CoT locationPoll enabled; polling \"%s\" every %d sec(s)", poll.runCmd.c_str(),
                     poll.intervalSecs > 0 ? poll.intervalSecs : 10);
    }
    const auto &health = node_.activeHealthCheck;
    if (health.enabled && !health.runCmd.empty()) {
        healthStop_.store(false);
        if (!startThread(healthThread_, ThreadClass::normal, "NsmActHealth", [this] { activeHealthCheckThreadMain(); },
                         &why)) {
            NsmLog::error("cannot start the active health check (%s)", why.c_str());
            return false;
        }
        NsmLog::info("active health check enabled; polling \"%s\" every %d sec(s)", health.runCmd.c_str(),
                     health.intervalSecs > 0 ? health.intervalSecs : 5);
    }
    return true;
}

// Raises the three flags before the first join, so the workers wind down side by side and not one
// after another. A sleeping worker leaves within about 100 ms, one inside a command when that
// command ends. Do not call this with the resource-table lock held: the health worker takes that
// lock and the join would wait for ever.
void StateMachine::stopWorkers() {
    gateStop_.store(true);
    healthStop_.store(true);
    locationStop_.store(true);
    if (gateThread_.joinable()) gateThread_.join();
    if (healthThread_.joinable()) healthThread_.join();
    if (locationThread_.joinable()) locationThread_.join();
}

// True means a clear answer: exactly "1" to take part or "0" to stay idle, after trimming. For
// anything else it returns false and leaves participate untouched, and the caller applies
// failClosed. Because standard error is part of the output, a command that prints a warning beside
// its "1" counts as indeterminate.
bool StateMachine::runElectionGateCheck(bool &participate) {
    const std::string &command = node_.electionGate.runCmd;
    if (command.empty()) {
        NsmLog::debug("election gate: runCmd is empty; cannot poll");
        return false;
    }
    NsmLog::debug("election gate: running runCmd: %s", command.c_str());
    std::string answer = trimCommandAnswer(Utils::runCommand(logger_, kNsmTag, command.c_str(), kCommandTimeoutMs));
    if (answer == "1") {
        participate = true;
        NsmLog::debug("election gate: runCmd outcome participate (stdout \"1\")");
        return true;
    }
    if (answer == "0") {
        participate = false;
        NsmLog::debug("election gate: runCmd outcome idle (stdout \"0\")");
        return true;
    }
    if (answer.empty()) {
        NsmLog::debug("election gate: runCmd outcome indeterminate (empty stdout)");
    } else {
        NsmLog::debug("election gate: runCmd outcome indeterminate (unexpected stdout \"%s\")", answer.c_str());
    }
    return false;
}

void StateMachine::electionGateThreadMain() {
    int32_t interval = node_.electionGate.intervalSecs > 0 ? node_.electionGate.intervalSecs : 2;
    bool failClosed = node_.electionGate.failClosed;
    do {
        // In a do-while, continue jumps to the condition, so this still sleeps one interval and
        // looks at the stop flag; it does not spin.
        if (!running_.load()) continue;
        bool participate = false;
        if (runElectionGateCheck(participate)) {
            NsmLog::debug("election gate: resolved participation=%s (currently %s)", yesNo(participate),
                          yesNo(participating_.load()));
        } else {
            // No clear answer: failClosed makes the node idle, otherwise it takes part. The
            // previous decision is not kept.
            participate = !failClosed;
            NsmLog::debug("election gate: applying failClosed=%s -> %s", yesNo(failClosed), yesNo(participate));
            NsmLog::warning("election gate: command failed or returned unexpected output; treating as %s",
                            failClosed ? "idle" : "participate");
        }
        if (gateStop_.load()) break;
        // The switch is made on "nsmTe", not on this thread. The running flag is read again there
        // because the machine may have stopped while the task was queued.
        post("electionGateThreadMain", [this, participate] {
            if (running_.load()) setElectionWireParticipation(participate);
        });
    } while (sleepWorker(gateStop_, interval));
}

// Returns true with healthy set for an answer of exactly "1" or "0". False means no verdict, and
// healthy is then left as it was.
bool StateMachine::runActiveHealthCheck(const std::string &id, bool &healthy) {
    const std::string &command = node_.activeHealthCheck.runCmd;
    if (command.empty() || id.empty()) return false;
    {
        // Checks the state again just before the command, since earlier commands of the same pass
        // may have taken seconds and the resource may have left ACTIVE meanwhile. The lock is
        // released before the command runs.
        std::lock_guard<std::mutex> lock(resourceMutex_);
        auto found = table_.find(id);
        if (found == table_.end() || found->second.state != State::ACTIVE) return false;
    }
    std::string answer = trimCommandAnswer(runHook(command, id));
    if (answer == "1") {
        healthy = true;
        NsmLog::debug("active health: resource \"%s\" healthy", id.c_str());
        return true;
    }
    if (answer == "0") {
        healthy = false;
        NsmLog::debug("active health: resource \"%s\" unhealthy", id.c_str());
        return true;
    }
    NsmLog::debug("active health: resource \"%s\" indeterminate stdout \"%s\"", id.c_str(), answer.c_str());
    return false;
}

// Copies the ids of the ACTIVE resources under the lock, then runs the commands without it, one
// after another. With three resources and hung commands a pass can take about 15 seconds, which is
// why the stop flag is read between them; a stopped pass returns the results it has so far.
StateMachine::HealthResults StateMachine::collectActiveHealthResults() {
    std::vector<std::string> active;
    {
        std::lock_guard<std::mutex> lock(resourceMutex_);
        for (const auto &item : table_) {
            if (item.second.state == State::ACTIVE) active.push_back(item.first);
        }
    }
    HealthResults results;
    for (const std::string &id : active) {
        if (healthStop_.load()) break;
        bool healthy = false;
        bool determinate = runActiveHealthCheck(id, healthy);
        results.push_back({id, {determinate, healthy}});
    }
    return results;
}

void StateMachine::runActiveHealthPass() { applyActiveHealthResults(collectActiveHealthResults()); }

void StateMachine::activeHealthCheckThreadMain() {
    int32_t interval = node_.activeHealthCheck.intervalSecs > 0 ? node_.activeHealthCheck.intervalSecs : 5;
    do {
        if (!running_.load()) continue;
        HealthResults results = collectActiveHealthResults();
        if (!results.empty() && !healthStop_.load()) {
            // The results are captured by value, as the local vector is gone by the time the task
            // runs.
            post("activeHealthCheckThreadMain", [this, results] { applyActiveHealthResults(results); });
        }
    } while (sleepWorker(healthStop_, interval));
}

// Turns check results into releases in two steps: under the lock it tracks how long each resource
// has been failing and marks those past the grace period, then it locks again to release them.
// Departures are sent after the lock is dropped, and a tick follows at once.
void StateMachine::applyActiveHealthResults(const HealthResults &results) {
    if (results.empty()) return;
    const auto &settings = node_.activeHealthCheck;
    int32_t grace = settings.unhealthyGraceMs > 0 ? settings.unhealthyGraceMs : 5000;
    std::vector<std::string> marked;
    int64_t nowMs = clock_->nowMs();
    {
        std::lock_guard<std::mutex> lock(resourceMutex_);
        for (const auto &result : results) {
            auto found = table_.find(result.first);
            // Results are older than the table: a resource that was unregistered or left ACTIVE
            // since its command ran is skipped.
            if (found == table_.end() || found->second.state != State::ACTIVE) continue;
            ResourceRecord &record = found->second;
            // A clear answer decides by itself; without one, failClosed does. With failClosed off,
            // an indeterminate result therefore counts as healthy and also ends a grace period
            // already running.
            bool unhealthy = result.second.first ? !result.second.second : settings.failClosed;
            if (!unhealthy) {
                // One healthy result resets the count, so the grace period measures unbroken
                // failure. Zero stands for "not failing".
                record.unhealthySinceMs = 0;
            } else if (record.unhealthySinceMs == 0) {
                record.unhealthySinceMs = nowMs;
                NsmLog::warning("resource \"%s\" active health check failed; grace %d ms started", record.id.c_str(),
                                grace);
            } else if (nowMs - record.unhealthySinceMs >= grace) {
                marked.push_back(record.id);
            }
        }
    }
    if (marked.empty()) return;
    std::vector<std::string> departures;
    {
        std::lock_guard<std::mutex> lock(resourceMutex_);
        for (const std::string &id : marked) {
            auto found = table_.find(id);
            // The lock was dropped after marking, so the record is looked up again; it may be gone
            // or no longer ACTIVE.
            if (found != table_.end() && found->second.state == State::ACTIVE) {
                releaseResourceForHealthLocked(found->second, departures);
            }
        }
    }
    for (const std::string &departure : departures) sendDeparture(departure);
    runTick();
    requestTxTimerScheduleUpdate();
}

// Gives up one resource and holds it back for the cooldown. The caller holds the resource-table
// lock and must send the collected departures after releasing it.
void StateMachine::releaseResourceForHealthLocked(ResourceRecord &record, std::vector<std::string> &departures) {
    int32_t cooldown = node_.activeHealthCheck.releaseCooldownSecs > 0 ? node_.activeHealthCheck.releaseCooldownSecs
                                                                       : 30;
    if (record.state == State::GOING_ACTIVE || record.state == State::ACTIVE) {
        std::vector<std::string> ids{record.id};
        // Built first, while the record still has the state and token it is about to lose.
        departures.push_back(buildDepartureMessageLocked(&ids));
    }
    int64_t nowNs = clock_->nowNs();
    record.unhealthySinceMs = 0;
    // The cooldown end is kept in milliseconds and the deadline below in nanoseconds, both from
    // one clock reading. With 30 seconds and nowNs at 100000000000, they are 130000 and
    // 130000000000.
    record.cooldownUntilMs = nowNs / 1000000 + static_cast<int64_t>(cooldown) * 1000;
    record.token = 0;
    setOwnerLocked(record, std::string());
    NsmLog::info("resource \"%s\" released due to active health failure; cooldown %d sec(s)", record.id.c_str(),
                 cooldown);
    changeStateLocked(record, State::IDLE, 0, false);
    // Set after the state change, so that the cooldown deadline is the value that stands.
    record.deadlineNs = nowNs + static_cast<int64_t>(cooldown) * 1000000000LL;
}

// Expects one JSON object with lat and lon, and optionally ce, hae and le. The fix is filled
// before its position is checked, so it can hold rejected values when this returns false; use it
// only on true.
bool StateMachine::runCotLocationPoll(LocationFix &fix) {
    const auto &poll = node_.cot.locationPoll;
    if (!poll.enabled || poll.runCmd.empty()) {
        NsmLog::debug("CoT location poll: runCmd is empty; cannot poll");
        return false;
    }
    NsmLog::debug("CoT location poll: running runCmd: %s", poll.runCmd.c_str());
    std::string output = Utils::runCommand(logger_, kNsmTag, poll.runCmd.c_str(), kCommandTimeoutMs);
    Utils::trim(output, " \t\r\n");
    if (output.empty()) {
        NsmLog::debug("CoT location poll: runCmd returned empty stdout");
        return false;
    }
    nlohmann::json parsed;
    if (!ConfigurationObjects::parseJsonText(output.data(), output.size(), parsed)) {
        NsmLog::debug("CoT location poll: failed to parse runCmd stdout as JSON");
        return false;
    }
    if (!parsed.is_object()) {
        NsmLog::debug("CoT location poll: runCmd stdout is not a JSON object");
        return false;
    }
    fix = {jsonFieldAsText(parsed, "lat"), jsonFieldAsText(parsed, "lon"), jsonFieldAsText(parsed, "ce"),
           jsonFieldAsText(parsed, "hae"), jsonFieldAsText(parsed, "le")};
    if (!isValidLatLon(fix.lat, fix.lon)) {
        // Copies, because trim edits its argument and the log should not alter the caller's fix.
        std::string lat = fix.lat;
        std::string lon = fix.lon;
        NsmLog::debug("CoT location poll: invalid or missing lat/lon in stdout (lat=\"%s\" lon=\"%s\")",
                      Utils::trim(lat).c_str(), Utils::trim(lon).c_str());
        return false;
    }
    auto shown = [](const std::string &text) { return text.empty() ? "(default)" : text.c_str(); };
    NsmLog::debug("CoT location poll: runCmd outcome lat=%s lon=%s ce=%s hae=%s le=%s", fix.lat.c_str(),
                  fix.lon.c_str(), shown(fix.ce), shown(fix.hae), shown(fix.le));
    return true;
}

void StateMachine::cotLocationPollThreadMain() {
    int32_t interval = node_.cot.locationPoll.intervalSecs > 0 ? node_.cot.locationPoll.intervalSecs : 10;
    do {
        if (!running_.load()) continue;
        LocationFix fix;
        bool success = runCotLocationPoll(fix);
        if (!success) {
            NsmLog::debug("CoT location poll: applying failClosed=%s", yesNo(node_.cot.locationPoll.failClosed));
        }
        // Failures are posted too, because applying one may have to clear the stored location.
        post("cotLocationPollThreadMain", [this, success, fix] {
            if (running_.load()) applyLocationPollResult(success, fix);
        });
    } while (sleepWorker(locationStop_, interval));
}

// A good poll replaces the fix. A failed one keeps the last fix with failClosed and otherwise
// clears it, so the node then has no location until a later poll succeeds.
void StateMachine::applyLocationPollResult(bool success, const LocationFix &fix) {
    std::lock_guard<std::mutex> lock(locationMutex_);
    if (success) {
        fix_ = fix;
        hasFix_ = true;
    } else if (node_.cot.locationPoll.failClosed) {
        NsmLog::debug("CoT location poll: retaining last fix (failClosed=true)");
    } else {
        NsmLog::debug("CoT location poll: clearing location (failClosed=false)");
        fix_ = LocationFix();
        hasFix_ = false;
    }
}

// Takes the location from the settings; without a valid lat and lon it clears any fix stored
// before.
void StateMachine::applyStaticLocation() {
    std::lock_guard<std::mutex> lock(locationMutex_);
    const auto &cot = node_.cot;
    if (isValidLatLon(cot.lat, cot.lon)) {
        fix_ = {cot.lat, cot.lon, cot.ce, cot.hae, cot.le};
        hasFix_ = true;
    } else {
        fix_ = LocationFix();
        hasFix_ = false;
    }
}

// Stops earlier timers first, since their callbacks point into the context vector that is resized
// next. A timer that fails to start does not keep the others from starting; the result is then
// false and stopPeriodics cleans up.
bool StateMachine::startPeriodics() {
    stopPeriodics();
    bool started = true;
    // Sized in full before the loop: each timer keeps the address of its element, and growing the
    // vector later would move the elements.
    periodicContexts_.resize(node_.periodics.size());
    for (size_t i = 0; i < node_.periodics.size(); ++i) {
        periodicContexts_[i] = {this, i};
        auto timer = std::make_unique<PeriodicTimer>();
        // At least one second: a setting of 0 or less gives a period of 1000 ms.
        int32_t seconds = std::max(node_.periodics[i].intervalSecs, 1);
        if (!timer->start(node_.periodics[i].id.c_str(), &StateMachine::periodicTimerCallback, &periodicContexts_[i],
                          static_cast<uint64_t>(seconds) * 1000)) {
            started = false;
        }
        periodicTimers_.push_back(std::move(timer));
    }
    return started;
}

void StateMachine::stopPeriodics() {
    for (auto &timer : periodicTimers_) timer->stop();
    periodicTimers_.clear();
}

bool StateMachine::periodicTimerCallback(void *context) {
    auto *periodic = static_cast<PeriodicContext *>(context);
    periodic->machine->runPeriodicCommand(periodic->index);
    return true;
}

// Runs the command and looks for an external_token_range entry in its output, which must be a JSON
// array of objects such as {"key": ..., "value": ...}. A failed command, empty output or output
// that is no array leaves the stored range as it was.
void StateMachine::runPeriodicCommand(size_t index) {
    if (index >= node_.periodics.size()) return;
    const ConfigurationObjects::NsmNodePeriodic &periodic = node_.periodics[index];
    if (periodic.command.empty()) return;
    NsmLog::debug("running periodic command for \"%s\": %s", periodic.id.c_str(), periodic.command.c_str());
    int32_t status = 0;
    // A hung command would hold this timer's thread and stop for ever: bounded like every other command.
    const auto began = std::chrono::steady_clock::now();
    std::string output =
        Utils::runCommand(logger_, kNsmTag, periodic.command.c_str(), kCommandTimeoutMs, &status);
    // The runner answers -1 both for a shell that could not be started and
    // for a command it ended at the time-out; only the latter took that long.
    const bool timedOut = std::chrono::steady_clock::now() - began >= std::chrono::milliseconds(kCommandTimeoutMs);
    if (status == -1 && !timedOut) {
        NsmLog::warning("periodic \"%s\": popen failed", periodic.id.c_str());
        return;
    }
    // A timed-out command also arrives here, with status -1.
    if (status != 0) {
        NsmLog::warning("periodic \"%s\" exited with code %d", periodic.id.c_str(), status);
        return;
    }
    if (output.empty()) return;
    nlohmann::json parsed;
    if (!ConfigurationObjects::parseJsonText(output.data(), output.size(), parsed) || !parsed.is_array()) return;
    for (const nlohmann::json &element : parsed) {
        // An element that is not an object ends the scan, but ranges taken from elements before it
        // stay stored.
        if (!element.is_object()) return;
        auto key = element.find("key");
        if (key == element.end() || !key->is_string() || key->get_ref<const std::string &>() != "external_token_range") {
            continue;
        }
        auto value = element.find("value");
        std::string text = value != element.end() && value->is_string() ? value->get<std::string>() : std::string();
        std::lock_guard<std::mutex> lock(externalRangeMutex_);
        // Stored without parsing; selectTokenRange parses it at each use. A missing or non-string
        // value stores an empty string, which withdraws the external range, and when the key
        // occurs more than once the last one wins.
        externalTokenRange_ = text;
    }
}

}  // namespace nsm
