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
sqlite3_vfs *unixOf(sqlite3_vfs *vfs) { return static_cast<sqlite3_vfs *>(vfs->pAppData); }

// A method of a judged file or of this VFS that only calls the same method
// of the unix file or VFS it stands in for: all but the open, the close and
// the shared-memory map, below.
template <auto Method>
struct Forwarded;
template <typename R, typename... Args, R (*sqlite3_io_methods::*Method)(sqlite3_file *, Args...)>
struct Forwarded<Method> {
    static R call(sqlite3_file *file, Args... args) {
        sqlite3_file *real = realOf(file);
        return (real->pMethods->*Method)(real, args...);
    }
};
template <typename R, typename... Args, R (*sqlite3_vfs::*Method)(sqlite3_vfs *, Args...)>
struct Forwarded<Method> {
    static R call(sqlite3_vfs *vfs, Args... args) {
        sqlite3_vfs *unix = unixOf(vfs);
        return (unix->*Method)(unix, args...);
    }
};
template <auto Method>
constexpr auto forwarded = &Forwarded<Method>::call;
using IoMethods = sqlite3_io_methods;

int fileClose(sqlite3_file *file) {
    sqlite3_file *real = realOf(file);
    const int result = real->pMethods != nullptr ? real->pMethods->xClose(real) : SQLITE_OK;
    file->pMethods = nullptr;
    return result;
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

// One table per version of the unix file's own methods, so that SQLite
// asks this file for no method that file lacks.
constexpr sqlite3_io_methods methodsOfVersion(int version) {
    return {version,
            fileClose,
            forwarded<&IoMethods::xRead>,
            forwarded<&IoMethods::xWrite>,
            forwarded<&IoMethods::xTruncate>,
            forwarded<&IoMethods::xSync>,
            forwarded<&IoMethods::xFileSize>,
            forwarded<&IoMethods::xLock>,
            forwarded<&IoMethods::xUnlock>,
            forwarded<&IoMethods::xCheckReservedLock>,
            forwarded<&IoMethods::xFileControl>,
            forwarded<&IoMethods::xSectorSize>,
            forwarded<&IoMethods::xDeviceCharacteristics>,
            version >= 2 ? fileShmMap : nullptr,
            version >= 2 ? forwarded<&IoMethods::xShmLock> : nullptr,
            version >= 2 ? forwarded<&IoMethods::xShmBarrier> : nullptr,
            version >= 2 ? forwarded<&IoMethods::xShmUnmap> : nullptr,
            version >= 3 ? forwarded<&IoMethods::xFetch> : nullptr,
            version >= 3 ? forwarded<&IoMethods::xUnfetch> : nullptr};
}
constexpr sqlite3_io_methods kMethods[] = {methodsOfVersion(1), methodsOfVersion(2), methodsOfVersion(3)};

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
    vfs.xDelete = forwarded<&sqlite3_vfs::xDelete>;
    vfs.xAccess = forwarded<&sqlite3_vfs::xAccess>;
    vfs.xFullPathname = forwarded<&sqlite3_vfs::xFullPathname>;
    vfs.xDlOpen = forwarded<&sqlite3_vfs::xDlOpen>;
    vfs.xDlError = forwarded<&sqlite3_vfs::xDlError>;
    vfs.xDlSym = forwarded<&sqlite3_vfs::xDlSym>;
    vfs.xDlClose = forwarded<&sqlite3_vfs::xDlClose>;
    vfs.xRandomness = forwarded<&sqlite3_vfs::xRandomness>;
    vfs.xSleep = forwarded<&sqlite3_vfs::xSleep>;
    vfs.xCurrentTime = forwarded<&sqlite3_vfs::xCurrentTime>;
    vfs.xGetLastError = forwarded<&sqlite3_vfs::xGetLastError>;
    vfs.xCurrentTimeInt64 = forwarded<&sqlite3_vfs::xCurrentTimeInt64>;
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
