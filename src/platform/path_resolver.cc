#include "platform/path_resolver.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>

namespace {

// As the kernel's own bound on the links one resolution follows.
constexpr int kMaxLinksFollowed = 40;
// PROC_SUPER_MAGIC (linux/magic.h).
constexpr long kProcFileSystem = 0x9fa0;

int openPath(int at, const char *name, int extraFlags) { return ::openat(at, name, O_PATH | O_CLOEXEC | extraFlags); }

// The names of a path, the next one last. A path that ends in "/" names a
// folder: it ends in "." here, so that a file there is refused as the
// system refuses it (ENOTDIR).
std::vector<std::string> pendingNames(const std::string &text) {
    std::vector<std::string> names;
    size_t begin = 0;
    while (begin < text.size()) {
        const size_t end = std::min(text.find('/', begin), text.size());
        if (end > begin) names.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    if (!text.empty() && text.back() == '/' && !names.empty()) names.emplace_back(".");
    std::reverse(names.begin(), names.end());
    return names;
}

std::string joined(const std::string &folder, const std::string &name) {
    if (folder == "/") return "/" + name;
    return folder + "/" + name;
}

std::string parentText(const std::string &text) {
    if (text == "/") return text;
    const size_t slash = text.rfind('/');
    const std::string last = slash == std::string::npos ? text : text.substr(slash + 1);
    if (last == "." || last == "..") return text + "/..";
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : text.substr(0, slash);
}

std::string modeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

bool onProc(int fd) {
    struct statfs info {};
    return ::fstatfs(fd, &info) == 0 && info.f_type == kProcFileSystem;
}

}  // namespace

std::string platformRefusedLink(const struct stat &folder, const std::string &folderText, const struct stat &link,
                                const std::string &linkText) {
    if ((folder.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return {};
    if (link.st_uid == ::geteuid() || link.st_uid == folder.st_uid) return {};
    return "the link '" + linkText + "' is owned by uid " + std::to_string(link.st_uid) +
           ", neither this process's user (uid " + std::to_string(::geteuid()) + ") nor the owner (uid " +
           std::to_string(folder.st_uid) + ") of the folder '" + folderText + "' (mode " + modeText(folder.st_mode) +
           ") that holds it, which others may write: the system follows no such link, as that user could point it "
           "anywhere";
}

PathResolver::~PathResolver() {
    if (current_ >= 0) ::close(current_);
    for (const Folder &folder : linkFolders_) ::close(folder.fd);
}

void PathResolver::enter(int fd, std::string text) {
    if (current_ >= 0) ::close(current_);
    current_ = fd;
    currentText_ = std::move(text);
}

void PathResolver::fail(int error, const std::string &missing) {
    systemError_ = error;
    if (error == ENOENT) missingFolder_ = missing;
}

bool PathResolver::resolve(const char *path, LastLink lastLink) {
    if (current_ >= 0) ::close(current_);
    current_ = -1;
    for (const Folder &folder : linkFolders_) ::close(folder.fd);
    linkFolders_.clear();
    name_.clear();
    systemLink_ = false;
    linksFollowed_ = 0;
    systemError_ = 0;
    refusal_.clear();
    missingFolder_.clear();
    followLast_ = lastLink == LastLink::follow;
    if (path == nullptr || path[0] == '\0') {
        systemError_ = path == nullptr ? EINVAL : ENOENT;
        return false;
    }
    const std::string text = path;
    std::string startText = "/";
    if (text[0] != '/') {
        char working[PATH_MAX];
        startText = ::getcwd(working, sizeof working) != nullptr ? working : ".";
    }
    const int start = openPath(AT_FDCWD, text[0] == '/' ? "/" : ".", O_DIRECTORY);
    if (start < 0) {
        systemError_ = errno;
        return false;
    }
    enter(start, startText);
    pending_ = pendingNames(text);
    return walk();
}

bool PathResolver::followLastName() {
    if (name_.empty()) return false;
    pending_.push_back(name_);
    name_.clear();
    systemLink_ = false;
    return walk();
}

bool PathResolver::walk() {
    while (!pending_.empty()) {
        const std::string part = pending_.back();
        const bool last = pending_.size() == 1;
        const int next = openPath(current_, part.c_str(), O_NOFOLLOW);
        if (next < 0) {
            if (last && errno == ENOENT) break;  // a name that may be created
            fail(errno, joined(currentText_, part));
            return false;
        }
        struct stat info {};
        if (::fstat(next, &info) != 0) {
            fail(errno);
            ::close(next);
            return false;
        }
        if (S_ISLNK(info.st_mode) && (!last || followLast_)) {
            const bool followed = throughLink(next, info, part, last);
            ::close(next);
            if (!followed) return false;
            if (systemLink_) return true;
            continue;
        }
        if (last) {
            ::close(next);
            break;
        }
        if (!S_ISDIR(info.st_mode)) {
            ::close(next);
            fail(ENOTDIR);
            return false;
        }
        enter(next, part == "." ? currentText_ : part == ".." ? parentText(currentText_) : joined(currentText_, part));
        pending_.pop_back();
    }
    if (pending_.empty()) {
        // The path named the folder reached ("/", or a link to a folder
        // whose text ends in "/").
        name_ = ".";
        return true;
    }
    name_ = pending_.back();
    pending_.pop_back();
    return true;
}

bool PathResolver::throughLink(int linkFd, const struct stat &link, const std::string &part, bool last) {
    if (onProc(current_)) {
        if (last) {
            name_ = part;
            pending_.pop_back();
            systemLink_ = true;
            return true;
        }
        const int next = openPath(current_, part.c_str(), O_DIRECTORY);
        if (next < 0) {
            fail(errno, joined(currentText_, part));
            return false;
        }
        enter(next, joined(currentText_, part));
        pending_.pop_back();
        return true;
    }
    struct stat folder {};
    if (::fstat(current_, &folder) != 0) {
        fail(errno);
        return false;
    }
    refusal_ = platformRefusedLink(folder, currentText_, link, joined(currentText_, part));
    if (!refusal_.empty()) {
        fail(EACCES);
        return false;
    }
    if (++linksFollowed_ > kMaxLinksFollowed) {
        fail(ELOOP);
        return false;
    }
    char target[PATH_MAX];
    const ssize_t length = ::readlinkat(linkFd, "", target, sizeof target);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof target) {
        fail(length < 0 ? errno : ENAMETOOLONG);
        return false;
    }
    const int holder = ::fcntl(current_, F_DUPFD_CLOEXEC, 0);
    if (holder < 0) {
        fail(errno);
        return false;
    }
    linkFolders_.push_back({holder, currentText_});
    pending_.pop_back();
    const std::string text(target, static_cast<size_t>(length));
    const std::vector<std::string> names = pendingNames(text);
    pending_.insert(pending_.end(), names.begin(), names.end());
    if (text[0] == '/') {
        const int root = openPath(AT_FDCWD, "/", O_DIRECTORY);
        if (root < 0) {
            fail(errno);
            return false;
        }
        enter(root, "/");
    }
    return true;
}

std::vector<PathResolver::Folder> PathResolver::decidingFolders() const {
    std::vector<Folder> folders;
    if (current_ >= 0) folders.push_back({current_, currentText_});
    folders.insert(folders.end(), linkFolders_.begin(), linkFolders_.end());
    return folders;
}

std::string PathResolver::folderOthersMayChange() const {
    std::set<std::pair<dev_t, ino_t>> judged;
    for (const Folder &start : decidingFolders()) {
        int fd = ::fcntl(start.fd, F_DUPFD_CLOEXEC, 0);
        std::string text = start.text;
        std::string found;
        while (fd >= 0 && found.empty()) {
            struct stat info {};
            if (::fstat(fd, &info) != 0 || !judged.insert({info.st_dev, info.st_ino}).second) break;
            if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0) {
                found = "the folder '" + text + "' (mode " + modeText(info.st_mode) +
                        ") may be written by other users and has no sticky bit";
            } else if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
                found = "the folder '" + text + "' is owned by uid " + std::to_string(info.st_uid) +
                        ", neither root nor this process's user (uid " + std::to_string(::geteuid()) + ")";
            }
            // The root's ".." is the root itself, judged already.
            const int parent = openPath(fd, "..", O_DIRECTORY);
            ::close(fd);
            fd = parent;
            text = parentText(text);
        }
        if (fd >= 0) ::close(fd);
        if (!found.empty()) return found;
    }
    return {};
}

int platformOpenFolder(const char *path, std::string *reason) {
    PathResolver resolver;
    int fd = -1;
    int error = 0;
    if (resolver.resolve(path, PathResolver::LastLink::follow)) {
        const int noFollow = resolver.lastIsSystemLink() ? 0 : O_NOFOLLOW;
        fd = ::openat(resolver.folder(), resolver.name().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | noFollow);
        // A link put at the name since it was resolved is not followed.
        error = fd < 0 ? (errno == ELOOP ? ENOTDIR : errno) : 0;
    } else {
        error = resolver.systemError();
    }
    if (fd < 0 && reason != nullptr) {
        *reason = !resolver.refusal().empty() ? resolver.refusal() : std::string(std::strerror(error));
    }
    if (fd < 0) errno = error;
    return fd;
}
