/*
 * Turns a path into an owned folder descriptor and does the later file work through it. hold() and
 * open() resolve a whole path, child() goes one name further down from a held folder, and all
 * three hand the descriptor to a new object whose destructor closes it. Failures come back as
 * errno values: returned, put in a result's systemError, or left in errno. Two process-wide hooks,
 * null until a test sets them, replace the fstat of removed() or fail chosen steps before the
 * system is asked.
 */
#include "platform/held_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/path_resolver.h"

namespace {

// 0 covers DT_UNKNOWN, which some file systems give in place of a type, and tells list() to ask
// fstatat instead.
mode_t typeOfEntry(unsigned char type) {
    switch (type) {
        case DT_REG:
            return S_IFREG;
        case DT_DIR:
            return S_IFDIR;
        case DT_LNK:
            return S_IFLNK;
        case DT_FIFO:
            return S_IFIFO;
        case DT_SOCK:
            return S_IFSOCK;
        case DT_CHR:
            return S_IFCHR;
        case DT_BLK:
            return S_IFBLK;
        default:
            return 0;
    }
}

std::string reasonOf(const PathResolver &resolver) {
    return !resolver.refusal().empty() ? resolver.refusal() : std::string(std::strerror(resolver.systemError()));
}

// Stored with release and loaded with acquire, so what a test set up before installing a hook is
// visible to the thread that calls it.
std::atomic<HeldFolder::StatusLook> statusLook{nullptr};
std::atomic<HeldFolder::FolderFault> folderFault{nullptr};

// The errno a test's fault gives the step, or 0.
int injectedFault(HeldFolder::FolderStep step, const std::string &path) {
    // Loaded once, so a hook taken away between the null check and the call cannot lead to a call
    // through null.
    const HeldFolder::FolderFault fault = folderFault.load(std::memory_order_acquire);
    return fault != nullptr ? fault(step, path) : 0;
}

}  // namespace

std::unique_ptr<HeldFolder> HeldFolder::hold(const std::string &path, mode_t makeMode, std::string *reason,
                                             int *systemError) {
    PathResolver resolver;
    // An empty path is answered here with ENOENT and never reaches the resolver, so the lines
    // below must not ask the resolver about it.
    if (path.empty() || !resolver.makeFolders(path.c_str(), makeMode)) {
        if (reason != nullptr) *reason = path.empty() ? std::string(std::strerror(ENOENT)) : reasonOf(resolver);
        if (systemError != nullptr) *systemError = path.empty() ? ENOENT : resolver.systemError();
        return nullptr;
    }
    if (systemError != nullptr) *systemError = 0;
    return std::unique_ptr<HeldFolder>(new HeldFolder(resolver.takeFolder(), path));
}

std::unique_ptr<HeldFolder> HeldFolder::open(const std::string &path, std::string *reason, int *systemError) {
    const int injected = injectedFault(FolderStep::open, path);
    const int fd = injected != 0 ? -1 : platformOpenFolder(path.c_str(), reason, true);
    // errno is read at once, before a later call can change it. With an injected EMFILE nothing is
    // opened, fd is -1 and error is EMFILE.
    const int error = fd >= 0 ? 0 : injected != 0 ? injected : errno;
    if (systemError != nullptr) *systemError = error;
    if (fd < 0) {
        if (injected != 0 && reason != nullptr) *reason = std::strerror(injected);
        // Set last, since making the reason text may itself change errno.
        errno = error;
        return nullptr;
    }
    return std::unique_ptr<HeldFolder>(new HeldFolder(fd, path));
}

HeldFolder::~HeldFolder() {
    if (fd_ >= 0) ::close(fd_);
}

std::string HeldFolder::pathOf(const std::string &name) const {
    // The root already ends in a slash: "/" and "a" give "/a", while "/srv" and "a" give "/srv/a".
    return path_ == "/" ? "/" + name : path_ + "/" + name;
}

std::unique_ptr<HeldFolder> HeldFolder::child(const std::string &name, int *systemError) const {
    int error = 0;
    int fd = -1;
    // O_NOFOLLOW guards only the last part of a path, so a name of several parts must be refused
    // before openat.
    if (!platformIsSingleName(name.c_str())) {
        error = EINVAL;
    } else if ((error = injectedFault(FolderStep::enter, pathOf(name))) == 0) {
        // With O_PATH, O_NOFOLLOW alone would open a link itself; O_DIRECTORY makes that fail.
        fd = ::openat(fd_, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) error = errno;
    }
    if (systemError != nullptr) *systemError = error;
    if (fd < 0) {
        errno = error;
        return nullptr;
    }
    return std::unique_ptr<HeldFolder>(new HeldFolder(fd, pathOf(name)));
}

bool HeldFolder::noFolderAt(int systemError) {
    // ELOOP: a link at the name, which is never followed (O_NOFOLLOW).
    return systemError == ENOENT || systemError == ENOTDIR || systemError == ELOOP || systemError == EINVAL;
}

bool HeldFolder::removed() const {
    struct stat status {};
    const StatusLook look = statusLook.load(std::memory_order_acquire);
    // A hook must set errno when it fails, as fstat does, because the next line reads it.
    const int result = look != nullptr ? look(fd_, &status) : ::fstat(fd_, &status);
    return goneByLook(result == 0 ? 0 : errno, status);
}

bool HeldFolder::goneByLook(int lookError, const struct stat &status) {
    if (lookError == 0) return status.st_nlink == 0;
    return lookError == ESTALE || lookError == ENOENT;
}

void HeldFolder::setStatusLookForTesting(StatusLook look) { statusLook.store(look, std::memory_order_release); }

void HeldFolder::setFolderFaultForTesting(FolderFault fault) { folderFault.store(fault, std::memory_order_release); }

// A test's fault for opening the file `name` of the folder, or 0; the path
// is made only while a test has a fault in place, as files open per event.
int HeldFolder::injectedFileFault(const std::string &name) const {
    return folderFault.load(std::memory_order_acquire) != nullptr ? injectedFault(FolderStep::openFile, pathOf(name))
                                                                  : 0;
}

RegularFileOpen HeldFolder::openFile(const std::string &name, RegularFileAccess access, mode_t createMode) const {
    if (const int injected = injectedFileFault(name); injected != 0) {
        RegularFileOpen refused;
        refused.systemError = injected;
        return refused;
    }
    return platformOpenRegularFileAt(fd_, name.c_str(), path_, access, createMode);
}

RegularFileRead HeldFolder::readFile(const std::string &name, uint64_t maxBytes, std::string &bytes) const {
    if (const int injected = injectedFileFault(name); injected != 0) {
        RegularFileRead refused;
        refused.error = RegularFileReadError::cannotOpen;
        refused.systemError = injected;
        return refused;
    }
    return platformReadRegularFileAt(fd_, name.c_str(), path_, maxBytes, bytes);
}

int HeldFolder::rename(const std::string &from, const std::string &to) const {
    // Both names are checked because a slash in either could lead renameat out of the held folder.
    if (!platformIsSingleName(from.c_str()) || !platformIsSingleName(to.c_str())) return EINVAL;
    return ::renameat(fd_, from.c_str(), fd_, to.c_str()) == 0 ? 0 : errno;
}

int HeldFolder::removeFile(const std::string &name) const {
    if (!platformIsSingleName(name.c_str())) return EINVAL;
    return ::unlinkat(fd_, name.c_str(), 0) == 0 ? 0 : errno;
}

int HeldFolder::removeFolder(const std::string &name) const {
    if (!platformIsSingleName(name.c_str())) return EINVAL;
    return ::unlinkat(fd_, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

bool HeldFolder::look(const std::string &name, struct stat &status) const {
    if (!platformIsSingleName(name.c_str())) {
        errno = EINVAL;
        return false;
    }
    return ::fstatat(fd_, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

HeldFolder::Listing HeldFolder::list() const {
    Listing listing;
    if ((listing.systemError = injectedFault(FolderStep::list, path_)) != 0) return listing;
    // The held descriptor cannot be read: its folder is opened to read
    // through it, by no name but its own.
    const int readable = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (readable < 0) {
        listing.systemError = errno;
        return listing;
    }
    DIR *dir = ::fdopendir(readable);
    if (dir == nullptr) {
        // Saved before close() can change it. The descriptor is closed by hand only here: once
        // fdopendir succeeds, it belongs to dir and closedir() closes it.
        listing.systemError = errno;
        ::close(readable);
        return listing;
    }
    for (;;) {
        // readdir leaves errno as it was at the end, and sets it when the
        // reading fails.
        errno = 0;
        const dirent *d = ::readdir(dir);
        if (d == nullptr) {
            listing.systemError = errno;
            break;
        }
        if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
        Entry entry;
        entry.name = d->d_name;
        entry.type = typeOfEntry(d->d_type);
        struct stat status {};
        // A regular file of mode 0100644 masks to 0100000, S_IFREG. When the look fails, say
        // because the name has gone since, the entry stays in the listing with type 0.
        if (entry.type == 0 && ::fstatat(fd_, d->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
            entry.type = status.st_mode & S_IFMT;
        }
        listing.entries.push_back(std::move(entry));
    }
    ::closedir(dir);
    return listing;
}
