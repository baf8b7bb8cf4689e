#include "net/impairment_table.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/i_logger.h"
#include "foundation/utils_env.h"
#include "platform/regular_file.h"

namespace {

const char *const kTag = "Impair";

// The mapping is shared with writers in other processes: every value is one
// atomic 32-bit access. These are the operations std::atomic_ref performs,
// spelled as the compiler builtins it wraps because this code base is C++17.
uint32_t loadWord(const unsigned char *at) {
    return __atomic_load_n(reinterpret_cast<const uint32_t *>(at), __ATOMIC_RELAXED);
}
void storeWord(unsigned char *at, uint32_t value) {
    __atomic_store_n(reinterpret_cast<uint32_t *>(at), value, __ATOMIC_RELAXED);
}

// Little-endian on disk; this host is little-endian as well.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the table layout is little-endian");

}  // namespace

struct ImpairmentTable::Entry {
    unsigned char bytes[kImpairmentEntryBytes];
};

ImpairmentTable::~ImpairmentTable() {
    unsigned char *view = __atomic_load_n(&view_, __ATOMIC_ACQUIRE);
    if (view != nullptr) {
        munmap(view, kImpairmentTableBytes);
    }
}

bool ImpairmentTable::isOpen() const { return __atomic_load_n(&view_, __ATOMIC_ACQUIRE) != nullptr; }

bool ImpairmentTable::open(const std::string &path) {
    if (refused_ || path.empty()) {
        return false;
    }
    // Opened by the shared step: a device at the path (a watchdog, which an
    // open to write arms; a terminal waiting for its carrier) is refused
    // before it is opened, and no link another user planted is followed. The
    // table is only mapped, never read or written through the descriptor.
    const RegularFileOpen opened = platformOpenRegularFile(path.c_str(), RegularFileAccess::readWrite, 0600,
                                                           RegularFileLink::refuse);
    // Refused by the rule on links and files others may plant (EACCES with a
    // text); a missing folder and other failures may be tried again.
    const bool plantRefused = opened.systemError == EACCES && !opened.refusal.empty();
    if (!opened.ok() && !plantRefused && !opened.notRegularFile()) {
        return false;
    }
    // What refuses the table for good: a link at its name, a link or file
    // another user may have put in a shared folder on its way, anything but
    // a regular file of this user.
    std::string refusal;
    if (opened.fileType == S_IFLNK) {
        refusal = "it is a symbolic link";
    } else if (plantRefused) {
        refusal = opened.refusal;
    } else if (!opened.ok() || opened.owner != geteuid()) {
        refusal = "not a regular file of this user";
    }
    if (!refusal.empty()) {
        refused_ = true;
        if (ILogger *log = processLog()) {
            log->warning(kTag, "refusing impairment table '%s': %s", path.c_str(), refusal.c_str());
        }
        if (opened.ok()) ::close(opened.fd);
        return false;
    }
    const int fd = opened.fd;
    if (opened.size != kImpairmentTableBytes && ftruncate(fd, static_cast<off_t>(kImpairmentTableBytes)) != 0) {
        ::close(fd);
        return false;
    }
    void *mapped = mmap(nullptr, kImpairmentTableBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);  // the mapping keeps the file
    if (mapped == MAP_FAILED) {
        return false;
    }
    unsigned char *view = static_cast<unsigned char *>(mapped);
    if (loadWord(view) != kImpairmentMagic || loadWord(view + 4) != kImpairmentVersion ||
        loadWord(view + 8) != kImpairmentEntryCount) {
        for (size_t at = 12; at < kImpairmentTableBytes; at += 4) {
            storeWord(view + at, 0);
        }
        storeWord(view, kImpairmentMagic);
        storeWord(view + 4, kImpairmentVersion);
        storeWord(view + 8, kImpairmentEntryCount);
    }
    __atomic_store_n(&view_, view, __ATOMIC_RELEASE);
    return true;
}

bool ImpairmentTable::ensureOpen(const std::string &path) {
    if (isOpen()) {
        return true;
    }
    if (path.empty() || refused_) {
        return false;
    }
    std::lock_guard<std::mutex> lock(openMutex_);
    return isOpen() || open(path);
}

const ImpairmentTable::Entry *ImpairmentTable::findEntry(const char *key) const {
    const unsigned char *view = __atomic_load_n(&view_, __ATOMIC_ACQUIRE);
    if (view == nullptr || key == nullptr || key[0] == '\0') {
        return nullptr;
    }
    const size_t keyLength = strnlen(key, kImpairmentKeyBytes);
    for (uint32_t i = 0; i < kImpairmentEntryCount; ++i) {
        const unsigned char *entry = view + kImpairmentHeaderBytes + i * kImpairmentEntryBytes;
        // A writer may be rewriting the key: copy it word by word, as atomically
        // as the values, and compare the copy.
        char copy[kImpairmentKeyBytes];
        for (size_t at = 0; at < kImpairmentKeyBytes; at += 4) {
            uint32_t word = loadWord(entry + at);
            memcpy(copy + at, &word, 4);
        }
        if (copy[0] == '\0') {
            continue;
        }
        if (strnlen(copy, kImpairmentKeyBytes) == keyLength && memcmp(copy, key, keyLength) == 0) {
            return reinterpret_cast<const Entry *>(entry);
        }
    }
    return nullptr;
}

int32_t ImpairmentTable::entryValue(const Entry *entry, int32_t half, int32_t column) {
    if (entry == nullptr || column < 0 || column > 2 || half < 0 || half > 1) {
        return 0;
    }
    size_t offset = kImpairmentKeyBytes + static_cast<size_t>(column) * 8 + static_cast<size_t>(half) * 4;
    return static_cast<int32_t>(loadWord(entry->bytes + offset));
}

int32_t ImpairmentTable::lookup(int32_t base, int32_t half, const char *key1, const char *key2,
                                int32_t column) const {
    int32_t value = base < 0 ? 0 : base;
    if (!isOpen()) {
        return value;
    }
    int32_t a = entryValue(findEntry(key1), half, column);
    int32_t b = entryValue(findEntry(key2), half, column);
    int32_t w = entryValue(findEntry("*"), half, column);
    if (a > value) value = a;
    if (b > value) value = b;
    if (w > value) value = w;
    return value;
}

namespace {

ImpairmentTable &processTable() {
    // Never destroyed: lookups may run on threads that outlive static destruction.
    static ImpairmentTable *table = new ImpairmentTable();
    return *table;
}

}  // namespace

std::string impairmentTablePath() { return Utils::getEnvString("ZVT_IMPAIR_PATH"); }

bool impairmentOpenTable() { return processTable().ensureOpen(impairmentTablePath()); }

namespace {

// The environment change count at which ZVT_IMPAIR_PATH was last found unset.
// Every datagram a group sends or receives asks for the table; without this,
// each would scan the environment for a variable that is not there.
std::atomic<uint64_t> &unsetAtGeneration() {
    static std::atomic<uint64_t> generation{UINT64_MAX};
    return generation;
}

}  // namespace

bool impairmentEnsureOpen() {
    if (processTable().isOpen()) {
        return true;
    }
    const uint64_t generation = Utils::environmentGeneration();
    if (unsetAtGeneration().load(std::memory_order_acquire) == generation) {
        return false;
    }
    const std::string path = impairmentTablePath();
    if (path.empty()) {
        unsetAtGeneration().store(generation, std::memory_order_release);
        return false;
    }
    return processTable().ensureOpen(path);
}

int32_t impairmentLookup(int32_t base, int32_t half, const char *key1, const char *key2, int32_t column) {
    impairmentEnsureOpen();
    return processTable().lookup(base, half, key1, key2, column);
}

int32_t impairmentLossPercent(int32_t base, int32_t half, const char *key) {
    return impairmentLookup(base, half, key, nullptr, kImpairmentLoss);
}

int32_t impairmentJitterMs(int32_t base, int32_t half, const char *key) {
    return impairmentLookup(base, half, key, nullptr, kImpairmentJitter);
}

int32_t impairmentDropPercent(int32_t base, int32_t half, const char *key) {
    return impairmentLookup(base, half, key, nullptr, kImpairmentError);
}

int32_t impairmentLossPercentForKeys(int32_t base, int32_t half, const char *key1, const char *key2) {
    return impairmentLookup(base, half, key1, key2, kImpairmentLoss);
}
