/*
 * Resolves a path one name at a time: `pending_` is a stack of the names still to come and
 * `current_` an `O_PATH` descriptor of the folder reached so far. `begin()` clears the state and
 * opens the starting folder, `walk()` takes names off the stack, and `throughLink()` puts the
 * names of a link's target in place of the link. `existingOnly_` decides whether the last name is
 * left in `name_` for the caller or entered like the others. The folders that held followed links
 * stay open, so that the judging methods can examine them and their parents afterwards.
 */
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

// `O_PATH` needs no read permission on the thing opened, and on Linux it can hold a symbolic link
// itself when `O_NOFOLLOW` is added.
int openPath(int at, const char *name, int extraFlags) { return ::openat(at, name, O_PATH | O_CLOEXEC | extraFlags); }

// The names of a path, the next one last. A path that ends in "/" names a
// folder: it ends in "." here, so that a file there is refused as the
// system refuses it (ENOTDIR).
std::vector<std::string> pendingNames(const std::string &text) {
    // Repeated slashes give no empty names: "a//b/" becomes ".", "b", "a", with "a" at the back to
    // be taken first.
    std::vector<std::string> names;
    size_t begin = 0;
    while (begin < text.size()) {
        // With no slash left, `find` gives `npos`, which is cut to the text's size; `begin` then
        // passes the end and the loop stops.
        const size_t end = std::min(text.find('/', begin), text.size());
        if (end > begin) names.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    // A path of slashes alone gets no "." and leaves the list empty, which `walk()` answers with
    // the name ".".
    if (!text.empty() && text.back() == '/' && !names.empty()) names.emplace_back(".");
    std::reverse(names.begin(), names.end());
    return names;
}

std::string joined(const std::string &folder, const std::string &name) {
    if (folder == "/") return "/" + name;
    return folder + "/" + name;
}

// Keeps the text in step with a ".." taken by descriptor: "/a/b" gives "/a", "/a" gives "/", and
// "a" gives ".". A text ending in "." or ".." has no name to cut off, so it grows instead: "."
// gives "./..".
std::string parentText(const std::string &text) {
    if (text == "/") return text;
    const size_t slash = text.rfind('/');
    const std::string last = slash == std::string::npos ? text : text.substr(slash + 1);
    if (last == "." || last == "..") return text + "/..";
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : text.substr(0, slash);
}

std::string modeText(unsigned mode) {
    // Four octal digits and the ending null fit, since the mask drops the file type bits.
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode & 07777);
    return text;
}

// When the file system cannot be told, the answer is false, so the link is held to the ordinary
// ownership rule.
bool onProc(int fd) {
    struct statfs info {};
    return ::fstatfs(fd, &info) == 0 && info.f_type == kProcFileSystem;
}

using Fault = PathResolver::Fault;

Fault folderFault(Fault::Kind kind, const struct stat &folder, const std::string &folderText) {
    Fault fault;
    fault.kind = kind;
    fault.folder = folderText;
    fault.folderOwner = folder.st_uid;
    fault.folderMode = folder.st_mode & 07777;
    return fault;
}

// The rule: the link `linkText` (whose own status is `link`) in the folder
// `folderText` (status `folder`) when the system would not follow it; none
// otherwise.
Fault linkNotFollowed(const struct stat &folder, const std::string &folderText, const struct stat &link,
                      const std::string &linkText) {
    // Both bits must be set for the rule to apply: 1777 goes on to the owner check, while 0777 and
    // 1755 end here. A folder of mode 0777 is left for `renameFault()` to report.
    if ((folder.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return {};
    if (link.st_uid == ::geteuid() || link.st_uid == folder.st_uid) return {};
    Fault fault = folderFault(Fault::Kind::linkNotFollowed, folder, folderText);
    fault.link = linkText;
    fault.linkOwner = link.st_uid;
    return fault;
}

// What lets another user rename what the folder (status `folder`) holds;
// none when nothing does.
Fault renameFault(const struct stat &folder, const std::string &folderText) {
    // Mode 0775 is a fault here; 1777 is not, because the sticky bit keeps users from renaming
    // entries that others own. The mode is tested before the owner, so a folder with both faults
    // is reported as `openToRenames`.
    if ((folder.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (folder.st_mode & S_ISVTX) == 0) {
        return folderFault(Fault::Kind::openToRenames, folder, folderText);
    }
    // The sticky bit does not bind the folder's own owner, who can also change its mode, so
    // ownership counts whatever the mode says.
    if (folder.st_uid != 0 && folder.st_uid != ::geteuid()) {
        return folderFault(Fault::Kind::foreignOwner, folder, folderText);
    }
    return {};
}

}  // namespace

std::string PathResolver::Fault::text(const std::string &user) const {
    const std::string self = std::to_string(::geteuid());
    const std::string where = "the folder '" + folder + "'";
    switch (kind) {
        case Kind::linkNotFollowed:
            return "the link '" + link + "' is owned by uid " + std::to_string(linkOwner) + ", neither " + user +
                   " (uid " + self + ") nor the owner (uid " + std::to_string(folderOwner) + ") of " + where +
                   " (mode " + modeText(folderMode) +
                   ") that holds it, which others may write: the system follows no such link, as that user could "
                   "point it anywhere";
        case Kind::openToRenames:
            return where + " (mode " + modeText(folderMode) + ") may be written by other users and has no sticky bit";
        case Kind::openToNewNames:
            return where + " (mode " + modeText(folderMode) + ") may be written by its group or by others";
        case Kind::foreignOwner:
            return where + " is owned by uid " + std::to_string(folderOwner) + ", neither root nor " + user +
                   " (uid " + self + ")";
        case Kind::unjudged:
            return where + " cannot be judged: " + std::strerror(systemError);
        case Kind::none:
            break;
    }
    return {};
}

// A folder handed out by `takeFolder()` is not closed here, because that call set `current_` to
// -1.
PathResolver::~PathResolver() {
    if (current_ >= 0) ::close(current_);
    for (const Folder &folder : linkFolders_) ::close(folder.fd);
}

// Takes ownership of `fd`. The text comes by value because `walk()` may pass `currentText_`
// itself.
void PathResolver::enter(int fd, std::string text) {
    ++entered_;
    if (current_ >= 0) ::close(current_);
    current_ = fd;
    currentText_ = std::move(text);
}

void PathResolver::fail(int error, const std::string &missing) {
    systemError_ = error;
    if (error == ENOENT) missingFolder_ = missing;
}

// Callers set `existingOnly_` before this runs, as the working folder's branch below reads it.
// `entered_` is not reset, since only its change between two moments is used.
bool PathResolver::begin(const char *path, LastLink lastLink) {
    if (current_ >= 0) ::close(current_);
    current_ = -1;
    currentText_.clear();
    for (const Folder &folder : linkFolders_) ::close(folder.fd);
    linkFolders_.clear();
    pending_.clear();
    name_.clear();
    systemLink_ = false;
    linksFollowed_ = 0;
    systemError_ = 0;
    refusal_.clear();
    linkFault_ = {};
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
        if (::getcwd(working, sizeof working) != nullptr) {
            startText = working;
        } else if (existingOnly_) {
            // The path is used by its text later: one that cannot be told
            // in full is no path to use.
            systemError_ = errno;
            refusal_ = "cannot resolve '" + text + "' from the working directory: " + std::strerror(systemError_);
            return false;
        } else {
            startText = ".";
        }
    }
    // The walk starts from the working folder's descriptor, not from the text `getcwd` gave; that
    // text only serves messages and `realPath()`.
    const int start = openPath(AT_FDCWD, text[0] == '/' ? "/" : ".", O_DIRECTORY);
    if (start < 0) {
        systemError_ = errno;
        return false;
    }
    enter(start, startText);
    pending_ = pendingNames(text);
    return true;
}

bool PathResolver::resolve(const char *path, LastLink lastLink) {
    existingOnly_ = false;
    return begin(path, lastLink) && walk();
}

bool PathResolver::resolveExisting(const char *path) {
    existingOnly_ = true;
    return explained(path, begin(path, LastLink::follow) && walk());
}

// Keeps a more exact refusal set earlier, such as the link rule's text, and writes the general one
// only when there is none.
bool PathResolver::explained(const char *path, bool walked) {
    if (walked) return true;
    if (refusal_.empty()) {
        refusal_ = "cannot resolve '" + std::string(path != nullptr ? path : "") + "': " + std::strerror(systemError_);
    }
    return false;
}

// For "/a/b/c" where only "/a" exists, the first walk stops with "b" and "c" pending. "b" is made
// and entered, the walk stops again at "c", and that is made and entered in turn.
bool PathResolver::makeFolders(const char *path, mode_t mode) {
    if (!resolveExisting(path)) return false;
    while (!pending_.empty()) {
        const std::string part = pending_.back();
        const size_t left = pending_.size();
        const unsigned entered = entered_;
        // `EEXIST` is no failure, as another process may have made the name meanwhile; the walk
        // that follows finds out whether it is a folder.
        if (::mkdirat(current_, part.c_str(), mode) != 0 && errno != EEXIST) {
            systemError_ = errno;
            refusal_ = "cannot make the folder '" + joined(currentText_, part) + "': " + std::strerror(systemError_);
            return false;
        }
        if (!explained(path, walk())) return false;
        // Made or found, it was not entered: it is no folder, or cannot be
        // reached (past 40 links).
        if (entered_ == entered && !pending_.empty() && pending_.size() == left && pending_.back() == part) {
            // Set again here because a walk that stops early in this mode clears the error and
            // reports success.
            systemError_ = ENOTDIR;
            refusal_ = "'" + joined(currentText_, part) + "' is no folder that can be entered";
            return false;
        }
    }
    name_.clear();
    return true;
}

// Judge the folders before this call: afterwards `decidingFolders()` no longer includes the folder
// reached.
int PathResolver::takeFolder() {
    const int fd = current_;
    current_ = -1;
    currentText_.clear();
    return fd;
}

bool PathResolver::followLastName() {
    if (name_.empty()) return false;
    // `current_` is still the folder that holds the name, so the walk can resume there.
    // `linksFollowed_` runs on, which keeps repeated calls under the same bound, and `followLast_`
    // stays as `begin()` set it.
    pending_.push_back(name_);
    name_.clear();
    systemLink_ = false;
    return walk();
}

bool PathResolver::walk() {
    while (!pending_.empty()) {
        const std::string part = pending_.back();
        // Worked out anew for each name, because a link can add more. In "a/l" with `l` leading to
        // "b/c", `l` is last at first; then "b" is not, and "c" is.
        const bool last = !existingOnly_ && pending_.size() == 1;
        // `O_NOFOLLOW` opens a link itself, so its owner and its target are both read from this
        // one descriptor, even if the name is changed meanwhile.
        const int next = openPath(current_, part.c_str(), O_NOFOLLOW);
        if (next < 0) {
            const int error = errno;
            // A name that may be created, or where what exists of the path
            // ends; no descriptor or memory for the step is neither.
            if (!platformLacksResources(error) && (existingOnly_ || (last && error == ENOENT))) break;
            fail(error, joined(currentText_, part));
            return false;
        }
        struct stat info {};
        if (::fstat(next, &info) != 0) {
            // The error is stored before `close`, which may overwrite `errno`.
            fail(errno);
            ::close(next);
            if (existingOnly_ && !platformLacksResources(systemError_)) break;
            return false;
        }
        if (S_ISLNK(info.st_mode) && (!last || followLast_)) {
            const Step step = throughLink(next, info, part, last);
            ::close(next);
            if (step == Step::refused) return false;
            if (step == Step::failed) {
                if (existingOnly_ && !platformLacksResources(systemError_)) break;
                return false;
            }
            // `name_` is already set and nothing is pending; going on to the end of the method
            // would replace the name with ".".
            if (systemLink_) return true;
            continue;
        }
        // The last name was opened only to see whether it is a link. The caller opens it from
        // `folder()`, so even a folder is not entered here.
        if (last) {
            ::close(next);
            break;
        }
        if (!S_ISDIR(info.st_mode)) {
            ::close(next);
            if (existingOnly_) break;
            fail(ENOTDIR);
            return false;
        }
        // `enter()` now owns `next` and closes the folder left behind.
        enter(next, part == "." ? currentText_ : part == ".." ? parentText(currentText_) : joined(currentText_, part));
        pending_.pop_back();
    }
    if (existingOnly_) {
        // What stopped the walk is left to the step that uses the path:
        // it meets the same (a missing name it may make, or the system's
        // own error).
        systemError_ = 0;
        missingFolder_.clear();
        return true;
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

PathResolver::Step PathResolver::throughLink(int linkFd, const struct stat &link, const std::string &part,
                                             bool last) {
    // The folder holding the link decides this branch. Links followed here are neither counted in
    // `linksFollowed_` nor added to `linkFolders_`.
    if (onProc(current_)) {
        if (last) {
            name_ = part;
            pending_.pop_back();
            // Tells the caller to open this name without `O_NOFOLLOW`, as `platformOpenFolder()`
            // does.
            systemLink_ = true;
            return Step::followed;
        }
        // Opened without `O_NOFOLLOW`, so the kernel goes through the link; names remain after it
        // or the mode enters every name, hence `O_DIRECTORY`.
        const int next = openPath(current_, part.c_str(), O_DIRECTORY);
        if (next < 0) {
            fail(errno, joined(currentText_, part));
            return Step::failed;
        }
        enter(next, joined(currentText_, part));
        pending_.pop_back();
        return Step::followed;
    }
    struct stat folder {};
    if (::fstat(current_, &folder) != 0) {
        fail(errno);
        return Step::failed;
    }
    linkFault_ = linkNotFollowed(folder, currentText_, link, joined(currentText_, part));
    if (linkFault_.found()) {
        refusal_ = linkFault_.text();
        fail(EACCES);
        return Step::refused;
    }
    // The fortieth link is still followed and the next one fails with `ELOOP`.
    if (++linksFollowed_ > kMaxLinksFollowed) {
        fail(ELOOP);
        return Step::failed;
    }
    char target[PATH_MAX];
    // An empty name makes `readlinkat` read the link behind `linkFd`, the very one just judged.
    // The result has no ending null, and one that fills the buffer may have been cut short, so it
    // is refused.
    const ssize_t length = ::readlinkat(linkFd, "", target, sizeof target);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof target) {
        fail(length < 0 ? errno : ENAMETOOLONG);
        return Step::failed;
    }
    // A duplicate is kept because `enter()` closes `current_` as the walk moves on, while the
    // judging methods still need this folder later.
    const int holder = ::fcntl(current_, F_DUPFD_CLOEXEC, 0);
    if (holder < 0) {
        fail(errno);
        return Step::failed;
    }
    linkFolders_.push_back({holder, currentText_});
    pending_.pop_back();
    const std::string text(target, static_cast<size_t>(length));
    const std::vector<std::string> names = pendingNames(text);
    // The target's names go on top of what was pending: with "c" left and a link to "../x", the
    // walk takes "..", then "x", then "c".
    pending_.insert(pending_.end(), names.begin(), names.end());
    // An absolute target starts again from the root; a relative one goes on from the folder that
    // holds the link, which is still `current_`.
    if (text[0] == '/') {
        const int root = openPath(AT_FDCWD, "/", O_DIRECTORY);
        if (root < 0) {
            fail(errno);
            return Step::failed;
        }
        enter(root, "/");
    }
    return Step::followed;
}

std::string PathResolver::realPath() const {
    std::string text = currentText_;
    // Read from the back, where the next name is: "/srv" with "logs" and then "new.db" to come
    // gives "/srv/logs/new.db".
    for (auto name = pending_.rbegin(); name != pending_.rend(); ++name) {
        if (*name != ".") text = joined(text, *name);
    }
    return text;
}

// The descriptors are lent, not duplicated: they stay the resolver's and must not be closed
// through this list. The folder reached comes first, so its faults are reported before those of
// link folders.
std::vector<PathResolver::Folder> PathResolver::decidingFolders() const {
    std::vector<Folder> folders;
    if (current_ >= 0) folders.push_back({current_, currentText_});
    folders.insert(folders.end(), linkFolders_.begin(), linkFolders_.end());
    return folders;
}

PathResolver::Fault PathResolver::firstOpenToRenames() const {
    // A folder that cannot be looked at is a fault too: taken for a folder
    // nobody may change, it would let the caller use a path it never judged.
    const auto unjudged = [](int error, const std::string &text) {
        Fault fault;
        fault.kind = Fault::Kind::unjudged;
        fault.folder = text;
        fault.systemError = error;
        return fault;
    };
    std::set<std::pair<dev_t, ino_t>> judged;
    for (const Folder &start : decidingFolders()) {
        // The climb closes each descriptor as it leaves a folder, so it works on a duplicate and
        // the resolver's own stays open.
        int fd = ::fcntl(start.fd, F_DUPFD_CLOEXEC, 0);
        const int dupError = errno;
        std::string text = start.text;
        Fault found = fd < 0 ? unjudged(dupError, text) : Fault{};
        while (fd >= 0 && !found.found()) {
            struct stat info {};
            if (::fstat(fd, &info) != 0) {
                found = unjudged(errno, text);
                break;
            }
            // A folder met before had no fault, or the method would have returned, and its parents
            // were judged with it. After "/srv/a", the climb from "/srv/b" therefore stops at
            // "/srv". Device and inode are compared together, as inode numbers repeat across file
            // systems.
            if (!judged.insert({info.st_dev, info.st_ino}).second) break;
            found = renameFault(info, text);
            if (found.found()) break;
            // The root's ".." is the root itself, judged already.
            const int parent = openPath(fd, "..", O_DIRECTORY);
            if (parent < 0) {
                const int error = errno;
                found = unjudged(error, parentText(text));
            }
            ::close(fd);
            // When the parent could not be opened this is -1, which ends the loop with the fault
            // already set.
            fd = parent;
            text = parentText(text);
        }
        // Still open only when the loop was left by a `break`.
        if (fd >= 0) ::close(fd);
        if (found.found()) return found;
    }
    return {};
}

PathResolver::Fault PathResolver::firstOpenToOthers() const {
    struct stat info {};
    // A root-owned "/tmp" of mode 1777 is a fault here, though `firstOpenToRenames()` accepts it.
    // If `fstat` fails, the call below looks at the same folder again and reports a repeated
    // failure as `unjudged`.
    if (current_ >= 0 && ::fstat(current_, &info) == 0 && S_ISDIR(info.st_mode) &&
        (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return folderFault(Fault::Kind::openToNewNames, info, currentText_);
    }
    return firstOpenToRenames();
}

bool platformLacksResources(int systemError) {
    return systemError == EMFILE || systemError == ENFILE || systemError == ENOMEM;
}

int platformOpenFolder(const char *path, std::string *reason, bool pathOnly) {
    PathResolver resolver;
    int fd = -1;
    int error = 0;
    if (resolver.resolve(path, PathResolver::LastLink::follow)) {
        // A link in /proc must be followed by the open itself; any other name was resolved
        // already, so a link found there now is new.
        const int noFollow = resolver.lastIsSystemLink() ? 0 : O_NOFOLLOW;
        const int access = pathOnly ? O_PATH : O_RDONLY;
        fd = ::openat(resolver.folder(), resolver.name().c_str(), access | O_DIRECTORY | O_CLOEXEC | noFollow);
        // A link put at the name since it was resolved is not followed.
        error = fd < 0 ? (errno == ELOOP ? ENOTDIR : errno) : 0;
    } else {
        error = resolver.systemError();
    }
    if (fd < 0 && reason != nullptr) {
        *reason = !resolver.refusal().empty() ? resolver.refusal() : std::string(std::strerror(error));
    }
    // Set after the reason is built, since making that string may change `errno`.
    if (fd < 0) errno = error;
    return fd;
}
