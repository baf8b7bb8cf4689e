#include "timelines/judged_file_vfs.h"

#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include "foundation/tagged_log.h"
#include "platform/regular_file.h"

namespace {

inline constexpr char kDatabaseLogTag[] = "Database";
using DatabaseLog = TaggedLog<kDatabaseLogTag>;

using SystemOpen = int (*)(const char *, int, int);

// The open the unix VFS called before this one took its place.
std::atomic<SystemOpen> systemOpen{nullptr};

// Why the last open judged in a scope was refused.
enum class Refusal : uint8_t { none, notRegular, link, foreignOwner };

// Judges the opens of the thread it lives on while it lives (one xOpen or
// xShmMap of this VFS), and keeps why one was refused.
class JudgingScope {
public:
    explicit JudgingScope(bool judge) : previous_(current_) {
        if (judge) current_ = this;
    }
    ~JudgingScope() { current_ = previous_; }
    JudgingScope(const JudgingScope &) = delete;
    JudgingScope &operator=(const JudgingScope &) = delete;

    static JudgingScope *current() { return current_; }

    void refuse(Refusal refusal, uint32_t fileType, uid_t owner) {
        refusal_ = refusal;
        fileType_ = fileType;
        owner_ = owner;
    }
    bool refused() const { return refusal_ != Refusal::none; }
    std::string reason() const {
        switch (refusal_) {
            case Refusal::notRegular:
                return platformNotRegularFileReason(fileType_);
            case Refusal::link:
                return "it is a symbolic link, which is not followed";
            case Refusal::foreignOwner:
                return "it is owned by uid " + std::to_string(owner_) + ", not this engine's user (uid " +
                       std::to_string(geteuid()) + ")";
            default:
                return {};
        }
    }

private:
    // A plain pointer: a thread_local of a library that may be loaded late
    // must stay small and need no constructor.
    static thread_local JudgingScope *current_;
    JudgingScope *previous_;
    Refusal refusal_ = Refusal::none;
    uint32_t fileType_ = 0;
    uid_t owner_ = 0;
};

thread_local JudgingScope *JudgingScope::current_ = nullptr;

// Fails an open judged in `scope` for `refusal`; the file, when opened, is
// closed unread.
int refuseOpen(JudgingScope &scope, int fd, Refusal refusal, uint32_t fileType, uid_t owner) {
    if (fd >= 0) close(fd);
    scope.refuse(refusal, fileType, owner);
    errno = EPERM;
    return -1;
}

// Takes the place of open(2) among the unix VFS's system calls. Outside a
// judging scope, and for the "/dev/null" the unix VFS opens itself to fill
// a standard descriptor left closed, it is the system's open.
int judgedSystemOpen(const char *path, int flags, int mode) {
    const SystemOpen open = systemOpen.load();
    JudgingScope *scope = JudgingScope::current();
    if (scope == nullptr || path == nullptr || std::strcmp(path, "/dev/null") == 0) return open(path, flags, mode);
    // A device is refused without being opened: a driver may act on the
    // open itself.
    struct stat st {};
    if (lstat(path, &st) == 0) {
        if (S_ISLNK(st.st_mode)) return refuseOpen(*scope, -1, Refusal::link, S_IFLNK, st.st_uid);
        if (!S_ISREG(st.st_mode)) return refuseOpen(*scope, -1, Refusal::notRegular, st.st_mode & S_IFMT, st.st_uid);
    }
    const int fd = open(path, flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        if (errno == ELOOP) return refuseOpen(*scope, -1, Refusal::link, S_IFLNK, 0);
        return -1;
    }
    if (fstat(fd, &st) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) return refuseOpen(*scope, fd, Refusal::notRegular, st.st_mode & S_IFMT, st.st_uid);
    if (st.st_uid != geteuid()) return refuseOpen(*scope, fd, Refusal::foreignOwner, S_IFREG, st.st_uid);
    const int status = fcntl(fd, F_GETFL);
    if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

const char *kindOf(int flags) {
    if ((flags & SQLITE_OPEN_MAIN_DB) != 0) return "database file";
    if ((flags & SQLITE_OPEN_MAIN_JOURNAL) != 0) return "journal";
    if ((flags & SQLITE_OPEN_WAL) != 0) return "write-ahead log";
    if ((flags & SQLITE_OPEN_SUPER_JOURNAL) != 0) return "super-journal";
    return "file";
}

void logRefusal(const char *kind, const std::string &file, const JudgingScope &scope) {
    DatabaseLog::errorRepeated("database: the %s '%s' is refused: %s; the statements that need it fail while it "
                               "is there",
                               kind, file.c_str(), scope.reason().c_str());
}

sqlite3_vfs *unixVfs = nullptr;

// False, with a line, when "open" among the unix VFS's system calls is no
// longer this one (a host reset it): nothing would be judged, so nothing is
// opened.
bool judgingInPlace() {
    if (unixVfs->xGetSystemCall(unixVfs, "open") == reinterpret_cast<sqlite3_syscall_ptr>(&judgedSystemOpen)) {
        return true;
    }
    DatabaseLog::errorRepeated("database: SQLite's system call \"open\" was changed since the engine took it over "
                               "to judge the database's files: no file of a database is opened");
    return false;
}

// A file of this VFS: the unix VFS's own file follows it in the same
// allocation (szOsFile covers both).
struct JudgedFile {
    sqlite3_file base;
    sqlite3_file *real;
    // SQLite keeps the name it opened the file by until xClose.
    const char *name;
};

sqlite3_file *realOf(sqlite3_file *file) { return reinterpret_cast<JudgedFile *>(file)->real; }

int fileClose(sqlite3_file *file) {
    sqlite3_file *real = realOf(file);
    const int result = real->pMethods != nullptr ? real->pMethods->xClose(real) : SQLITE_OK;
    file->pMethods = nullptr;
    return result;
}
int fileRead(sqlite3_file *file, void *buffer, int amount, sqlite3_int64 offset) {
    sqlite3_file *real = realOf(file);
    return real->pMethods->xRead(real, buffer, amount, offset);
}
int fileWrite(sqlite3_file *file, const void *buffer, int amount, sqlite3_int64 offset) {
    sqlite3_file *real = realOf(file);
    return real->pMethods->xWrite(real, buffer, amount, offset);
}
int fileTruncate(sqlite3_file *file, sqlite3_int64 size) {
    sqlite3_file *real = realOf(file);
    return real->pMethods->xTruncate(real, size);
}
int fileSync(sqlite3_file *file, int flags) {
    sqlite3_file *real = realOf(file);
    return real->pMethods->xSync(real, flags);
}
int fileSize(sqlite3_file *file, sqlite3_int64 *size) {
    sqlite3_file *real = realOf(file);
    return real->pMethods->xFileSize(real, size);
}
int fileLock(sqlite3_file *file, int level) {
    sqlite3_file *real = realOf(file);
    return real->pMethods->xLock(real, level);
}
int fileUnlock(sqlite3_file *file, int level) {
    sqlite3_file *real = realOf(file);
    return real->pMethods->xUnlock(real, level);
}
int fileCheckReservedLock(sqlite3_file *file, int *result) {
    sqlite3_file *real = realOf(file);
    return real->pMethods->xCheckReservedLock(real, result);
}
int fileControl(sqlite3_file *file, int op, void *argument) {
    sqlite3_file *real = realOf(file);
    return real->pMethods->xFileControl(real, op, argument);
}
int fileSectorSize(sqlite3_file *file) {
    sqlite3_file *real = realOf(file);
    return real->pMethods->xSectorSize(real);
}
int fileDeviceCharacteristics(sqlite3_file *file) {
    sqlite3_file *real = realOf(file);
    return real->pMethods->xDeviceCharacteristics(real);
}
// The unix VFS opens the shared-memory index ("<database>-shm") by name at
// the first map of a write-ahead log's database.
int fileShmMap(sqlite3_file *file, int page, int pageSize, int extend, void volatile **map) {
    auto *judged = reinterpret_cast<JudgedFile *>(file);
    sqlite3_file *real = judged->real;
    if (!judgingInPlace()) return SQLITE_IOERR_SHMOPEN;
    JudgingScope scope(true);
    const int result = real->pMethods->xShmMap(real, page, pageSize, extend, map);
    if (scope.refused()) {
        logRefusal("shared-memory index", std::string(judged->name != nullptr ? judged->name : "") + "-shm", scope);
    }
    return result;
}
int fileShmLock(sqlite3_file *file, int offset, int count, int flags) {
    sqlite3_file *real = realOf(file);
    return real->pMethods->xShmLock(real, offset, count, flags);
}
void fileShmBarrier(sqlite3_file *file) {
    sqlite3_file *real = realOf(file);
    real->pMethods->xShmBarrier(real);
}
int fileShmUnmap(sqlite3_file *file, int deleteFlag) {
    sqlite3_file *real = realOf(file);
    return real->pMethods->xShmUnmap(real, deleteFlag);
}
int fileFetch(sqlite3_file *file, sqlite3_int64 offset, int amount, void **pointer) {
    sqlite3_file *real = realOf(file);
    return real->pMethods->xFetch(real, offset, amount, pointer);
}
int fileUnfetch(sqlite3_file *file, sqlite3_int64 offset, void *pointer) {
    sqlite3_file *real = realOf(file);
    return real->pMethods->xUnfetch(real, offset, pointer);
}

// One table per version of the unix file's own methods, so that SQLite
// asks this file for no method that file lacks.
constexpr sqlite3_io_methods methodsOfVersion(int version) {
    return {version,
            fileClose,
            fileRead,
            fileWrite,
            fileTruncate,
            fileSync,
            fileSize,
            fileLock,
            fileUnlock,
            fileCheckReservedLock,
            fileControl,
            fileSectorSize,
            fileDeviceCharacteristics,
            version >= 2 ? fileShmMap : nullptr,
            version >= 2 ? fileShmLock : nullptr,
            version >= 2 ? fileShmBarrier : nullptr,
            version >= 2 ? fileShmUnmap : nullptr,
            version >= 3 ? fileFetch : nullptr,
            version >= 3 ? fileUnfetch : nullptr};
}
constexpr sqlite3_io_methods kMethods[] = {methodsOfVersion(1), methodsOfVersion(2), methodsOfVersion(3)};

sqlite3_vfs *unixOf(sqlite3_vfs *vfs) { return static_cast<sqlite3_vfs *>(vfs->pAppData); }

int vfsOpen(sqlite3_vfs *vfs, sqlite3_filename name, sqlite3_file *file, int flags, int *outFlags) {
    sqlite3_vfs *unix = unixOf(vfs);
    auto *judged = reinterpret_cast<JudgedFile *>(file);
    judged->base.pMethods = nullptr;
    judged->real = reinterpret_cast<sqlite3_file *>(judged + 1);
    judged->real->pMethods = nullptr;
    judged->name = name;
    if (name != nullptr && !judgingInPlace()) return SQLITE_CANTOPEN;
    int result = SQLITE_OK;
    {
        JudgingScope scope(name != nullptr);
        result = unix->xOpen(unix, name, judged->real, flags, outFlags);
        if (scope.refused()) logRefusal(kindOf(flags), name, scope);
    }
    if (const sqlite3_io_methods *methods = judged->real->pMethods) {
        const int version = methods->iVersion < 1 ? 1 : (methods->iVersion > 3 ? 3 : methods->iVersion);
        judged->base.pMethods = &kMethods[version - 1];
    }
    return result;
}

int vfsDelete(sqlite3_vfs *vfs, const char *name, int syncDirectory) {
    return unixOf(vfs)->xDelete(unixOf(vfs), name, syncDirectory);
}
int vfsAccess(sqlite3_vfs *vfs, const char *name, int flags, int *result) {
    return unixOf(vfs)->xAccess(unixOf(vfs), name, flags, result);
}
int vfsFullPathname(sqlite3_vfs *vfs, const char *name, int size, char *out) {
    return unixOf(vfs)->xFullPathname(unixOf(vfs), name, size, out);
}
void *vfsDlOpen(sqlite3_vfs *vfs, const char *name) { return unixOf(vfs)->xDlOpen(unixOf(vfs), name); }
void vfsDlError(sqlite3_vfs *vfs, int size, char *message) { unixOf(vfs)->xDlError(unixOf(vfs), size, message); }
void (*vfsDlSym(sqlite3_vfs *vfs, void *handle, const char *symbol))(void) {
    return unixOf(vfs)->xDlSym(unixOf(vfs), handle, symbol);
}
void vfsDlClose(sqlite3_vfs *vfs, void *handle) { unixOf(vfs)->xDlClose(unixOf(vfs), handle); }
int vfsRandomness(sqlite3_vfs *vfs, int size, char *out) { return unixOf(vfs)->xRandomness(unixOf(vfs), size, out); }
int vfsSleep(sqlite3_vfs *vfs, int microseconds) { return unixOf(vfs)->xSleep(unixOf(vfs), microseconds); }
int vfsCurrentTime(sqlite3_vfs *vfs, double *now) { return unixOf(vfs)->xCurrentTime(unixOf(vfs), now); }
int vfsGetLastError(sqlite3_vfs *vfs, int size, char *message) {
    return unixOf(vfs)->xGetLastError(unixOf(vfs), size, message);
}
int vfsCurrentTimeInt64(sqlite3_vfs *vfs, sqlite3_int64 *now) {
    return unixOf(vfs)->xCurrentTimeInt64(unixOf(vfs), now);
}

bool registerVfs() {
    sqlite3_vfs *unix = sqlite3_vfs_find("unix");
    if (unix == nullptr || unix->iVersion < 3 || unix->xGetSystemCall == nullptr || unix->xSetSystemCall == nullptr ||
        unix->xCurrentTimeInt64 == nullptr) {
        DatabaseLog::error("database: SQLite has no \"unix\" VFS whose opens can be judged; no file database is "
                           "opened");
        return false;
    }
    const auto current = reinterpret_cast<SystemOpen>(unix->xGetSystemCall(unix, "open"));
    if (current == nullptr) {
        DatabaseLog::error("database: SQLite's \"unix\" VFS gives no \"open\" to judge; no file database is opened");
        return false;
    }
    systemOpen = current;
    unixVfs = unix;
    // Taken over before the VFS is there to use it: no judging scope is
    // open yet, so every open goes on to the system's.
    if (unix->xSetSystemCall(unix, "open", reinterpret_cast<sqlite3_syscall_ptr>(&judgedSystemOpen)) != SQLITE_OK) {
        DatabaseLog::error("database: SQLite's \"unix\" VFS refuses to have \"open\" judged; no file database is "
                           "opened");
        return false;
    }
    static sqlite3_vfs vfs{};
    vfs.iVersion = 2;
    vfs.szOsFile = static_cast<int>(sizeof(JudgedFile)) + unix->szOsFile;
    vfs.mxPathname = unix->mxPathname;
    vfs.zName = JudgedFileVfs::kName;
    vfs.pAppData = unix;
    vfs.xOpen = vfsOpen;
    vfs.xDelete = vfsDelete;
    vfs.xAccess = vfsAccess;
    vfs.xFullPathname = vfsFullPathname;
    vfs.xDlOpen = vfsDlOpen;
    vfs.xDlError = vfsDlError;
    vfs.xDlSym = vfsDlSym;
    vfs.xDlClose = vfsDlClose;
    vfs.xRandomness = vfsRandomness;
    vfs.xSleep = vfsSleep;
    vfs.xCurrentTime = vfsCurrentTime;
    vfs.xGetLastError = vfsGetLastError;
    vfs.xCurrentTimeInt64 = vfsCurrentTimeInt64;
    if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) {
        DatabaseLog::error("database: SQLite refuses the VFS \"%s\"; no file database is opened", JudgedFileVfs::kName);
        return false;
    }
    return true;
}

}  // namespace

const char *JudgedFileVfs::name() {
    static const bool registered = registerVfs();
    return registered ? kName : nullptr;
}
