/*
 * Picks a folder that belongs to the effective user alone, creating it when it is missing.
 * defaultCandidates builds an ordered list, and choose runs prepare on each entry until one
 * passes, collecting the reasons for the others. prepare and openBelow share one routine that
 * creates, opens and then checks through the descriptor, so the folder judged is the one opened.
 * They differ in what is left: prepare closes the handle and gives a verdict, while openBelow
 * passes the handle on.
 */
#include "platform/runtime_directory.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/path_resolver.h"

namespace {

// Null gives an empty string, and a list without a colon is returned whole because npos takes the
// full length: "/run/a:/run/b" gives "/run/a".
std::string firstEntry(const char *list) {
    std::string text = list != nullptr ? list : "";
    return text.substr(0, text.find(':'));
}

// Whether the open folder fd is this user's and nobody else may write it.
bool checkOwnFolder(int fd, std::string &why) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        why = std::string("cannot be examined: ") + strerror(errno);
        return false;
    }
    if (st.st_uid != geteuid()) {
        char mode[16];
        snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
        why = "owned by uid " + std::to_string(st.st_uid) + ", mode " + mode;
        return false;
    }
    // The sticky bit does not help here: 1777 is refused just as 0770 is, while 0755 passes
    // because others may only read.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        why = "writable by other users";
        return false;
    }
    return true;
}

// The folder at path (relative to parentFd), made with mode when missing,
// opened without following a last-component link and checked on the handle.
int openOwnFolder(int parentFd, const char *path, mode_t mode, std::string &why) {
    // EEXIST is no failure: a folder already there goes through the same open and checks, and its
    // mode is left as it is. Only the last component is made, so a missing parent is reported as
    // an error.
    if (mkdirat(parentFd, path, mode) != 0 && errno != EEXIST) {
        why = std::string("cannot be created: ") + strerror(errno);
        return -1;
    }
    const int fd = openat(parentFd, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Saved at once, since fstatat below may overwrite errno before the message is built.
        const int err = errno;
        struct stat link;
        // A system out of descriptors or memory says nothing of what lies
        // at the name.
        if (!platformLacksResources(err) && fstatat(parentFd, path, &link, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(link.st_mode)) {
            // Told apart by a separate look at the name, because opening a link with O_DIRECTORY
            // and O_NOFOLLOW can fail with ENOTDIR, as a plain file does.
            why = "a symbolic link";
        } else {
            why = err == ENOTDIR ? "not a directory" : std::string("cannot be opened: ") + strerror(err);
        }
        return -1;
    }
    if (!checkOwnFolder(fd, why)) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::vector<RuntimeDirectory::Candidate> RuntimeDirectory::defaultCandidates(const std::string &tempDirectory) {
    std::vector<Candidate> result;
    std::string systemd = firstEntry(getenv("RUNTIME_DIRECTORY"));
    if (!systemd.empty()) {
        result.push_back({systemd, "systemd RuntimeDirectory"});
    }
    if (geteuid() == 0) {
        result.push_back({kMachineDirectory, "machine"});
    } else {
        std::string user = firstEntry(getenv("XDG_RUNTIME_DIR"));
        if (!user.empty()) {
            result.push_back({user + "/tavrix", "user session"});
        }
    }
    // The user id in the name keeps users apart in a shared folder: uid 1000 with no
    // `tempDirectory` gets "/tmp/tavrix-1000".
    std::string temp = tempDirectory.empty() ? std::string("/tmp") : tempDirectory;
    result.push_back({temp + "/tavrix-" + std::to_string(geteuid()), "private fallback"});
    return result;
}

bool RuntimeDirectory::prepare(const std::string &path, std::string &why) {
    // A relative path would depend on the working directory; for an absolute one openat and
    // mkdirat ignore AT_FDCWD.
    if (path.empty() || path[0] != '/') {
        why = "not an absolute path";
        return false;
    }
    const int fd = openOwnFolder(AT_FDCWD, path.c_str(), 0700, why);
    if (fd < 0) return false;
    close(fd);
    return true;
}

int RuntimeDirectory::openBelow(int parentFd, const std::string &name, mode_t mode, std::string &why) {
    // "." and ".." would open the parent itself or the folder above it, and a slash could lead
    // through further folders, where O_NOFOLLOW guards just the last component.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        why = "not a folder name";
        return -1;
    }
    return openOwnFolder(parentFd, name.c_str(), mode, why);
}

// The result points into `candidates`, so it is valid only as long as that vector lives unchanged.
const RuntimeDirectory::Candidate *RuntimeDirectory::choose(const std::vector<Candidate> &candidates,
                                                            std::vector<std::string> &notes) {
    for (const Candidate &candidate : candidates) {
        std::string why;
        if (prepare(candidate.path, why)) {
            return &candidate;
        }
        notes.push_back(candidate.origin + " directory '" + candidate.path + "' not used: " + why);
    }
    return nullptr;
}
