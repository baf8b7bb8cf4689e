#pragma once

// The transport impairment table: a test facility. A 5136-byte file, mapped
// shared by every process of the system on the machine, in which a test tool
// writes loss, jitter and error values for named traffic ("group:%s",
// "nsm:%s", "udp:%d", or "*" for all). Lookups re-read the mapping every time,
// so a tool changes running processes without restarting them.
//
// The table exists only when ZVT_IMPAIR_PATH names it; without the variable
// nothing is opened or created and every lookup answers the configured value
// (clamped at 0). An unset variable is read again only after the environment
// changed through Utils::setEnv (lookups run once per datagram). Configured and table values are never added: the strongest
// wins.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

constexpr uint32_t kImpairmentMagic = 0x5A56494D;
constexpr uint32_t kImpairmentVersion = 1;
constexpr uint32_t kImpairmentEntryCount = 64;
constexpr size_t kImpairmentHeaderBytes = 16;
constexpr size_t kImpairmentEntryBytes = 80;
constexpr size_t kImpairmentKeyBytes = 48;
constexpr size_t kImpairmentTableBytes = kImpairmentHeaderBytes + kImpairmentEntryCount * kImpairmentEntryBytes;

// Halves of an entry.
constexpr int32_t kImpairmentRx = 0;
constexpr int32_t kImpairmentTx = 1;
// Columns.
constexpr int32_t kImpairmentLoss = 0;
constexpr int32_t kImpairmentJitter = 1;
constexpr int32_t kImpairmentError = 2;

// One mapped table file. The process-wide table behind the free functions
// below is one of these; tests make their own on paths of their choosing.
class ImpairmentTable {
public:
    // An entry of the mapped view: 48 key bytes, then six little-endian s32
    // values (rx/tx loss, rx/tx jitter, rx/tx error), then 8 reserved.
    struct Entry;

    ImpairmentTable() = default;
    ImpairmentTable(const ImpairmentTable &) = delete;
    ImpairmentTable &operator=(const ImpairmentTable &) = delete;
    // Unmaps the view. The process-wide table is never destroyed.
    ~ImpairmentTable();

    // Opens (creating it 0600) and maps the file at `path`, through
    // platformOpenRegularFile: a device or FIFO at the path is refused
    // before it is opened. Refuses, with one warning per table, a symbolic
    // link at the name, a link or file another user may have put in a shared
    // folder on the way, a file that is not regular or one that belongs to
    // another user: those leave the table empty for good. Other failures
    // answer false and may be retried.
    bool open(const std::string &path);
    // True when mapped; with `path` empty nothing is opened.
    bool ensureOpen(const std::string &path);
    bool isOpen() const;

    const Entry *findEntry(const char *key) const;
    static int32_t entryValue(const Entry *entry, int32_t half, int32_t column);
    // The largest of max(base, 0) and the values of key1, key2 and "*".
    int32_t lookup(int32_t base, int32_t half, const char *key1, const char *key2, int32_t column) const;

private:
    std::mutex openMutex_;
    unsigned char *view_ = nullptr;  // published once with release order
    std::atomic<bool> refused_{false};
};

// The path of the process-wide table: ZVT_IMPAIR_PATH, or empty when unset.
std::string impairmentTablePath();
bool impairmentOpenTable();
bool impairmentEnsureOpen();
int32_t impairmentLookup(int32_t base, int32_t half, const char *key1, const char *key2, int32_t column);
int32_t impairmentLossPercent(int32_t base, int32_t half, const char *key);
int32_t impairmentJitterMs(int32_t base, int32_t half, const char *key);
int32_t impairmentDropPercent(int32_t base, int32_t half, const char *key);
int32_t impairmentLossPercentForKeys(int32_t base, int32_t half, const char *key1, const char *key2);
