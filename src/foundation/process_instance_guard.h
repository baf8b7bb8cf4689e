#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/machine_lock.h"
#include "platform/runtime_directory.h"

// Marks, machine-wide and whatever user started it, that an instance with a
// given key runs: a named machine-wide mark ("Global\" + prefix + "_" + key,
// each sanitised) held for as long as the guard holds it. A crashed holder
// never blocks the next start. The mark lives in a private runtime directory
// (RuntimeDirectory): each acquire logs the directory it uses, and warns of
// each one it passed over and why. Not synchronised: one owner thread.
class ProcessInstanceGuard {
public:
    enum Result : int32_t {
        kAcquired = 0,
        kAlreadyRunning = 1,
        kFailed = 2,  // see getLastError
    };

    ProcessInstanceGuard() = default;
    ProcessInstanceGuard(const ProcessInstanceGuard &) = delete;
    ProcessInstanceGuard &operator=(const ProcessInstanceGuard &) = delete;
    ~ProcessInstanceGuard() = default;

    // Gives up a mark already held, then takes the one for prefix and key:
    // 0 held, 1 another holder exists (nothing held), 2 the mark cannot be made.
    int32_t acquire(const std::string &prefix, const std::string &key);
    // Gives the mark up and clears the names.
    void release();

    bool isOwned() const { return owned_; }
    const std::string &getMutexName() const { return mutexName_; }
    const std::string &getInstanceKey() const { return instanceKey_; }
    const std::string &getLastError() const { return lastError_; }
    // After a result of 2: what stood in the way and, when no runtime folder
    // would do, the way out; empty otherwise. acquire has logged it already
    // (each folder passed over as a warning, the rest as an error).
    const std::string &getFailureCause() const { return failureCause_; }

    // Every character other than "-", "0"-"9", "A"-"Z", "_" and "a"-"z" becomes "_".
    static std::string sanitise(const std::string &text);
    // "Global\" + sanitised prefix + "_" + sanitised key.
    static std::string buildName(const std::string &prefix, const std::string &key);

    // The directory of the held mark, or empty.
    const std::string &getRuntimeDirectory() const { return runtimeDirectory_; }

    // Where marks may be kept, in order of preference; tests point it
    // elsewhere. Empty restores RuntimeDirectory::defaultCandidates.
    void setRuntimeDirectories(std::vector<RuntimeDirectory::Candidate> candidates);

private:
    bool owned_ = false;
    std::string mutexName_;
    std::string instanceKey_;
    std::string lastError_;
    std::string failureCause_;
    std::string runtimeDirectory_;
    MachineLock handle_;
    std::vector<RuntimeDirectory::Candidate> candidates_;
};
