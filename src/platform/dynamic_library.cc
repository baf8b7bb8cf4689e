#include "platform/dynamic_library.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <vector>

namespace {

// The loader knows a library by the name it was opened under, and that name is
// "/proc/self/fd/N". Were N closed after the load, the next module opened would
// get the same N, the same name, and the first module's handle back. So every
// descriptor a library was opened through stays open while that library is
// mapped; several loads of one file share one handle and keep all of theirs.
std::mutex openedThroughMutex;
std::map<void *, std::vector<int>> &openedThrough() {
    static std::map<void *, std::vector<int>> byLibrary;
    return byLibrary;
}

void descriptorPath(int fd, char (&path)[64]) { snprintf(path, sizeof(path), "/proc/self/fd/%d", fd); }

void setError(uint32_t *errorNumber, int value) {
    if (errorNumber != nullptr) {
        *errorNumber = static_cast<uint32_t>(value);
    }
}

bool trustworthy(const struct stat &info) {
    if (!S_ISREG(info.st_mode)) {
        return false;
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return false;
    }
    return info.st_uid == 0 || info.st_uid == geteuid();
}

}  // namespace

void *platformLoadLibrary(const char *path, uint32_t *errorNumber) {
    setError(errorNumber, 0);
    if (path == nullptr || path[0] == '\0') {
        setError(errorNumber, ENOENT);
        return nullptr;
    }
    // The checks are made on an open descriptor, and the loader is given that
    // same file through /proc, so the file cannot be swapped in between.
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        setError(errorNumber, errno);
        return nullptr;
    }
    struct stat info;
    if (fstat(fd, &info) != 0) {
        setError(errorNumber, errno);
        close(fd);
        return nullptr;
    }
    if (!trustworthy(info)) {
        setError(errorNumber, EACCES);
        close(fd);
        return nullptr;
    }
    char fdPath[64];
    descriptorPath(fd, fdPath);
    std::lock_guard<std::mutex> lock(openedThroughMutex);
    errno = 0;
    void *library = dlopen(fdPath, RTLD_NOW | RTLD_LOCAL);
    int loadError = errno;
    if (library == nullptr) {
        close(fd);
        // dlopen reports through dlerror; errno is only a hint.
        setError(errorNumber, loadError != 0 ? loadError : ENOEXEC);
        return nullptr;
    }
    openedThrough()[library].push_back(fd);
    return library;
}

void *platformGetProcAddress(void *library, const char *symbol, uint32_t *errorNumber) {
    setError(errorNumber, 0);
    if (library == nullptr || symbol == nullptr) {
        setError(errorNumber, EINVAL);
        return nullptr;
    }
    dlerror();
    void *address = dlsym(library, symbol);
    if (address == nullptr) {
        setError(errorNumber, ENOENT);
        return nullptr;
    }
    return address;
}

void platformFreeLibrary(void *library) {
    if (library == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(openedThroughMutex);
    dlclose(library);
    auto entry = openedThrough().find(library);
    if (entry == openedThrough().end() || entry->second.empty()) {
        return;
    }
    // A library still mapped (other loads of it, or one the loader never
    // unloads) still answers to its names: their descriptors stay reserved.
    char fdPath[64];
    descriptorPath(entry->second.front(), fdPath);
    void *stillMapped = dlopen(fdPath, RTLD_NOW | RTLD_NOLOAD);
    if (stillMapped != nullptr) {
        dlclose(stillMapped);
        return;
    }
    for (int fd : entry->second) {
        close(fd);
    }
    openedThrough().erase(entry);
}
