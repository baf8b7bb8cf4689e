#include "tavrix/engine/database_in_use_mark.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace {

constexpr char kSuffix[] = ".in-use";

int systemCreate(int folder, const char *name, int flags, mode_t mode) { return openat(folder, name, flags, mode); }

std::atomic<DatabaseInUseMark::CreateFunction> createFunction{&systemCreate};

std::string systemText(int error) { return std::strerror(error); }

}  // namespace

void DatabaseInUseMark::setCreateFunctionForTesting(CreateFunction function) {
    createFunction = function != nullptr ? function : &systemCreate;
}

std::string DatabaseInUseMark::pathFor(const std::string &databaseFile) { return databaseFile + kSuffix; }

bool DatabaseInUseMark::attach(int folder, const std::string &databaseFile, std::string &error) {
    detach();
    path_ = pathFor(databaseFile);
    const size_t slash = path_.rfind('/');
    name_ = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    // Opened to read where it may be, as SQLite opens the folder of its
    // journal, so that fsync takes the mark's name to the disk; a folder this
    // user may only search (SQLite then skips that fsync too) is named
    // through all the same. "." from the folder's own descriptor: no name on
    // the way is looked up again.
    folder_ = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_ < 0 && errno == EACCES) folder_ = fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (folder_ < 0) {
        error = systemText(errno);
        attachError_ = error;
        return false;
    }
    attachError_.clear();
    return true;
}

bool DatabaseInUseMark::folderOpen(std::string &error) const {
    if (folder_ >= 0) return true;
    error = attachError_.empty() ? "its folder is not open" : "its folder cannot be opened: " + attachError_;
    return false;
}

void DatabaseInUseMark::detach() {
    if (folder_ >= 0) close(folder_);
    folder_ = -1;
    attachError_.clear();
}

bool DatabaseInUseMark::present(std::string &error) const {
    if (!folderOpen(error)) return true;
    struct stat st {};
    if (fstatat(folder_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    if (errno == ENOENT) return false;
    error = systemText(errno);
    return true;
}

bool DatabaseInUseMark::make(std::string &error) {
    if (!folderOpen(error)) return false;
    // O_EXCL: nothing already at the name is opened (a link, a FIFO): it is
    // there, and serves as the mark.
    const CreateFunction create = createFunction.load();
    const int fd = create(folder_, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        close(fd);
        // The mark outlasts a host that dies: its name is on the disk before
        // the run writes anything (where the folder could be read).
        fsync(folder_);
        return true;
    }
    if (errno == EEXIST) return true;
    error = systemText(errno);
    return false;
}

bool DatabaseInUseMark::remove(std::string &error) {
    if (!folderOpen(error)) return false;
    if (unlinkat(folder_, name_.c_str(), 0) == 0 || errno == ENOENT) return true;
    error = systemText(errno);
    return false;
}
