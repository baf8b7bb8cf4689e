#include "platform/runtime_directory.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace {

std::string firstEntry(const char *list) {
    std::string text = list != nullptr ? list : "";
    return text.substr(0, text.find(':'));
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
    std::string temp = tempDirectory.empty() ? std::string("/tmp") : tempDirectory;
    result.push_back({temp + "/tavrix-" + std::to_string(geteuid()), "private fallback"});
    return result;
}

bool RuntimeDirectory::prepare(const std::string &path, std::string &why) {
    if (path.empty() || path[0] != '/') {
        why = "not an absolute path";
        return false;
    }
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        why = std::string("cannot be created: ") + strerror(errno);
        return false;
    }
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        struct stat link;
        if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            why = "a symbolic link";
        } else {
            why = err == ENOTDIR ? "not a directory" : std::string("cannot be opened: ") + strerror(err);
        }
        return false;
    }
    struct stat st;
    int rc = fstat(fd, &st);
    int err = errno;
    close(fd);
    if (rc != 0) {
        why = std::string("cannot be examined: ") + strerror(err);
        return false;
    }
    if (st.st_uid != geteuid()) {
        why = "owned by uid " + std::to_string(st.st_uid);
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        why = "writable by other users";
        return false;
    }
    return true;
}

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
