#include "foundation/process_instance_guard.h"

#include "foundation/i_logger.h"
#include "foundation/utils_files.h"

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

std::string ProcessInstanceGuard::buildName(const std::string &prefix, const std::string &key) {
    return "Global\\" + sanitise(prefix) + "_" + sanitise(key);
}

void ProcessInstanceGuard::setLockDirectory(const std::string &directory) {
    lockDirectory_ = directory.empty() ? std::string(MachineLock::kDefaultDirectory) : directory;
}

int32_t ProcessInstanceGuard::acquire(const std::string &prefix, const std::string &key) {
    if (owned_) {
        handle_.release();
        owned_ = false;
        mutexName_.clear();
    }
    instanceKey_ = key;
    lastError_.clear();
    std::string name = buildName(prefix, key);
    std::string detail;
    MachineLock::Result r = handle_.acquire(name, Utils::getTempDirectory(), detail, lockDirectory_);
    if (r == MachineLock::kHeldElsewhere) {
        return kAlreadyRunning;
    }
    if (r != MachineLock::kAcquired) {
        lastError_ = "CreateMutexA() failed";
        ILogger *log = processLog();
        if (log != nullptr && log->isLoggable(kLogError)) {
            log->error("Utils", "cannot take the instance mark '%s': %s", name.c_str(), detail.c_str());
        }
        return kFailed;
    }
    owned_ = true;
    mutexName_ = name;
    return kAcquired;
}

void ProcessInstanceGuard::release() {
    if (owned_) {
        handle_.release();
        owned_ = false;
    }
    mutexName_.clear();
    instanceKey_.clear();
    lastError_.clear();
}
