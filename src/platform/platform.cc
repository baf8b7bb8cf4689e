#include "platform/platform.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <ctype.h>
#include <dirent.h>
#include <sys/stat.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "platform/regular_file.h"

namespace {

int32_t startupCount = 0;
std::atomic<bool> debugOnAbort{false};
std::atomic<bool> audioSystemOnline{false};
std::atomic<PlatformAbortHook> abortHook{nullptr};

// Never destroyed: threads may still log while the process exits.
std::mutex &threadNamesMutex() {
    static auto *m = new std::mutex;
    return *m;
}
std::map<uint32_t, std::string> &threadNames() {
    static auto *m = new std::map<uint32_t, std::string>;
    return *m;
}

bool envFlag(const char *name) {
    const char *v = getenv(name);
    if (v == nullptr) {
        return false;
    }
    char c = v[0];
    return c == 'T' || c == 't' || c == 'Y' || c == 'y' || c == '1';
}

void defaultAbort() {
    if (debugOnAbort.load()) {
        raise(SIGTRAP);
        return;
    }
    abort();
}

}  // namespace

bool platformStartup() {
    srand(static_cast<unsigned>(time(nullptr)));
    debugOnAbort.store(envFlag("TAVRIX_PLATFORM_DEBUG_ON_ABORT"));
    audioSystemOnline.store(true);
    startupCount += 1;
    if (startupCount == 1) {
        // Writes to a socket whose peer has gone must fail, not end the process.
        signal(SIGPIPE, SIG_IGN);
    }
    return true;
}

void platformShutdown() {
    if (startupCount > 0) {
        startupCount -= 1;
    }
}

int32_t platformStartupCount() { return startupCount; }

namespace {
std::atomic<int32_t> endingExitStatus{-1};
}  // namespace

void platformExitProcess(int32_t exitStatus) {
    endingExitStatus.store(exitStatus);
    PlatformAbortHook hook = abortHook.load();
    if (hook != nullptr) {
        hook();
        return;
    }
    _exit(exitStatus);
}

int32_t platformEndingExitStatus() { return endingExitStatus.load(); }

void platformAbort() {
    endingExitStatus.store(-1);
    PlatformAbortHook hook = abortHook.load();
    if (hook != nullptr) {
        hook();
        return;
    }
    defaultAbort();
}

PlatformAbortHook platformSetAbortHook(PlatformAbortHook hook) { return abortHook.exchange(hook); }

bool platformAbortTraps() { return debugOnAbort.load(); }

void platformNotifyAppStateChange(const char *name) {
    if (name == nullptr) {
        return;
    }
    if (strcmp(name, "TAVRIX_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_OFFLINE") == 0) {
        audioSystemOnline.store(false);
    } else if (strcmp(name, "TAVRIX_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_ONLINE") == 0) {
        audioSystemOnline.store(true);
    }
}

bool platformIsAudioSystemOnline() { return audioSystemOnline.load(); }

namespace {

// The ids are asked for on every log line, and each ask is a system call, so
// they are cached. A forked child starts with the forking thread's cache: the
// fork handler clears it there (the child's only thread).
thread_local uint32_t cachedThreadId = 0;
std::atomic<int32_t> cachedProcessId{0};

void forgetIdsInForkedChild() {
    cachedThreadId = 0;
    cachedProcessId.store(0, std::memory_order_relaxed);
}

const int forkHandlerRegistered = pthread_atfork(nullptr, nullptr, &forgetIdsInForkedChild);

}  // namespace

uint32_t platformCurrentThreadId() {
    if (cachedThreadId == 0) {
        cachedThreadId = static_cast<uint32_t>(syscall(SYS_gettid));
    }
    return cachedThreadId;
}

int32_t setCurrentThreadName(const char *name) {
    uint32_t id = platformCurrentThreadId();
    std::lock_guard<std::mutex> lock(threadNamesMutex());
    threadNames()[id] = name != nullptr ? name : "";
    return 0;
}

void clearCurrentThreadName() {
    uint32_t id = platformCurrentThreadId();
    std::lock_guard<std::mutex> lock(threadNamesMutex());
    threadNames().erase(id);
}

void platformCurrentThreadName(char *buffer, size_t size) {
    if (buffer == nullptr || size == 0) {
        return;
    }
    memset(buffer, 0, size);
    uint32_t id = platformCurrentThreadId();
    std::lock_guard<std::mutex> lock(threadNamesMutex());
    auto it = threadNames().find(id);
    if (it != threadNames().end()) {
        size_t n = it->second.size() < size - 1 ? it->second.size() : size - 1;
        memcpy(buffer, it->second.data(), n);
    }
}

void platformDefaultCaStoreNames(std::vector<std::string> &names) { names.push_back("ROOT"); }

const char *platformCaBundlePath() { return "/etc/ssl/certs/ca-certificates.crt"; }

namespace {

// Adds every PEM certificate of one file; returns how many were offered. The
// file is read whole first: never waiting on a FIFO or a device, never past
// the bound.
int32_t addCertificatesFromPemFile(X509_STORE *store, const std::string &path, std::vector<std::string> *refusals,
                                   int32_t *failedReads) {
    std::string bytes;
    const RegularFileRead read = platformReadRegularFile(path.c_str(), kMaxWholeFileBytes, bytes);
    if (!read.ok()) {
        const bool missing = read.error == RegularFileReadError::cannotOpen && read.systemError == ENOENT;
        if (refusals != nullptr && !missing) refusals->push_back("'" + path + "' refused: " + read.reason());
        if (failedReads != nullptr && !missing && read.failedForNow()) ++*failedReads;
        return 0;
    }
    BIO *bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
    if (bio == nullptr) {
        return 0;
    }
    int32_t count = 0;
    while (X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, cert);
        X509_free(cert);
        count += 1;
    }
    ERR_clear_error();  // the end of the file leaves a "no start line" error
    BIO_free(bio);
    return count;
}

// A certificate entry of a hashed directory (c_rehash / openssl rehash):
// eight hexadecimal digits, ".", a decimal sequence number.
bool isHashedCertificateName(const char *name) {
    for (int i = 0; i < 8; ++i) {
        if (!isxdigit(static_cast<unsigned char>(name[i]))) {
            return false;
        }
    }
    if (name[8] != '.' || name[9] == '\0') {
        return false;
    }
    for (const char *p = name + 9; *p != '\0'; ++p) {
        if (!isdigit(static_cast<unsigned char>(*p))) {
            return false;
        }
    }
    return true;
}

int32_t addCertificatesFromHashedDirectory(X509_STORE *store, const std::string &directory,
                                           std::vector<std::string> *refusals, int32_t *failedReads) {
    // A folder that is there but cannot be read is said, never taken for
    // one without certificates.
    const auto refuse = [&](const char *what, int error) {
        if (refusals != nullptr) refusals->push_back("'" + directory + "' refused: " + what + ": " + strerror(error));
        if (failedReads != nullptr) ++*failedReads;
    };
    DIR *dir = opendir(directory.c_str());
    if (dir == nullptr) {
        if (errno != ENOENT) refuse("the folder cannot be read", errno);
        return 0;
    }
    int32_t count = 0;
    for (;;) {
        errno = 0;
        const dirent *entry = readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) refuse("the folder's reading stopped part way", errno);
            break;
        }
        if (isHashedCertificateName(entry->d_name)) {
            count += addCertificatesFromPemFile(store, directory + "/" + entry->d_name, refusals, failedReads);
        }
    }
    closedir(dir);
    return count;
}

}  // namespace

int32_t platformAddCaCertificatesFromSystemStores(X509_STORE *store, const std::vector<std::string> *names,
                                                  std::vector<std::string> *refusals, int32_t *failedReads) {
    if (store == nullptr || names == nullptr) {
        return 0;
    }
    int32_t count = 0;
    for (const std::string &name : *names) {
        // "ROOT" is the system bundle; any other name is a PEM file or a
        // hashed certificate directory.
        const std::string path = name == "ROOT" ? std::string(platformCaBundlePath()) : name;
        if (path.empty()) {
            continue;
        }
        struct stat info {};
        if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            count += addCertificatesFromHashedDirectory(store, path, refusals, failedReads);
        } else {
            count += addCertificatesFromPemFile(store, path, refusals, failedReads);
        }
    }
    return count;
}

std::string platformProgramDataDirectory() { return "/var/lib"; }

void platformSyslogOpen(const char *ident) {
    // openlog keeps the pointer: hold a copy for the life of the process.
    static std::mutex m;
    static std::string *kept = nullptr;
    std::lock_guard<std::mutex> lock(m);
    if (kept == nullptr) {
        kept = new std::string(ident != nullptr ? ident : "");
        openlog(kept->c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
    }
}

void platformSyslogWrite(int32_t level, const char *line) {
    int priority = LOG_INFO;
    switch (level) {
        case 0: priority = LOG_CRIT; break;
        case 1: priority = LOG_ERR; break;
        case 2: priority = LOG_WARNING; break;
        default: priority = LOG_INFO; break;
    }
    syslog(priority, "%s", line != nullptr ? line : "");
}

namespace Utils {

bool isDebuggerAttached() {
    FILE *f = fopen("/proc/self/status", "re");
    if (f == nullptr) {
        return false;
    }
    char line[256];
    bool attached = false;
    while (fgets(line, sizeof(line), f) != nullptr) {
        if (strncmp(line, "TracerPid:", 10) == 0) {
            attached = atoi(line + 10) != 0;
            break;
        }
    }
    fclose(f);
    return attached;
}

bool isProcessElevated() { return geteuid() == 0; }

int32_t timeCriticalPriority() {
    constexpr int32_t kDefault = 10;
    const char *v = getenv("TAVRIX_REALTIME_PRIORITY");
    if (v == nullptr || v[0] == '\0') {
        return kDefault;
    }
    char *end = nullptr;
    errno = 0;
    long n = strtol(v, &end, 10);
    if (errno != 0 || *end != '\0' || n < 0 || n > 99) {
        return kDefault;
    }
    return static_cast<int32_t>(n);
}

bool setCurrentThreadTimeCritical() {
    const int32_t priority = timeCriticalPriority();
    if (priority == 0) {
        setCurrentThreadNormalPriority();
        return false;
    }
    struct sched_param param;
    memset(&param, 0, sizeof(param));
    param.sched_priority = std::min(priority, static_cast<int32_t>(sched_get_priority_max(SCHED_FIFO)));
    // Through pthread first, so that the library's own record of the
    // thread's class is right; then again with the reset flag, which only
    // the system call takes. A thread started from here copies that record
    // (it says SCHED_FIFO) while the system starts it in the normal class:
    // ask the system (sched_getscheduler), not pthread_getschedparam, what a
    // started thread runs in.
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0) {
        setCurrentThreadNormalPriority();
        return false;
    }
    sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param);
    return true;
}

bool setCurrentThreadNormalPriority() {
    struct sched_param param;
    memset(&param, 0, sizeof(param));
    return pthread_setschedparam(pthread_self(), SCHED_OTHER, &param) == 0;
}

int32_t hardwareConcurrency() {
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? -1 : static_cast<int32_t>(n);
}

void getOsVersion(int32_t &major, int32_t &minor, int32_t &patch) {
    major = minor = patch = 0;
    struct utsname u;
    if (uname(&u) == 0) {
        sscanf(u.release, "%d.%d.%d", &major, &minor, &patch);
    }
}

int32_t maxFileDescriptors() { return 1024; }
int32_t processId() {
    int32_t pid = cachedProcessId.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = static_cast<int32_t>(getpid());
        cachedProcessId.store(pid, std::memory_order_relaxed);
    }
    return pid;
}
int32_t lastSocketError() { return errno; }

}  // namespace Utils
