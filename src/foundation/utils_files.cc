/*
 * Walks, creates and removes directories, reads and replaces whole files, and takes paths apart.
 * The listing functions share an iterator that already stands on an entry once openDirectory
 * succeeds, so their loops test at the end. ensureDirectory tries the wanted folder first and
 * falls back to one below the temporary directory, where ownership and links are checked. File
 * reads, opens and replacements are done by the platform classes and functions; the code here
 * picks the folder and name and turns failures into errno values.
 */
#include "foundation/utils_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "foundation/i_logger.h"
#include "foundation/utils_encoding.h"
#include "foundation/utils_env.h"
#include "foundation/utils_text.h"
#include "platform/held_folder.h"
#include "platform/path_resolver.h"
#include "platform/platform.h"
#include "platform/regular_file.h"
#include "platform/replacing_file.h"

namespace Utils {

namespace {

constexpr size_t kMaxResolvedDirectoryLength = 259;
constexpr size_t kEnvBufferSize = 1024;

// "\\" is an ordinary file-name character here, never read as "/": a folder
// named with one is made, listed and removed as written, not a different one
// (which could lie outside the private folder that was meant).
bool isSeparator(char c) { return c == '/'; }

// Fills the entry from the directory record; follows a symbolic link only
// to tell what it points to.
void describeEntry(DIR *dir, const struct dirent *d, DirectoryEntry &entry) {
    entry.name = d->d_name;
    entry.isDirectory = d->d_type == DT_DIR;
    entry.isRegularFile = d->d_type == DT_REG;
    entry.isSymbolicLink = d->d_type == DT_LNK;
    // The directory record already settles every other type, which saves a stat call for each
    // entry.
    if (d->d_type != DT_UNKNOWN && d->d_type != DT_LNK) {
        return;
    }
    struct stat st;
    // Some file systems do not report a type. The entry itself is examined first, not its target,
    // so that a link is still marked as one.
    if (d->d_type == DT_UNKNOWN && fstatat(dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        entry.isSymbolicLink = S_ISLNK(st.st_mode);
        entry.isDirectory = S_ISDIR(st.st_mode);
        entry.isRegularFile = S_ISREG(st.st_mode);
    }
    // For a link the two flags then describe the target. A dangling link fails here and keeps both
    // false.
    if (entry.isSymbolicLink && fstatat(dirfd(dir), d->d_name, &st, 0) == 0) {
        entry.isDirectory = S_ISDIR(st.st_mode);
        entry.isRegularFile = S_ISREG(st.st_mode);
    }
}

// Reads on to the next entry whose name fits the limits; false at the end.
bool readAcceptableEntry(DirectoryIterator &it) {
    while (true) {
        // readdir gives null at the end and on an error alike, and leaves errno alone at the end,
        // so a value from an earlier call must not linger.
        errno = 0;
        struct dirent *d = readdir(it.handle);
        if (d == nullptr) {
            return false;
        }
        size_t nameLength = strlen(d->d_name);
        // A name over the limits is passed over rather than cut, since a cut name would denote
        // another file or none.
        if (nameLength >= kMaxEntryNameLength || it.path.size() + 1 + nameLength + 2 >= kMaxEntryPathLength) {
            continue;
        }
        // The entries "." and ".." are not filtered, so every walk can meet them.
        describeEntry(it.handle, d, it.entry);
        return true;
    }
}

// Removes `name` below the open directory `parent` (or the current
// directory) without following links. Returns the count removed.
int32_t removeTree(int parent, const char *name) {
    // The flags make the open itself refuse a link or a non-directory, so a name that changes
    // after the caller looked at it is still not followed.
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    DIR *dir = fdopendir(fd);
    if (dir == nullptr) {
        // fdopendir takes over the descriptor only when it succeeds; after that, closedir closes
        // it.
        close(fd);
        return 0;
    }
    int32_t removed = 0;
    while (struct dirent *d = readdir(dir)) {
        if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0) {
            continue;
        }
        struct stat st;
        // The link itself is examined, so a link to a folder takes the unlinkat branch and its
        // target keeps its contents.
        if (fstatat(dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // Names are taken relative to the open directory, so renaming a folder above does not
            // redirect the removal. Each level holds one descriptor open until it returns.
            removed += removeTree(dirfd(dir), d->d_name);
        } else if (unlinkat(dirfd(dir), d->d_name, 0) == 0) {
            removed += 1;
        }
    }
    closedir(dir);
    // Fails while anything is left inside, so a partial removal shows only as a smaller count. A
    // folder with two files and one empty subfolder gives 2 + 1 + 1 = 4.
    if (unlinkat(parent, name, AT_REMOVEDIR) == 0) {
        removed += 1;
    }
    return removed;
}

// Follows links, unlike isOwnRealDirectory.
bool isDirectory(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The errno a caller of the C library's kind is given for a file refused as
// no regular file.
int notRegularFileErrno(uint32_t fileType) { return fileType == S_IFDIR ? EISDIR : EINVAL; }

// lstat makes a link fail even when it points to a directory of this user. On success st holds the
// mode, which isPrivateChain goes on to read.
bool isOwnRealDirectory(const std::string &path, struct stat &st) {
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
}

// True when every directory that `path` adds below `base` is a real
// directory (not a link) owned by this user; those are made private (0700).
// When `path` is `base` itself, that directory is checked but its mode left
// alone: the temporary directory is shared.
bool isPrivateChain(const std::string &base, const std::string &path) {
    struct stat st;
    // The caller builds path as base plus a suffix, so equal lengths mean an empty suffix.
    if (path.size() <= base.size()) {
        return isOwnRealDirectory(base, st);
    }
    // i is the length of the prefix to test. With base "/tmp" and path "/tmp/a/b" the tested
    // prefixes are "/tmp/a" at i = 6 and "/tmp/a/b" at i = 8. Outer folders come first, so that
    // each is private before those inside it are judged.
    for (size_t i = base.size() + 1; i <= path.size(); ++i) {
        // Goes on unless a component ends here; the second test passes over doubled and trailing
        // slashes.
        if ((i < path.size() && path[i] != '/') || path[i - 1] == '/') {
            continue;
        }
        std::string part = path.substr(0, i);
        if (!isOwnRealDirectory(part, st)) {
            return false;
        }
        // The mask takes in the setuid, setgid and sticky bits, so a folder with mode 2700 is
        // reset as well.
        if ((st.st_mode & 07777) != 0700 && chmod(part.c_str(), 0700) != 0) {
            return false;
        }
    }
    return true;
}

// The temporary-directory fallback of ensureDirectory.
std::string privateTempDirectory(const std::string &suffix) {
    std::string temp = getTempDirectory();
    std::string path = temp + suffix;
    // The result is not needed: the folders may have existed before, and the check below judges
    // what is there now.
    makeDirectories(path.c_str(), 0700);
    if (isPrivateChain(temp, path)) {
        return path;
    }
    // Someone else owns part of the shared path, or planted a link there:
    // work in a fresh directory only this user can enter.
    std::string stem = suffix;
    trim(stem, "/");
    // mkdtemp creates only the last component, so a slash left inside would point into a folder
    // that may not exist: "a/b" becomes "a-b".
    for (char &c : stem) {
        if (isSeparator(c)) {
            c = '-';
        }
    }
    stem = makeSafeName(stem.empty() ? "tavrix" : stem.c_str());
    std::string pattern = temp + "/" + stem + "-XXXXXX";
    std::string fresh;
    // mkdtemp writes the chosen letters over the six X, hence the writable pointer, and creates a
    // new folder with mode 0700 rather than taking over an existing one.
    if (mkdtemp(&pattern[0]) != nullptr) {
        // The suffix is repeated below the new folder, so that the path still ends the way the
        // caller asked.
        fresh = pattern + suffix;
        makeDirectories(fresh.c_str(), 0700);
        if (!isDirectory(fresh)) {
            fresh.clear();
        }
    }
    ILogger *log = processLog();
    if (fresh.empty()) {
        if (log != nullptr) {
            log->error("Utils", "directory '%s' is not private to this user and no private directory could be made",
                       path.c_str());
        }
        return temp;
    }
    if (log != nullptr) {
        log->warning("Utils", "directory '%s' is a link or belongs to another user; using '%s'", path.c_str(),
                     fresh.c_str());
    }
    return fresh;
}

}  // namespace

// Takes what follows the last dot: "a.tar.gz" gives "gz", and ".profile" gives "profile". A
// trailing dot gives the empty text.
std::string DirectoryEntry::extension() const {
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

DirectoryIterator::~DirectoryIterator() { closeDirectory(*this); }

int32_t openDirectory(DirectoryIterator &it, const char *path) {
    // Lets one iterator be used for folder after folder without leaking the earlier handle.
    closeDirectory(it);
    if (path == nullptr || path[0] == '\0') {
        errno = EINVAL;
        return -1;
    }
    if (strlen(path) >= kMaxDirectoryPathLength) {
        errno = ENAMETOOLONG;
        return -1;
    }
    it.path = path;
    // Drops one trailing slash, so that the length check in readAcceptableEntry can count a single
    // separator. The root "/" stays.
    if (it.path.size() > 1 && it.path.back() == '/') {
        it.path.pop_back();
    }
    it.handle = opendir(it.path.c_str());
    if (it.handle == nullptr) {
        // The clean-up may change errno, so the reason opendir gave is carried across it.
        int saved = errno;
        closeDirectory(it);
        errno = saved;
        return -1;
    }
    // Success promises a filled entry, so a folder without an acceptable one is reported as a
    // failure with ENOENT.
    if (!readAcceptableEntry(it)) {
        closeDirectory(it);
        errno = ENOENT;
        return -1;
    }
    it.hasNext = true;
    return 0;
}

int32_t nextDirectoryEntry(DirectoryIterator &it) {
    if (it.handle == nullptr || !it.hasNext) {
        return -1;
    }
    if (!readAcceptableEntry(it)) {
        // Further calls then return -1 without touching the handle, which stays open until
        // closeDirectory or the destructor.
        it.hasNext = false;
        it.entry = DirectoryEntry();
        return -1;
    }
    return 0;
}

void closeDirectory(DirectoryIterator &it) {
    if (it.handle != nullptr) {
        closedir(it.handle);
    }
    // Without the null, the destructor would close the handle a second time after an explicit
    // close.
    it.handle = nullptr;
    it.hasNext = false;
    it.path.clear();
    it.entry = DirectoryEntry();
}

std::vector<std::string> listFilesWithExtension(const char *directory, const char *const *extensions) {
    std::vector<std::string> names;
    DirectoryIterator it;
    if (openDirectory(it, directory) != 0) {
        return names;
    }
    do {
        // In a do-while loop, continue jumps to the condition, so the iterator still moves on.
        // Links to regular files pass this test.
        if (!it.entry.isRegularFile) {
            continue;
        }
        bool wanted = extensions == nullptr;
        if (!wanted) {
            std::string ext = it.entry.extension();
            // The array ends with a null pointer. Extensions are compared without the dot and by
            // case: "txt" matches "a.txt" but not "a.TXT".
            for (const char *const *e = extensions; *e != nullptr; ++e) {
                if (ext == *e) {
                    wanted = true;
                    break;
                }
            }
        }
        if (wanted) {
            names.push_back(it.entry.name);
        }
    } while (nextDirectoryEntry(it) == 0);
    return names;
}

std::vector<std::string> listSubdirectories(const char *directory) {
    std::vector<std::string> names;
    DirectoryIterator it;
    if (openDirectory(it, directory) != 0) {
        return names;
    }
    do {
        // Links to directories count too, and so do "." and "..".
        if (it.entry.isDirectory) {
            names.push_back(it.entry.name);
        }
    } while (nextDirectoryEntry(it) == 0);
    return names;
}

bool isDirectoryEmpty(const char *directory) {
    DirectoryIterator it;
    // A folder that cannot be opened is reported as empty as well.
    if (openDirectory(it, directory) != 0) {
        return true;
    }
    do {
        // Only regular files and links to them count, so a folder that holds nothing but
        // subfolders is empty in this sense.
        if (it.entry.isRegularFile) {
            return false;
        }
    } while (nextDirectoryEntry(it) == 0);
    return true;
}

bool makeDirectories(const char *path, int mode) {
    if (path == nullptr || path[0] == '\0') {
        return false;
    }
    // One walk under the link rule of PathResolver, each missing folder made
    // in the folder the walk reached, so none is made through another
    // user's link in a shared folder.
    PathResolver resolver;
    return resolver.makeFolders(path, static_cast<mode_t>(mode));
}

void ensureDirectory(std::string &path, const char *suffix) {
    std::string tail = suffix != nullptr ? suffix : "";
    if (!path.empty()) {
        // Everything after the "$" is the variable's name. The suffix is added to the variable's
        // value but not to a plain path: a value of "/data" with suffix "/log" gives "/data/log".
        // getEnvToBuffer cuts the value at 259 characters.
        if (path[0] == '$') {
            char value[kMaxResolvedDirectoryLength + 1];
            if (getEnvToBuffer(path.c_str() + 1, value, sizeof(value))) {
                path = std::string(value) + tail;
            }
        }
        if (!path.empty()) {
            // As makeDirectories, keeping why the folders were not made.
            PathResolver maker;
            // This result does not decide the outcome; the stat below does. It only helps to
            // choose the message.
            const bool made = maker.makeFolders(path.c_str(), 0755);
            struct stat st;
            ILogger *log = processLog();
            if (stat(path.c_str(), &st) != 0) {
                // Missing because the system had no descriptor or memory to
                // make it, or to look: that, not the path, is said.
                int error = errno;
                // The resolver's reason comes before that of stat, which would merely say that the
                // folder is missing.
                if (!made && platformLacksResources(maker.systemError())) error = maker.systemError();
                if (log != nullptr && !platformLacksResources(error)) {
                    log->error("Utils", "directory '%s' does not exist", path.c_str());
                } else if (log != nullptr) {
                    log->error("Utils", "directory '%s' cannot be made or looked at now: %s", path.c_str(),
                               strerror(error));
                }
                // An empty path is the signal for the fallback at the end.
                path.clear();
            } else if (!S_ISDIR(st.st_mode)) {
                if (log != nullptr) {
                    log->fatal("Utils", "directory '%s' is not a directory", path.c_str());
                }
                path.clear();
            }
        }
    }
    // Reached with an empty path either from the caller or after one of the failures above.
    if (path.empty()) {
        path = privateTempDirectory(tail);
    }
}

int32_t removeDirectoryRecursive(const char *path) {
    if (path == nullptr || path[0] == '\0') {
        return 0;
    }
    // A link is refused only as the last component; links earlier in the path are followed. A
    // relative path starts at the current directory.
    return removeTree(AT_FDCWD, path);
}

bool isSafePathComponent(const std::string &text) {
    // Refuses ".." anywhere in the text, so "a..b" fails too. The empty text passes.
    if (text == "." || text.find("..") != std::string::npos) return false;
    // With a signed char, the bytes of UTF-8 text from 0x80 up would be negative and fail as
    // control characters.
    for (unsigned char c : text) {
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

std::string safePathComponent(const std::string &text, bool *changed) {
    const bool safe = isSafePathComponent(text);
    if (changed != nullptr) *changed = !safe;
    // The digits 0-9 and A-F pass the check themselves: ".." becomes "2E2E". A safe text may read
    // the same, and changed tells the two apart.
    return safe ? text : binaryToHex(text.data(), text.size());
}

int32_t removeDirectory(const char *path) { return path != nullptr && rmdir(path) == 0 ? 0 : -1; }

int32_t removeFile(const char *path) { return path != nullptr && unlink(path) == 0 ? 0 : -1; }

namespace {

// writeFileReplacing in the folder `folder` (a descriptor), every name one
// name in it.
bool writeReplacingIn(int folder, const std::string &folderText, const std::string &name, const std::string &text,
                      const std::string &temporaryPrefix, ReplaceDurability durability) {
    ReplacingFile file(folder, folderText, name, temporaryPrefix);
    // The commit is tried only after the write has succeeded.
    if (!file.write(text.data(), text.size()) || !file.commit(durability)) {
        errno = file.error();
        return false;
    }
    return true;
}

}  // namespace

bool writeFileReplacing(const std::string &path, const std::string &text, const std::string &temporaryPrefix,
                        ReplaceDurability durability) {
    if (path.empty() || temporaryPrefix.empty()) {
        return false;
    }
    // The folder is judged once, for the temporary and the rename alike.
    PathResolver resolver;
    if (!resolver.resolve(path.c_str(), PathResolver::LastLink::keep) ||
        !platformIsSingleName(resolver.name().c_str())) {
        return false;
    }
    // Only the last part of the prefix is used, because the temporary belongs in the target's
    // folder: a rename cannot cross file systems. "/var/x/.tmp" gives ".tmp".
    const size_t slash = temporaryPrefix.rfind('/');
    const std::string prefixName = slash == std::string::npos ? temporaryPrefix : temporaryPrefix.substr(slash + 1);
    return writeReplacingIn(resolver.folder(), resolver.folderText(), resolver.name(), text, prefixName, durability);
}

bool writeFileReplacing(const HeldFolder &folder, const std::string &name, const std::string &text,
                        const std::string &temporaryPrefix, ReplaceDurability durability) {
    // Here the folder is given, so a prefix with a slash is an error and is not shortened as in
    // the overload that takes a path.
    if (!platformIsSingleName(name.c_str()) || temporaryPrefix.find('/') != std::string::npos) {
        errno = EINVAL;
        return false;
    }
    return writeReplacingIn(folder.fd(), folder.path(), name, text, temporaryPrefix, durability);
}

std::string readFileToString(const char *path, RegularFileRead *outcome) {
    std::string text = readFileBytes(path, outcome);
    // Cuts at the first zero byte, so that size() and c_str() agree; readFileBytes keeps such
    // bytes.
    text.resize(strnlen(text.c_str(), text.size()));
    return text;
}

std::string readFileBytes(const char *path, RegularFileRead *outcome) {
    std::string text;
    const RegularFileRead read = platformReadRegularFile(path, kMaxWholeFileBytes, text);
    if (outcome != nullptr) *outcome = read;
    // Success leaves errno as it was, so a caller that goes by errno must clear it first or ask
    // for the outcome.
    switch (read.error) {
        case RegularFileReadError::none:
            break;
        case RegularFileReadError::cannotOpen:
        case RegularFileReadError::readFailed:
            errno = read.systemError;
            break;
        case RegularFileReadError::notRegularFile:
            errno = notRegularFileErrno(read.fileType);
            break;
        case RegularFileReadError::tooLarge:
        case RegularFileReadError::grewPastBound:
            errno = EFBIG;
            break;
        case RegularFileReadError::shrank:
            errno = EIO;
            break;
        case RegularFileReadError::waitedPastBound:
            errno = EAGAIN;
            break;
    }
    return text;
}

FILE *openFile(const char *path, const char *mode) {
    if (path == nullptr || mode == nullptr || std::strchr(mode, '+') != nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    // Only the first letter of the mode counts: "r" keeps this value, and "wb" acts like "w".
    RegularFileAccess access = RegularFileAccess::read;
    if (mode[0] == 'w') {
        access = RegularFileAccess::writeTruncate;
    } else if (mode[0] == 'a') {
        access = RegularFileAccess::writeAppend;
    } else if (mode[0] != 'r') {
        errno = EINVAL;
        return nullptr;
    }
    RegularFileOpen opened;
    FILE *file = platformOpenRegularFileStream(path, access, &opened);
    // A file refused for its type is reported through that type, other failures through the
    // system's own error.
    if (file == nullptr) errno = opened.notRegularFile() ? notRegularFileErrno(opened.fileType) : opened.systemError;
    return file;
}

void closeFile(FILE *file) {
    // fclose must not be given null, so the result of a failed openFile can be passed here as it
    // is.
    if (file != nullptr) {
        fclose(file);
    }
}

std::string getProgramDataPath(const char *relative) {
    std::string path = platformProgramDataDirectory();
    if (relative != nullptr) {
        path += "/";
        path += relative;
    }
    return path;
}

std::string getTempDirectory() {
    static const char *const kVariables[] = {"TMP", "TEMP", "TMPDIR", "USERPROFILE"};
    std::string dir = "/tmp";
    for (const char *name : kVariables) {
        char value[kEnvBufferSize];
        // The first variable with a non-empty value wins, in the order of the array; one set to
        // nothing is passed over.
        if (getEnvToBuffer(name, value, sizeof(value)) && value[0] != '\0') {
            dir = value;
            break;
        }
    }
    // Cut before the slashes are trimmed, as the cut itself may leave one at the end.
    if (dir.size() > kMaxResolvedDirectoryLength) {
        dir.resize(kMaxResolvedDirectoryLength);
    }
    while (dir.size() > 1 && isSeparator(dir.back())) {
        dir.pop_back();
    }
    return dir;
}

std::string fileNameOfPath(const std::string &path) {
    size_t slash = path.find_last_of("/\\");
    // A path whose only separator comes first is returned whole: "/etc" stays "/etc", while
    // "a/b.txt" gives "b.txt".
    if (slash == std::string::npos || slash == 0) {
        return path;
    }
    return path.substr(slash + 1);
}

std::string fileNameWithoutExtension(const std::string &path) {
    std::string name = fileNameOfPath(path);
    size_t dot = name.rfind('.');
    // A leading dot belongs to the name, so ".profile" stays whole, while "a.tar.gz" gives
    // "a.tar".
    if (dot == std::string::npos || dot == 0) {
        return name;
    }
    return name.substr(0, dot);
}

std::string parentDirectoryName(const std::string &path) {
    if (path.find_first_of("/\\") == std::string::npos) {
        return std::string();
    }
    std::vector<std::string> parts = split(path, "/\\");
    // The last part is the file, the one before it the folder: "/a/b/c.txt" gives "b".
    return parts.size() < 2 ? std::string() : parts[parts.size() - 2];
}

bool isReadableByGroupOrOthers(const char *path) {
    struct stat st;
    // stat follows links, so the target's mode is what counts. False also covers a missing path
    // and anything but a regular file, so it does not prove that a file is private.
    if (path == nullptr || path[0] == '\0' || stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    return (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

}  // namespace Utils
