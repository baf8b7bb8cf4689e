/*
 * Takes and gives up one named mark per guard, so that a second process using the same prefix and
 * key learns that another holder exists. Acquiring builds the name, picks a runtime directory from
 * the candidates and asks the machine lock for the mark there. The ownership flag, name and
 * directory are set only once the lock is acquired, so they describe a held mark or nothing. The
 * error texts and the key outlive a failed attempt, until the next acquire or release.
 */
#include "foundation/process_instance_guard.h"

#include "foundation/i_logger.h"
#include "foundation/utils_files.h"

#include <unistd.h>

std::string ProcessInstanceGuard::sanitise(const std::string &text) {
    std::string result = text;
    for (char &c : result) {
        bool keep = c == '-' || c == '_' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!keep) {
            c = '_';
        }
    }
    return result;
}

// Prefix "relay" and key "node:7" give "Global\relay_node_7". Only the two parts are sanitised, so
// the backslash survives.
std::string ProcessInstanceGuard::buildName(const std::string &prefix, const std::string &key) {
    return "Global\\" + sanitise(prefix) + "_" + sanitise(key);
}

namespace {
constexpr const char *kGuardTag = "Utils";
}  // namespace

void ProcessInstanceGuard::setRuntimeDirectories(std::vector<RuntimeDirectory::Candidate> candidates) {
    candidates_ = std::move(candidates);
}

int32_t ProcessInstanceGuard::acquire(const std::string &prefix, const std::string &key) {
    // The old mark goes first, even for the same name, so a failed or refused attempt leaves the
    // guard holding nothing.
    if (owned_) {
        handle_.release();
        owned_ = false;
        mutexName_.clear();
        runtimeDirectory_.clear();
    }
    instanceKey_ = key;
    lastError_.clear();
    failureCause_.clear();
    std::string name = buildName(prefix, key);
    ILogger *log = processLog();

    // Declared outside the if because chosen points into the candidate list and is read until the
    // end of the method.
    std::vector<RuntimeDirectory::Candidate> defaults;
    if (candidates_.empty()) {
        defaults = RuntimeDirectory::defaultCandidates(Utils::getTempDirectory());
    }
    const std::vector<RuntimeDirectory::Candidate> &candidates = candidates_.empty() ? defaults : candidates_;
    std::vector<std::string> notes;
    const RuntimeDirectory::Candidate *chosen = RuntimeDirectory::choose(candidates, notes);
    if (log != nullptr && log->isLoggable(kLogWarning)) {
        for (const std::string &note : notes) {
            log->warning(kGuardTag, "instance mark: %s", note.c_str());
        }
    }
    std::string detail;
    if (chosen == nullptr) {
        const char *wayOut = geteuid() == 0 ? "remove those folders, or make them root's and closed to others"
                                            : "set XDG_RUNTIME_DIR to a private folder of this user's, or have "
                                              "those folders removed";
        // Each note is listed here in full, as this text is read without the log; detail is
        // shorter because it follows the warnings.
        failureCause_ = "no runtime folder will do:";
        for (const std::string &note : notes) {
            failureCause_ += " " + note + ";";
        }
        failureCause_ += std::string(" ") + wayOut;
        // The warnings above named each folder.
        detail = std::string("no runtime folder will do (each is named above): ") + wayOut;
    }
    MachineLock::Result r = MachineLock::kFailed;
    if (chosen != nullptr) {
        if (log != nullptr && log->isLoggable(kLogInfo)) {
            log->info(kGuardTag, "instance mark '%s' kept in the %s directory '%s'", name.c_str(),
                      chosen->origin.c_str(), chosen->path.c_str());
        }
        r = handle_.acquire(name, chosen->path, detail);
    }
    // Not an error: both error texts stay empty, while the key remains readable.
    if (r == MachineLock::kHeldElsewhere) {
        return kAlreadyRunning;
    }
    if (r != MachineLock::kAcquired) {
        lastError_ = "CreateMutexA() failed";
        // Without a chosen directory the cause was already composed above, and detail would
        // replace it with the shorter log wording.
        if (chosen != nullptr) {
            failureCause_ = detail;
        }
        // The one line of the cause: callers do not repeat it.
        if (log != nullptr && log->isLoggable(kLogError)) {
            log->error(kGuardTag, "cannot take the instance mark '%s': %s", name.c_str(), detail.c_str());
        }
        return kFailed;
    }
    owned_ = true;
    mutexName_ = name;
    runtimeDirectory_ = chosen->path;
    return kAcquired;
}

void ProcessInstanceGuard::release() {
    if (owned_) {
        handle_.release();
        owned_ = false;
    }
    // Cleared even when nothing is held, since a failed acquire leaves its key and error texts
    // behind.
    mutexName_.clear();
    runtimeDirectory_.clear();
    instanceKey_.clear();
    lastError_.clear();
    failureCause_.clear();
}
